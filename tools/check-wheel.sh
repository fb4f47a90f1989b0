#!/usr/bin/env bash
# Holds a repaired wheel to what the package promises: a cp313-abi3 or a
# free-threaded cp314-cp314t manylinux tag that auditwheel confirms, stable-ABI
# use only in the abi3 wheel (abi3audit), and modules that need no library
# but glibc's.
#   tools/check-wheel.sh WHEEL PLATFORM_TAG
set -euo pipefail
wheel=$1 platform=$2
name=$(basename "$wheel")
case $name in
  mivra-*-cp313-abi3-*.whl) suffix=abi3.so ;;
  mivra-*-cp314-cp314t-*.whl) suffix=cpython-314t-x86_64-linux-gnu.so ;;
  *) echo "check-wheel: $name is neither a cp313-abi3 nor a cp314-cp314t wheel" >&2; exit 1 ;;
esac
# auditwheel adds every older tag the wheel is also eligible for.
[[ $name =~ [-.]${platform}[.]|[-.]${platform}\.whl$ ]] \
  || { echo "check-wheel: $name is not a $platform wheel" >&2; exit 1; }
auditwheel show "$wheel"
[ "$suffix" != abi3.so ] || abi3audit --strict --summary "$wheel"
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
python3 -m zipfile -e "$wheel" "$unpacked"
if compgen -G "$unpacked/*.libs" >/dev/null; then
  echo "check-wheel: auditwheel grafted libraries into the wheel" >&2
  exit 1
fi
status=0
for module in "$unpacked/mivra/_weave.$suffix" "$unpacked/mivra/_sorvane.$suffix"; do
  [ -f "$module" ] || { echo "check-wheel: $(basename "$module") missing" >&2; status=1; continue; }
  needed=$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  echo "$(basename "$module") needs: $needed"
  for lib in $needed; do
    case $lib in
      libc.so.6 | libpthread.so.0 | libm.so.6 | libdl.so.2 | ld-linux-x86-64.so.2) ;;
      *) echo "check-wheel: $(basename "$module") needs $lib, which is not glibc's" >&2; status=1 ;;
    esac
  done
done
exit $status
