#!/usr/bin/env bash
# A musllinux wheel from the sdist, built here with the compilers of
# tools/toolchain.sh for TARGET. HOST_PYTHON, a musl CPython for x86-64 of
# the wheel's version and build, runs the build natively; for aarch64 it
# builds as GUEST_PYTHON, an aarch64 musl CPython of the same version and
# build, whose headers and sysconfig data it takes (as tools/aarch64-wheel.sh
# does). CMake and Ninja are this machine's (PATH): PyPI's musllinux CMake
# needs a newer musl than the one the interpreters run on.
#   tools/musl-wheel.sh x86_64-linux-musl|aarch64-linux-musl HOST_PYTHON GUEST_PYTHON SDIST OUT_DIR
set -euo pipefail
[ $# -eq 5 ] || { sed -n '2,/^set /p' "$0" | sed '$d' >&2; exit 2; }
target=$1 host_python=$2 guest=${3%-qemu} sdist=$(realpath "$4") out=$5
root=$(cd "$(dirname "$0")/.." && pwd -P)
toolchain=$("$root/tools/toolchain.sh" "$target")
rm -rf "$out" && mkdir -p "$out" && out=$(realpath "$out")

# scikit-build-core, pure Python, from this machine's pip: the musl
# interpreters have no OpenSSL to fetch it with.
"$host_python" -m venv --without-pip "$out/venv"
site=$("$out/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
version=$("$host_python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
python3 -m pip install -q --no-compile --target "$site" --python-version "$version" \
  --implementation py --abi none --platform any --only-binary=:all: scikit-build-core pip

args=()
if [ "$target" = aarch64-linux-musl ]; then
  prefix=$(dirname "$(dirname "$guest")") name=$(basename "$guest")
  sysconfigdata=$(ls "$prefix/lib/$name"/_sysconfigdata_*_linux_aarch64-linux-musl.py)
  mkdir -p "$out/python"
  cp "$sysconfigdata" "$out/python/"
  export _PYTHON_HOST_PLATFORM=linux-aarch64 PYTHONPATH=$out/python \
    _PYTHON_SYSCONFIGDATA_NAME=$(basename "$sysconfigdata" .py)
  args=(-Ccmake.define.Python_INCLUDE_DIR="$prefix/include/$name"
    -Ccmake.define.Python3_INCLUDE_DIR="$prefix/include/$name")
fi
MIVRA_TOOLCHAIN=$toolchain "$out/venv/bin/python" -m pip wheel -q --no-deps --no-build-isolation \
  --no-index --wheel-dir "$out" -Ccmake.define.CMAKE_TOOLCHAIN_FILE="$root/cmake/musl.cmake" \
  "${args[@]}" -Cbuild-dir="$out/build" "$sdist"
