#!/usr/bin/env bash
# Holds a repaired wheel to what the package promises: a cp313-abi3, a
# free-threaded cp314-cp314t or a cp315-abi3.abi3t manylinux tag that
# auditwheel confirms; modules named for the ABI that the tag claims, with
# that ABI's entry point; stable-ABI use only in the abi3 and abi3t wheels
# (abi3audit, and for abi3t 3.15's list of it); and modules that need no
# library but glibc's.
#   tools/check-wheel.sh WHEEL PLATFORM_TAG
set -euo pipefail
wheel=$1 platform=$2
name=$(basename "$wheel")
here=$(cd "$(dirname "$0")" && pwd -P)
# The machine the tag names: linux_x86_64, manylinux_2_17_aarch64, ...
arch=${platform#linux_} arch=${arch#manylinux_*_*_}
case $arch in
  x86_64) loader=ld-linux-x86-64.so.2 ;;
  aarch64) loader=ld-linux-aarch64.so.1 ;;
  *) echo "check-wheel: no machine known for the platform tag $platform" >&2; exit 1 ;;
esac
case $name in
  mivra-*-cp313-abi3-*.whl) suffix=abi3.so hook=PyInit_ ;;
  mivra-*-cp314-cp314t-*.whl) suffix=cpython-314t-$arch-linux-gnu.so hook=PyInit_ ;;
  mivra-*-cp315-abi3.abi3t-*.whl) suffix=abi3t.so hook=PyModExport_ ;;
  *) echo "check-wheel: $name is no cp313-abi3, cp314-cp314t or cp315-abi3.abi3t wheel" >&2; exit 1 ;;
esac
# auditwheel adds every older tag the wheel is also eligible for.
[[ $name =~ [-.]${platform}[.]|[-.]${platform}\.whl$ ]] \
  || { echo "check-wheel: $name is not a $platform wheel" >&2; exit 1; }
auditwheel show "$wheel"
case $suffix in
  abi3.so) abi3audit --strict --summary "$wheel" ;;
  # abi3audit knows only PyInit_ as an entry point: the export hook is all it
  # may call non-abi3. What it cannot tell, that every other symbol is in
  # abi3t, the list below does.
  abi3t.so)
    { abi3audit --report "$wheel" || true; } | python3 -c '
import json, sys
report = json.load(sys.stdin)
wrong = []
for spec in report["specs"].values():
    for module in spec["wheel"]:
        name, result = module["name"], module["result"]
        hook = "PyModExport_" + name.split(".")[0]
        if set(result["non_abi3_symbols"]) != {hook} or not result["is_abi3_baseline_compatible"]:
            wrong.append(f"{name}: {result}")
print("abi3audit: nothing outside abi3 but the export hook, baseline", result["computed"])
sys.exit("check-wheel: abi3audit: " + "; ".join(wrong) if wrong else 0)
' ;;
esac
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
python3 -m zipfile -e "$wheel" "$unpacked"
if compgen -G "$unpacked/*.libs" >/dev/null; then
  echo "check-wheel: auditwheel grafted libraries into the wheel" >&2
  exit 1
fi
status=0
# Every module in the wheel, so that none named for another ABI rides along.
for module in $(cd "$unpacked" && find . -name '*.so' | sort); do
  case $module in
    ./mivra/_weave.$suffix | ./mivra/_sorvane.$suffix) ;;
    *) echo "check-wheel: ${module#./} is not named for the wheel's tag (*.$suffix)" >&2; status=1 ;;
  esac
done
for module in "$unpacked/mivra/_weave.$suffix" "$unpacked/mivra/_sorvane.$suffix"; do
  base=$(basename "$module")
  [ -f "$module" ] || { echo "check-wheel: $base missing" >&2; status=1; continue; }
  needed=$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  echo "$base needs: $needed"
  for lib in $needed; do
    case $lib in
      libc.so.6 | libpthread.so.0 | libm.so.6 | libdl.so.2 | "$loader") ;;
      *) echo "check-wheel: $base needs $lib, which is not glibc's" >&2; status=1 ;;
    esac
  done
  entries=$(nm -D --defined-only "$module" | awk '$3 ~ /^(PyInit_|PyModExport_)/ {print $3}' | tr '\n' ' ')
  [ "$entries" = "$hook${base%%.*} " ] \
    || { echo "check-wheel: $base has entry points '$entries', not $hook${base%%.*}" >&2; status=1; }
  if [ "$suffix" = abi3t.so ]; then
    # Unversioned undefined symbols are the interpreter's, but for the
    # toolchain's weak hooks.
    outside=$(nm -D --undefined-only "$module" | awk '$2 !~ /@/ {print $2}' \
      | grep -vxE '_ITM_(de)?registerTMCloneTable|__gmon_start__' \
      | grep -vxF -f <(grep -v '^#' "$here/abi3t-symbols.txt") | tr '\n' ' ' || true)
    if [ -n "$outside" ]; then
      echo "check-wheel: $base uses what 3.15's abi3t lacks: $outside" >&2; status=1
    else
      echo "$base: every interpreter symbol it needs is in abi3t (tools/abi3t-symbols.txt)"
    fi
  fi
done
exit $status
