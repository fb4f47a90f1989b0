#!/usr/bin/env bash
# make check on another machine or C library: a wheel in a fresh venv of a
# real CPython that it claims, on aarch64 under qemu-user, run by
# qemu-aarch64-static called explicitly with -L ROOT (an arm64 tree of
# tools/arm64-root.sh) through tools/guest.sh's program, never by a
# binfmt_misc handler; or natively, for an x86-64 musl CPython (ROOT /).
#   tests/check/guest.sh suite ROOT GUEST_PYTHON HOST_PYTHON WHEEL DIR [TESTS...]
#     the self-test and the pytest suite against the installed wheel, with
#     the test helpers built for GUEST_PYTHON
#   tests/check/guest.sh suite-and-contention ROOT GUEST_PYTHON HOST_PYTHON WHEEL DIR
#     the same, then the contention run at 1,000,000 replacements
#   tests/check/guest.sh suite-and-stress ROOT GUEST_PYTHON HOST_PYTHON WHEEL DIR
#     the same, then the stress tests and the contention run
#   tests/check/guest.sh native ROOT GUEST_PYTHON DIR
#     the native tests cross-built against ROOT, run by ctest under qemu-user
#   tests/check/guest.sh examples ROOT GUEST_PYTHON HOST_PYTHON DIR
#     thread_cache (CMake and Meson) and pybind11_scratch cross-built against
#     the wheel in the venv that suite made in DIR, each one's thread churn
#     run under qemu-user; for a musl guest, thread_cache by CMake with a
#     musl C compiler
# HOST_PYTHON is an x86-64 CPython of GUEST_PYTHON's version, whose bytecode
# is the guest's: it compiles the guest's library and venv, which an emulated
# start would otherwise compile again each time (PYTHONDONTWRITEBYTECODE), and
# its pip installs the pure-Python test extras (for a musl guest, make's
# Python's pip: the musl builds have no OpenSSL). GUEST_PYTHON is a path on
# this machine: ROOT's own (ROOT/usr/bin/python3.X) or a built one (or
# PATH-qemu, the host program beside it that with-python hands).
set -euo pipefail
[ $# -ge 4 ] || { sed -n '2,/^set /p' "$0" | sed '$d' >&2; exit 2; }
what=$1 aroot=$2 guest=${3%-qemu}
shift 3
source tools/step.sh
part=${MIVRA_CHECK_PART:-guest}
# Which machine and C library the guest is of, from its ELF header and
# interpreter; a musl guest's builds take tools/toolchain.sh's compilers.
machine=aarch64 libc=glibc
readelf -h "$guest" | grep -q 'X86-64' && machine=x86_64
readelf -l "$guest" | grep -q 'ld-musl-' && libc=musl
if [ $libc = musl ]; then
  toolchain=$("$root/tools/toolchain.sh" "$machine-linux-musl")
else
  "$root/tools/ensure-debs.sh" qemu-user-static g++-aarch64-linux-gnu
fi

# run PROGRAM ARGS...: PROGRAM, the guest's, on this machine.
if [ $machine = aarch64 ]; then
  run_guest=$(mktemp -d)
  trap 'rm -rf "$run_guest"' EXIT
  "$root/tools/guest.sh" $libc "$aroot" - "$run_guest/run"
fi
run() { if [ $machine = x86_64 ]; then "$@"; else "$run_guest/run" "$@"; fi; }

# A guest path as this machine sees it: inside ROOT when it is there, since
# qemu's -L looks there first.
on_host() { if [ -e "$aroot$1" ]; then echo "$aroot$1"; else echo "$1"; fi; }

# same_bytecode HOST_PYTHON: fails unless it writes the guest's bytecode.
same_bytecode() {
  local magic='import importlib.util; print(importlib.util.MAGIC_NUMBER.hex())'
  [ "$(run "$guest" -c "$magic")" = "$("$1" -c "$magic")" ] \
    || { echo "$part: $1 does not write the bytecode of $guest" >&2; exit 1; }
}

# bytecode HOST_PYTHON DIR...: DIRs compiled as the guest imports them, with
# the guest's own paths in the code objects.
bytecode() {
  local host_python=$1 dir
  shift
  for dir in "$@"; do
    if [[ $dir == "$aroot"/* ]]; then
      "$host_python" -m compileall -q -j0 -s "$aroot" -p / -x '/test/|bad_coding|badsyntax' "$dir"
    else
      "$host_python" -m compileall -q -j0 -x '/test/|bad_coding|badsyntax' "$dir"
    fi
  done
}

# guest_venv HOST_PYTHON WHEEL DIR: DIR/venv, a venv of the guest whose
# bin/python is a program that runs it under qemu (tools/guest.sh):
# sys.executable, subprocesses and #! lines then work as on an aarch64
# machine. The guest's pip, from the venv, installs the wheel as a user's
# would; the host's the test extras.
guest_venv() {
  local host_python=$1 wheel=$2 dir=$3 venv site stdlib version list requirements
  venv=$dir/venv
  same_bytecode "$host_python"
  version=$(run "$guest" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  stdlib=$(on_host "$(run "$guest" -c 'import sysconfig; print(sysconfig.get_path("stdlib"))')")
  # Debian's dist-packages, beside its stdlib.
  [ ! -d "$(dirname "$stdlib")/python3" ] || bytecode "$host_python" "$(dirname "$stdlib")/python3"
  bytecode "$host_python" "$stdlib"
  run "$guest" -m venv --without-pip "$venv"
  if [ $machine = aarch64 ]; then
    "$root/tools/guest.sh" $libc "$aroot" "$guest" "$venv/bin/python"
    for name in python3 "$(basename "$guest")"; do ln -sf python "$venv/bin/$name"; done
  fi
  site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
  list=$(test-requirements "$host_python")
  mapfile -t requirements <<<"$list"
  # The free-threaded builds come without pip: a venv of the host's has it.
  if [ $libc = musl ]; then
    "$(command -v python3)" -m venv "$dir/host"
  else
    "$host_python" -m venv "$dir/host"
  fi
  "$dir/host/bin/python" -m pip install -q --no-compile --target "$site" --python-version "$version" \
    --implementation py --abi none --platform any --only-binary=:all: pip "${requirements[@]}"
  bytecode "$host_python" "$site"
  "$venv/bin/python" -m pip install -q --no-index --no-deps --no-compile "$wheel"
  bytecode "$host_python" "$site/mivra"
}

# cross_args PYTHON: CMake's arguments for a build for PYTHON (the program
# that runs the guest), in the array cross. FindPython looks for what the guest
# names on this machine's paths, not in the tree: it is told where they are.
cross_args() {
  local python=$1 paths file=aarch64.cmake
  [ $libc = glibc ] || file=musl.cmake
  paths=$("$python" -c 'import sysconfig as s; print(s.get_path("include")); print(s.get_config_var("LIBDIR") + "/" + s.get_config_var("LDLIBRARY"))')
  cross=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/$file" -DPython_EXECUTABLE="$python"
    -DPython_INCLUDE_DIR="$(on_host "$(sed -n 1p <<<"$paths")")"
    -DPython_LIBRARY="$(on_host "$(sed -n 2p <<<"$paths")")")
}

# cross_configure TREE PYTHON [CMAKE_ARGS...]: the test tree, for PYTHON.
cross_configure() {
  local tree=$1 python=$2 cross
  shift 2
  cross_args "$python"
  MIVRA_SYSROOT=$aroot MIVRA_TOOLCHAIN=${toolchain:-} configure "$tree" "$python" "${cross[@]}" "$@" >/dev/null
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
  guest_venv "$host_python" "$wheel" "$dir"
  helpers "$dir"
}

# guest_pytest DIR ARGS...: pytest in DIR's venv, with DIR's helpers. It writes
# the bytecode of the tests it rewrites, which each emulated run would
# otherwise compile again.
guest_pytest() {
  local dir=$1
  shift
  (tests "$dir/build" env -u PYTHONDONTWRITEBYTECODE "$dir/venv/bin/python" -m pytest \
    -p no:cacheprovider "$@")
}

# suite HOST_PYTHON WHEEL DIR [TESTS...]: the self-test, then the suite (or
# TESTS of it) but for what make test runs on this machine already: the
# builds and the tests of files and tools, which run no native code.
suite() {
  local host_python=$1 wheel=$2 dir=$3
  shift 3
  prepare "$host_python" "$wheel" "$dir"
  dir=$(realpath "$dir")
  (cd "$dir/run" && "$dir/venv/bin/python" "$root/tests/check/installed.py" "$dir/venv" \
    "$(basename "$wheel")" && "$dir/venv/bin/python" -m mivra.selftest)
  guest_pytest "$dir" -q -m "not stress and not builds and not tooling" "${@:-$root/tests}"
}

# contention DIR: one writer and 8 readers on a slot, 1,000,000 replacements
# per helper, in the venv that suite made.
contention() {
  local dir=$1
  heading "$part" "one writer and 8 readers on a slot, 1,000,000 replacements per helper, under qemu-user"
  MIVRA_CONTENTION_REPLACEMENTS=1000000 guest_pytest "$dir" -v "$root/tests/test_contention.py"
}

# stress_tests DIR: the stress tests, in the venv that suite made.
stress_tests() {
  local dir=$1
  heading "$part" "the stress tests, under qemu-user"
  guest_pytest "$dir" -v -m stress "$root/tests"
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
  "$root/tools/guest.sh" $libc "$aroot" "$guest" "$python"
  heading "$part" "the native tests, cross-built, under qemu-user"
  # Named for qemu: the native tests then expect its report after an abort.
  "$root/tools/guest.sh" $libc "$aroot" - "$dir/qemu-guest"
  cross_configure "$dir/build" "$python" -DCMAKE_CROSSCOMPILING_EMULATOR="$dir/qemu-guest" \
    -DCMAKE_CXX_STANDARD_LIBRARIES="$aroot/usr/lib/aarch64-linux-gnu/libstdc++.so.6"
  cmake --build "$dir/build" --target weave_registry_tests weave_bridge_tests weave_per_thread_tests
  (ulimit -c 0 && ctest --test-dir "$dir/build" --output-on-failure -j "$(nproc)")
}

# meson_cross DIR FILE: a Meson cross file for the guest.
meson_cross() {
  local vpy=$1/venv/bin/python file=$2 tools
  tools=$("$root/tools/toolchain.sh" aarch64-linux-gnu "$aroot")
  cat >"$file" <<CROSS
[binaries]
c = '$tools/cc'
ar = '$tools/ar'
strip = '$tools/strip'
python = '$vpy'
python3 = '$vpy'
pkg-config = '$1/tools/bin/pkgconf'

[built-in options]
pkg_config_path = '$("$vpy" -m mivra --pkgconfigdir)'

[host_machine]
system = 'linux'
cpu_family = 'aarch64'
cpu = 'aarch64'
endian = 'little'
CROSS
}

# musl_examples DIR: thread_cache by CMake with the musl C compiler, against
# the wheel in DIR/venv, and its churn.
musl_examples() {
  local dir=$1 vpy script module cross
  dir=$(realpath "$dir") vpy=$dir/venv/bin/python
  heading "$part" "thread_cache (CMake) built with a musl C compiler against the wheel, its thread churn"
  cross_args "$vpy"
  MIVRA_TOOLCHAIN=$toolchain cmake -S "$root/examples/thread_cache" -B "$dir/examples/thread_cache" \
    -G Ninja -DCMAKE_BUILD_TYPE=Release "${cross[@]}" >/dev/null
  cmake --build "$dir/examples/thread_cache" >/dev/null
  cmake --install "$dir/examples/thread_cache" --prefix "$dir/examples/thread_cache-installed" >/dev/null
  module=$(find "$dir/examples/thread_cache-installed" -name '*.so' | head -n 1)
  # musl-gcc links musl's libc by its plain name, glibc's is libc.so.6.
  readelf -d "$module" | grep -qE 'NEEDED.*\[(libc\.so|libc\.musl-.*)\]' \
    || { echo "$part: $(basename "$module") is not linked against musl" >&2; exit 1; }
  script=$(PYTHONPATH=$root/tests "$vpy" -c 'from support import buffer_churn; print(buffer_churn("thread_cache"))')
  PYTHONPATH=$(dirname "$module") "$vpy" -c "$script"
  echo "$(basename "$module"): its churn freed everything"
}

# examples DIR: thread_cache by CMake and by Meson, and pybind11_scratch,
# cross-built against the wheel in DIR/venv, each into a directory of its
# own, and each one's churn run under qemu-user. Meson, Ninja and pkgconf
# are this machine's, from PyPI: the venv's would be aarch64 programs.
examples() {
  local dir=$1 vpy site name script cross module
  dir=$(realpath "$dir") vpy=$dir/venv/bin/python
  site=$("$vpy" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
  heading "$part" "thread_cache (CMake, Meson) and pybind11_scratch built for aarch64 against the wheel, their thread churn under qemu-user"
  "$dir/host/bin/python" -m pip install -q --no-compile --target "$site" --python-version "$version" \
    --implementation py --abi none --platform any --only-binary=:all: 'pybind11>=3.0'
  "$dir/host/bin/python" -m pip install -q --target "$dir/tools" meson ninja pkgconf
  cross_args "$vpy"
  for name in thread_cache pybind11_scratch; do
    MIVRA_SYSROOT=$aroot cmake -S "$root/examples/$name" -B "$dir/examples/$name" -G Ninja \
      -DCMAKE_BUILD_TYPE=Release "${cross[@]}" >/dev/null
    cmake --build "$dir/examples/$name" >/dev/null
    cmake --install "$dir/examples/$name" --prefix "$dir/examples/$name-installed" >/dev/null
  done
  meson_cross "$dir" "$dir/examples/cross.ini"
  PATH=$dir/tools/bin:$PATH PYTHONPATH=$dir/tools "$dir/tools/bin/meson" setup \
    --cross-file "$dir/examples/cross.ini" "$dir/examples/meson" "$root/examples/thread_cache/meson" >/dev/null
  PATH=$dir/tools/bin:$PATH PYTHONPATH=$dir/tools "$dir/tools/bin/meson" install --quiet -C "$dir/examples/meson" \
    --destdir "$dir/examples/meson-installed" >/dev/null
  for build in thread_cache pybind11_scratch meson; do
    case $build in
      pybind11_scratch) script=$(PYTHONPATH=$root/tests "$vpy" -c 'from support import arena_churn; print(arena_churn("pybind11_scratch"))') ;;
      *) script=$(PYTHONPATH=$root/tests "$vpy" -c 'from support import buffer_churn; print(buffer_churn("thread_cache"))') ;;
    esac
    module=$(find "$dir/examples/$build-installed" -name '*.so' | head -n 1)
    PYTHONPATH=$(dirname "$module") "$vpy" -c "$script"
    echo "$(basename "$module"): its churn freed everything"
  done
}

case $what in
  suite-and-contention) [ $# -ge 3 ] || exit 2; suite "$@"; contention "$3" ;;
  suite-and-stress) [ $# -ge 3 ] || exit 2; suite "$@"; stress_tests "$3"; contention "$3" ;;
  examples)
    [ $# -eq 2 ] || exit 2
    host_python=$1 version=$(run "$guest" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    if [ $libc = musl ]; then musl_examples "$2"; else examples "$2"; fi ;;
  suite) [ $# -ge 3 ] || exit 2; suite "$@" ;;
  native) [ $# -eq 1 ] || exit 2; native "$@" ;;
  *) echo "$0: no step $what" >&2; exit 2 ;;
esac
