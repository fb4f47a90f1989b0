#!/usr/bin/env bash
# make check on aarch64, under qemu-user: an aarch64 wheel in a fresh venv of
# a real aarch64 CPython that it claims, run by qemu-aarch64-static called
# explicitly with -L ROOT (an arm64 tree of tools/arm64-root.sh), never by a
# binfmt_misc handler.
#   tests/check/aarch64.sh suite ROOT GUEST_PYTHON HOST_PYTHON WHEEL DIR [PYTEST_ARGS...]
#     the self-test and the pytest suite against the installed wheel, with
#     the test helpers cross-built for GUEST_PYTHON
#   tests/check/aarch64.sh stress ROOT GUEST_PYTHON HOST_PYTHON WHEEL DIR
#     the same venv and helpers, then the stress tests and the contention run
#   tests/check/aarch64.sh native ROOT GUEST_PYTHON DIR
#     the native tests cross-built against ROOT, run by ctest under qemu-user
#   tests/check/aarch64.sh examples ROOT GUEST_PYTHON HOST_PYTHON WHEEL DIR
#     thread_cache (CMake and Meson) and worker_scratch cross-built against
#     the installed wheel, each one's thread churn run under qemu-user
# HOST_PYTHON is an x86-64 CPython of GUEST_PYTHON's version, whose bytecode
# is the guest's: it compiles the guest's library and venv, which an emulated
# start would otherwise compile again each time (PYTHONDONTWRITEBYTECODE), and
# its pip installs the pure-Python test extras. GUEST_PYTHON is a path on
# this machine: ROOT's own (ROOT/usr/bin/python3.X) or a cross-built one.
set -euo pipefail
[ $# -ge 4 ] || { sed -n '2,/^set /p' "$0" | sed '$d' >&2; exit 2; }
what=$1 aroot=$2 guest=$3
shift 3
source tools/step.sh
part=${MIVRA_CHECK_PART:-aarch64}
"$root/tools/ensure-debs.sh" qemu-user-static g++-aarch64-linux-gnu

qemu() { qemu-aarch64-static -L "$aroot" "$@"; }

# A guest path as this machine sees it: inside ROOT when it is there, since
# qemu's -L looks there first.
on_host() { if [ -e "$aroot$1" ]; then echo "$aroot$1"; else echo "$1"; fi; }

# bytecode HOST_PYTHON DIR...: DIRs compiled as the guest imports them, with
# the guest's own paths in the code objects.
bytecode() {
  local host_python=$1 dir
  shift
  [ "$(qemu "$guest" -c 'import importlib.util; print(importlib.util.MAGIC_NUMBER.hex())')" \
    = "$("$host_python" -c 'import importlib.util; print(importlib.util.MAGIC_NUMBER.hex())')" ] \
    || { echo "$part: $host_python does not write the bytecode of $guest" >&2; exit 1; }
  for dir in "$@"; do
    if [[ $dir == "$aroot"/* ]]; then
      "$host_python" -m compileall -q -j0 -s "$aroot" -p / -x '/test/|bad_coding|badsyntax' "$dir"
    else
      "$host_python" -m compileall -q -j0 -x '/test/|bad_coding|badsyntax' "$dir"
    fi
  done
}

# venv HOST_PYTHON WHEEL DIR: DIR/venv, a venv of the guest whose bin/python
# is a script that runs it under qemu: sys.executable, subprocesses and #!
# lines then work as on an aarch64 machine. The guest's pip, from the venv,
# installs the wheel as a user's would; the host's the test extras.
venv() {
  local host_python=$1 wheel=$2 dir=$3 venv site stdlib version list requirements
  venv=$dir/venv
  version=$(qemu "$guest" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  stdlib=$(on_host "$(qemu "$guest" -c 'import sysconfig; print(sysconfig.get_path("stdlib"))')")
  bytecode "$host_python" "$stdlib" "$(dirname "$stdlib")/python3"
  qemu "$guest" -m venv --without-pip "$venv"
  for name in python python3 "$(basename "$guest")"; do
    rm -f "$venv/bin/$name"
    printf '#!/bin/sh\nexec qemu-aarch64-static -L %s -0 "$0" %s "$@"\n' "$aroot" "$guest" \
      >"$venv/bin/$name"
    chmod +x "$venv/bin/$name"
  done
  site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
  list=$(test-requirements "$host_python")
  mapfile -t requirements <<<"$list"
  "$host_python" -m pip install -q --no-compile --target "$site" --python-version "$version" \
    --implementation py --abi none --platform any --only-binary=:all: pip "${requirements[@]}"
  bytecode "$host_python" "$site"
  "$venv/bin/python" -m pip install -q --no-index --no-deps --no-compile "$wheel"
  bytecode "$host_python" "$site/mivra"
}

# cross_configure TREE PYTHON [CMAKE_ARGS...]: the test tree, cross-built for
# PYTHON (a script that runs the guest). FindPython looks for what the guest
# names on this machine's paths, not in the tree: it is told where they are.
cross_configure() {
  local tree=$1 python=$2 paths include library
  shift 2
  paths=$("$python" -c 'import sysconfig; print(sysconfig.get_path("include")); print(sysconfig.get_config_var("LIBDIR") + "/" + sysconfig.get_config_var("LDLIBRARY"))')
  include=$(on_host "$(sed -n 1p <<<"$paths")") library=$(on_host "$(sed -n 2p <<<"$paths")")
  MIVRA_SYSROOT=$aroot configure "$tree" "$python" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64.cmake" \
    -DPython_INCLUDE_DIR="$include" -DPython_LIBRARY="$library" "$@" >/dev/null
}

# helpers DIR: the test helpers, cross-built for the guest into DIR/build.
helpers() {
  local dir=$1
  cross_configure "$dir/build" "$dir/venv/bin/python" -DMIVRA_NATIVE_TESTS=OFF
  cmake --build "$dir/build" --target mivra_test_helpers >/dev/null
}

# prepare HOST_PYTHON WHEEL DIR: the venv and helpers, from nothing.
prepare() {
  local host_python=$1 wheel dir=$3
  wheel=$(realpath "$2")
  rm -rf "$dir" && mkdir -p "$dir/run"
  dir=$(realpath "$dir")
  heading "$part" "$(basename "$wheel") in a fresh venv of $guest, under qemu-user"
  venv "$host_python" "$wheel" "$dir"
  helpers "$dir"
}

suite() {
  local host_python=$1 wheel=$2 dir=$3
  shift 3
  prepare "$host_python" "$wheel" "$dir"
  dir=$(realpath "$dir")
  (cd "$dir/run" && "$dir/venv/bin/python" -m mivra.selftest)
  # pytest writes its rewritten tests' bytecode, which each emulated run
  # would otherwise compile again.
  tests "$dir/build" env -u PYTHONDONTWRITEBYTECODE "$dir/venv/bin/python" -m pytest -q \
    -p no:cacheprovider -m "not stress and not builds" "$@" "$root/tests"
}

# native DIR: the native tests, cross-built against the guest's tree (its
# GoogleTest and libpython), which ctest runs under qemu-user. The tree's
# GoogleTest was built by a newer GCC than the cross compiler, so the tests
# link the tree's own C++ runtime, the one they load there. qemu would write
# a core file for each death test where core files are allowed.
native() {
  local dir=$1 python
  mkdir -p "$dir" && dir=$(realpath "$dir")
  python=$dir/python
  printf '#!/bin/sh\nexec qemu-aarch64-static -L %s %s "$@"\n' "$aroot" "$guest" >"$python"
  chmod +x "$python"
  heading "$part" "the native tests, cross-built, under qemu-user"
  cross_configure "$dir/build" "$python" -DCMAKE_CROSSCOMPILING_EMULATOR="qemu-aarch64-static;-L;$aroot" \
    -DCMAKE_CXX_STANDARD_LIBRARIES="$aroot/usr/lib/aarch64-linux-gnu/libstdc++.so.6"
  cmake --build "$dir/build" --target weave_registry_tests weave_bridge_tests weave_per_thread_tests
  (ulimit -c 0 && ctest --test-dir "$dir/build" --output-on-failure -j "$(nproc)")
}

case $what in
  suite) [ $# -ge 3 ] || exit 2; suite "$@" ;;
  native) [ $# -eq 1 ] || exit 2; native "$@" ;;
  *) echo "$0: no step $what" >&2; exit 2 ;;
esac
