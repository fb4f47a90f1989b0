#!/usr/bin/env bash
# make check, part 6, in two halves that need different interpreters:
#   tests/check/free-threaded.sh tests BUILD HOST_PYTHON
#     the package on free-threaded CPython 3.14: make test, the stress tests,
#     the long contention run;
#   tests/check/free-threaded.sh tsan BUILD HOST_PYTHON
#     the pytest suite under ThreadSanitizer on CPython's TSan build, with
#     modules and helpers built with -fsanitize=thread.
# HOST_PYTHON's pip installs the TSan venv's packages, so that pip never runs
# under TSan.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 tests|tsan BUILD HOST_PYTHON" >&2; exit 2; }
half=$1 build=$2 host_python=$3
root=$(pwd -P)
mkdir -p "$build"
build=$(realpath "$build")
heading() { printf '\n==== 6. Free-threaded CPython 3.14: %s ====\n' "$*"; }

# tools/cpython.sh exits with 3 when it has neither a tarball nor a cached build.
not_run() {
  heading "$1 not run"
  echo "$2 and no CPython tarball (CPYTHON_TARBALL, or ../shared/cpython/Python-3.14.7.tar.xz) or cached build to make one"
  exit 0
}

free_threaded_tests() {
  local status=0 ft vpy
  ft=$(tools/free-threaded-python.sh) || status=$?
  [ $status -ne 3 ] || not_run "the free-threaded checks" "No python3.14t on PATH,"
  [ $status -eq 0 ] || exit $status

  heading "make test on $ft"
  # A make of its own: the parts' job slots are not for it to share.
  MAKEFLAGS= make test PYTHON="$ft" VENV="$build/ft/venv" BUILD="$build/ft"

  vpy=$build/ft/venv/bin/python
  export MIVRA_TEST_HELPERS=$build/ft/tests/tests/helpers
  heading "the stress tests"
  "$vpy" -m pytest -v -p no:cacheprovider -m stress
  heading "one writer and 8 readers on a slot, 1,000,000 replacements per helper"
  MIVRA_CONTENTION_REPLACEMENTS=1000000 "$vpy" -m pytest -v -p no:cacheprovider tests/test_contention.py
}

tsan_suite() {
  local status=0 tsan suppressions dir site version tests_status=0
  tsan=$(tools/cpython.sh tsan) || status=$?
  [ $status -ne 3 ] || not_run "ThreadSanitizer" "No TSan-built CPython,"
  [ $status -eq 0 ] || exit $status
  suppressions=$(dirname "$(dirname "$tsan")")/tsan-suppressions/suppressions_free_threading.txt
  dir=$build/tsan-ft
  heading "pytest suite under ThreadSanitizer ($tsan)"
  tools/ensure-debs.sh libgtest-dev libtsan2
  # pip itself would run under TSan, for minutes: the host's pip puts the pure
  # Python test tools into the venv.
  if [ "$(cat "$dir/venv/.created" 2>/dev/null)" != "$tsan" ]; then
    rm -rf "$dir/venv"
    "$tsan" -m venv --without-pip "$dir/venv"
    site=$("$dir/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
    "$host_python" -m pip install -q --no-compile --target "$site" --python-version 3.14 \
      --only-binary=:all: pytest pytest-timeout
    echo "$tsan" >"$dir/venv/.created"
  fi
  cmake -S . -B "$dir/build" -G Ninja -DMIVRA_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMIVRA_SANITIZE=thread -DPython_EXECUTABLE="$dir/venv/bin/python" >/dev/null
  cmake --build "$dir/build" --target _weave _sorvane mivra_test_helpers
  rm -rf "$dir/pkg" && cmake --install "$dir/build" --prefix "$dir/pkg" >/dev/null
  cp -r --no-preserve=mode $(ls -d src/mivra/* | grep -v __pycache__) "$dir/pkg/mivra/"
  # What an install would record, for the tests that ask for the version.
  version=$(sed -n 's/^version = "\(.*\)"$/\1/p' pyproject.toml | head -n 1)
  mkdir -p "$dir/pkg/mivra-$version.dist-info"
  printf 'Metadata-Version: 2.1\nName: mivra\nVersion: %s\n' "$version" \
    >"$dir/pkg/mivra-$version.dist-info/METADATA"

  # The example and sdist tests build their own, uninstrumented copies with pip.
  # Every report goes to a log of its own process, tests' child interpreters
  # included, and is judged below: CPython's suppressions cover CPython only.
  # Bytecode is written, since compiling a module under TSan takes seconds and
  # neither the TSan build nor the venv comes with it.
  rm -rf "$dir/logs" && mkdir -p "$dir/logs"
  env -u PYTHONDONTWRITEBYTECODE TSAN_OPTIONS="suppressions=$suppressions:log_path=$dir/logs/tsan:exitcode=0:die_after_fork=0:second_deadlock_stack=1" \
    PYTHONPATH="$dir/pkg" MIVRA_TEST_HELPERS="$dir/build/tests/helpers" \
    "$dir/venv/bin/python" -m pytest -v -p no:cacheprovider --ignore=tests/test_example.py \
    || tests_status=$?
  "$host_python" tests/check/tsan_reports.py "$root" "$dir/logs"
  exit $tests_status
}

case $half in
  tests) free_threaded_tests ;;
  tsan) tsan_suite ;;
  *) echo "$0: no half $half" >&2; exit 2 ;;
esac
