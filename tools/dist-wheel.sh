#!/usr/bin/env bash
# One wheel of the table (tools/wheels.txt) from the sdist in dist/: built
# by the row's interpreter with its toolchain, repaired by auditwheel into
# dist/, and held to the row by tools/check-wheel.sh. make dist runs it for
# every row.
#   tools/dist-wheel.sh TAG PLATFORM HOST_PYTHON BUILD_DIR
# HOST_PYTHON is make's venv Python (3.13, with auditwheel and the build
# tools): the builder "host", and the host side of "trixie"'s cross build.
# A builder of tools/cpython.sh is found through tools/step.sh with-python,
# which says so when it cannot be had (under CI=true, fails).
set -euo pipefail
[ $# -ge 4 ] || { sed -n '2,/^set /p' "$0" | sed '$d' >&2; exit 2; }
tag=$1 platform=$2 host_python=$3 build=$4 python=${5:-} build_host=${6:-}
here=$(cd "$(dirname "$0")" && pwd -P)
root=$(dirname "$here")
builder=$("$here/wheels.sh" field "$tag" "$platform" builder)
toolchain=$("$here/wheels.sh" field "$tag" "$platform" toolchain)
kind=${builder%%:*} version=${builder#*:}
out=$build/$tag-$platform
sdist=$(ls "$root"/dist/mivra-*.tar.gz)

# The interpreters, found first: this script again, with them.
case $kind in
  host|trixie) ;;
  *) if [ -z "$python" ]; then
       exec "$here/step.sh" with-python dist "$kind" "$version" "$0" "$@" {python}
     fi ;;
esac
# A cross build runs on an x86-64 interpreter of the same version and build.
case $kind in
  ft-aarch64|musl-aarch64)
    if [ -z "$build_host" ]; then
      exec "$here/step.sh" with-python dist "${kind%-aarch64}" "$version" "$0" "$@" {python}
    fi ;;
esac

# tools_venv PYTHON: a venv of PYTHON with the build tools, printed.
tools_venv() {
  local venv=$build/venv-$kind-$version
  if [ ! -f "$venv/.created" ]; then
    "$1" -m venv "$venv"
    "$venv/bin/python" -m pip install -q scikit-build-core ninja cmake
    touch "$venv/.created"
  fi
  echo "$venv/bin/python"
}

rm -rf "$out"
echo "dist: $tag-$platform, by $builder"
case $toolchain-$kind in
  # Against Debian bullseye's glibc 2.31, so that the wheel needs nothing
  # glibc 2.17 lacks; auditwheel then proves the tag.
  sysroot-*)
    [ "$kind" = host ] || host_python=$(tools_venv "$python")
    MIVRA_SYSROOT="$("$here/chroot.sh" bullseye root)" "$host_python" -m pip wheel -q --no-deps \
      --no-build-isolation --wheel-dir "$out" \
      -Ccmake.define.CMAKE_TOOLCHAIN_FILE="$root/cmake/sysroot.cmake" "$sdist" ;;
  aarch64-trixie)
    "$here/aarch64-wheel.sh" "$host_python" "$("$here/arm64-root.sh" trixie)/usr/bin/python3.13" \
      "$sdist" "$out" ;;
  aarch64-ft-aarch64) "$here/aarch64-wheel.sh" "$(tools_venv "$build_host")" "$python" "$sdist" "$out" ;;
  musl-musl) "$here/musl-wheel.sh" x86_64-linux-musl "$python" "$python" "$sdist" "$out" ;;
  musl-musl-aarch64) "$here/musl-wheel.sh" aarch64-linux-musl "$build_host" "$python" "$sdist" "$out" ;;
  *) echo "$0: no way to build with $toolchain and $builder" >&2; exit 1 ;;
esac
# auditwheel offers only this machine's policies by name: auto takes the
# oldest the wheel meets, and check-wheel.sh holds it to the tag.
plat=auto
[[ $platform != manylinux_*_$(uname -m) ]] || plat=$platform
PATH=$(dirname "$host_python"):$PATH auditwheel repair --plat "$plat" --wheel-dir "$root/dist" \
  "$out"/mivra-*.whl
PATH=$(dirname "$host_python"):$PATH "$here/check-wheel.sh" "$root"/dist/mivra-*-"$tag"-*"$platform"*.whl \
  "$platform"
