#!/usr/bin/env bash
# Holds a repaired wheel to what the package promises, as the table of
# wheels (tools/wheels.txt) says: a tag of the table with a manylinux or
# musllinux platform tag that auditwheel confirms; modules named with the
# table's suffix, with its entry point; stable-ABI use only in the abi3 and
# abi3t wheels (abi3audit, and for abi3t 3.15's list of it); and modules that
# need no library but the C library's. A musl module needs
# libc.musl-ARCH.so.1 alone, carries no glibc symbol version, and uses no
# libc symbol that the oldest musl it claims lacks: musl has no symbol
# versions, so no other tool sees that. That musl is Debian bookworm's
# 1.2.3, the musl package's libc for x86-64 and, for aarch64, the tree of
# tools/arm64-root.sh musl.
#   tools/check-wheel.sh WHEEL PLATFORM_TAG
#   tools/check-wheel.sh --module MODULE PLATFORM_TAG
#       only the checks of the C library, on one shared object
set -euo pipefail
[ $# -eq 2 ] || [ $# -eq 3 ] || { sed -n '2,/^set /p' "$0" | sed '$d' >&2; exit 2; }
only_module=
[ "$1" != --module ] || { only_module=$2; shift; }
wheel=$1 platform=$2
name=$(basename "$wheel")
here=$(cd "$(dirname "$0")" && pwd -P)
# The machine the tag names: linux_x86_64, manylinux_2_17_aarch64, ...
arch=${platform#linux_} arch=${arch#manylinux_*_*_} arch=${arch#musllinux_*_*_}
libc=glibc
case $platform in musllinux_*) libc=musl ;; esac
case $arch-$libc in
  x86_64-glibc) loaders=(ld-linux-x86-64.so.2) ;;
  aarch64-glibc) loaders=(ld-linux-aarch64.so.1) ;;
  x86_64-musl) oldest_musl=/lib/x86_64-linux-musl/libc.so ;;
  aarch64-musl) oldest_musl=$("$here/arm64-root.sh" musl)/lib/aarch64-linux-musl/libc.so ;;
  *) echo "check-wheel: no machine known for the platform tag $platform" >&2; exit 1 ;;
esac
# The musl that the symbols are held to is 1.2.3 or none: a newer one, as
# in a newer system's musl package, would pass what 1.2.3 cannot load.
if [ "$libc" = musl ]; then
  found=$(strings -a "$oldest_musl" 2>/dev/null | grep -m1 -xE '1\.[0-9]+\.[0-9]+' || true)
  [ "$found" = 1.2.3 ] || {
    echo "check-wheel: $oldest_musl is musl ${found:-of no known version}, not bookworm's 1.2.3, which the musl modules are held to" >&2
    exit 1
  }
fi
# c_library MODULE: that MODULE needs no library but the C library's; a musl
# one, libc.musl-ARCH.so.1 alone, no symbol version, and only what the
# oldest musl has. A fault sets status.
status=0
c_library() {
  local module=$1 base needed lib versioned lacking
  base=$(basename "$module")
  needed=$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  echo "$base needs: $needed"
  for lib in $needed; do
    case $libc-$lib in
      glibc-libc.so.6 | glibc-libpthread.so.0 | glibc-libm.so.6 | glibc-libdl.so.2) ;;
      glibc-"${loaders[0]:-}" | musl-libc.musl-$arch.so.1) ;;
      *) echo "check-wheel: $base needs $lib, which is not $libc's" >&2; status=1 ;;
    esac
  done
  [ "$libc" = musl ] || return 0
  versioned=$(nm -D "$module" | awk '$NF ~ /@/ {print $NF}' | tr '\n' ' ')
  [ -z "$versioned" ] || { echo "check-wheel: $base has glibc symbol versions: $versioned" >&2; status=1; }
  # What is not the interpreter's is libc's.
  lacking=$(nm -D --undefined-only "$module" | awk '{print $NF}' | grep -vE '^_?Py|^__gmon_start__$|^_ITM_' \
    | grep -vxF -f <(nm -D --defined-only "$oldest_musl" | awk '{print $NF}') | tr '\n' ' ' || true)
  if [ -n "$lacking" ]; then
    echo "check-wheel: $base uses what musl 1.2.3 lacks: $lacking" >&2; status=1
  else
    echo "$base: every libc symbol it uses is in musl 1.2.3"
  fi
}
if [ -n "$only_module" ]; then
  c_library "$only_module"
  exit $status
fi

# A wheel pip built from the sdist is linux_ARCH: it is held to what the
# manylinux one of its tag promises.
rows=$platform
[[ $platform != linux_* ]] || rows="manylinux*_$arch"
IFS=- read -r _ _ python abi _ <<<"${name%.whl}"
tag=$python-$abi
suffix=$("$here/wheels.sh" field "$tag" "$rows" suffix 2>/dev/null) \
  || { echo "check-wheel: $name is of no wheel of tools/wheels.txt for $platform" >&2; exit 1; }
hook=$("$here/wheels.sh" field "$tag" "$rows" entry)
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
  c_library "$module"
  entries=$(nm -D --defined-only "$module" | awk '$3 ~ /^(PyInit_|PyModExport_)/ {print $3}' | tr '\n' ' ')
  [ "$entries" = "$hook${base%%.*} " ] \
    || { echo "check-wheel: $base has entry points '$entries', not $hook${base%%.*}" >&2; status=1; }
  if [ "$suffix" = abi3t.so ]; then
    # Unversioned undefined symbols are the interpreter's, but for the
    # toolchain's weak hooks.
    # musl's have no versions: its own symbols are left out by name.
    outside=$(nm -D --undefined-only "$module" | awk '$2 !~ /@/ {print $2}' \
      | grep -vxE '_ITM_(de)?registerTMCloneTable|__gmon_start__' \
      | { if [ "$libc" = musl ]; then grep -vxF -f <(nm -D --defined-only "$oldest_musl" | awk '{print $NF}'); else cat; fi; } \
      | grep -vxF -f <(grep -v '^#' "$here/abi3t-symbols.txt") | tr '\n' ' ' || true)
    if [ -n "$outside" ]; then
      echo "check-wheel: $base uses what 3.15's abi3t lacks: $outside" >&2; status=1
    else
      echo "$base: every interpreter symbol it needs is in abi3t (tools/abi3t-symbols.txt)"
    fi
  fi
done
exit $status
