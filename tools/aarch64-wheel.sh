#!/usr/bin/env bash
# An aarch64 wheel from the sdist, cross-built on this machine: HOST_PYTHON
# (x86-64, of the same version and build, with scikit-build-core, ninja and
# cmake) runs the build as if it were GUEST_PYTHON, an aarch64 CPython on
# this machine's disk, whose headers and sysconfig data it takes. Debian's
# cross compiler builds against the bullseye arm64 tree (cmake/aarch64.cmake).
#   tools/aarch64-wheel.sh HOST_PYTHON GUEST_PYTHON SDIST OUT_DIR
# GUEST_PYTHON is PREFIX/bin/python3.X[t]: a Debian tree's (PREFIX its usr)
# or a cross-built install's (or PATH-qemu, the host script beside that).
set -euo pipefail
[ $# -eq 4 ] || { sed -n '2,/^set /p' "$0" | sed '$d' >&2; exit 2; }
host_python=$1 guest=${2%-qemu} sdist=$(realpath "$3") out=$4
prefix=$(dirname "$(dirname "$guest")") name=$(basename "$guest")
include=$prefix/include/$name
sysconfigdata=$(ls "$prefix/lib/$name"/_sysconfigdata_*_linux_aarch64-linux-gnu.py)
root=$(cd "$(dirname "$0")/.." && pwd -P)
"$root/tools/ensure-debs.sh" g++-aarch64-linux-gnu
sysroot=$("$root/tools/arm64-root.sh" bullseye)

rm -rf "$out" && mkdir -p "$out/python/include"
out=$(realpath "$out")
# Under its own name, which FindPython reads the ABI from. Debian's
# pyconfig.h is a multiarch wrapper that looks for the real one in the tree
# the headers came from, not the sysroot: that one takes its place.
headers=$out/python/include/$name
cp -rL "$include" "$headers"
if grep -q '<aarch64-linux-gnu/.*/pyconfig.h>' "$headers/pyconfig.h"; then
  cp "$prefix/include/aarch64-linux-gnu/$name/pyconfig.h" "$headers/pyconfig.h"
fi
cp "$sysconfigdata" "$out/python/"

# The platform tag follows _PYTHON_HOST_PLATFORM; the suffix and ABI that
# CMakeLists.txt and FindPython ask the interpreter for, the guest's
# sysconfig data.
MIVRA_SYSROOT=$sysroot _PYTHON_HOST_PLATFORM=linux-aarch64 \
  _PYTHON_SYSCONFIGDATA_NAME=$(basename "$sysconfigdata" .py) PYTHONPATH=$out/python \
  "$host_python" -m pip wheel -q --no-deps --no-build-isolation --wheel-dir "$out" \
  -Ccmake.define.CMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64.cmake" \
  -Ccmake.define.Python_INCLUDE_DIR="$headers" -Ccmake.define.Python3_INCLUDE_DIR="$headers" \
  -Cbuild-dir="$out/build" "$sdist"
