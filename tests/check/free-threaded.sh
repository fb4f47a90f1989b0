#!/usr/bin/env bash
# make check, part 6, on a free-threaded interpreter that tools/step.sh
# with-python hands it (MIVRA_CHECK_PART names the part):
#   tests/check/free-threaded.sh tests PYTHON BUILD [PYTEST_ARGS...]
#     the package on PYTHON: make test, the stress tests, the long
#     contention run;
#   tests/check/free-threaded.sh tsan PYTHON BUILD HOST_PYTHON
#     the pytest suite under ThreadSanitizer on CPython's TSan build PYTHON,
#     with modules and helpers built with -fsanitize=thread. HOST_PYTHON has
#     mivra installed, and its pip installs the TSan venv's packages, so that
#     pip never runs under TSan.
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: $0 tests|tsan PYTHON BUILD [...]" >&2; exit 2; }
half=$1 python=$2 build=$3
shift 3
source tools/step.sh
part=${MIVRA_CHECK_PART:?run by tools/step.sh with-python}
mkdir -p "$build"
build=$(realpath "$build")

free_threaded_tests() {
  local vpy=$build/venv/bin/python
  heading "$part" "make test on $python"
  # A make of its own: the parts' job slots are not for it to share.
  MAKEFLAGS= make test PYTHON="$python" VENV="$build/venv" BUILD="$build" PYTEST_ARGS="$*"
  stress "$build/tests" "$vpy"
}

# precompile VERSION DIR...: bytecode for DIRs, written by the free-threaded
# build of VERSION, whose bytecode the TSan build reads: compiled under TSan,
# pytest's imports alone take a minute. Without that build, each module is
# compiled as a run first imports it.
precompile() {
  local version=$1 ft status=0
  shift
  ft=$("$root/tools/free-threaded-python.sh" "$version") || status=$?
  case $status in
    0) "$ft" -m compileall -q -j0 -x '/test/|bad_coding|badsyntax' "$@" ;;
    3) ;;
    *) exit $status ;;
  esac
}

tsan_suite() {
  local host_python=$1 suppressions dir=$build site version list requirements tests_status=0
  suppressions=$(dirname "$(dirname "$python")")/tsan-suppressions/suppressions_free_threading.txt
  version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  heading "$part" "the pytest suite under ThreadSanitizer ($python)"
  "$root/tools/ensure-debs.sh" libtsan2
  # pip itself would run under TSan, for minutes: the host's pip puts the
  # test extras, pure Python wheels, into the venv.
  if [ "$(cat "$dir/venv/.created" 2>/dev/null)" != "$python" ]; then
    rm -rf "$dir/venv"
    "$python" -m venv --without-pip "$dir/venv"
    site=$("$dir/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
    list=$(test-requirements "$host_python")
    mapfile -t requirements <<<"$list"
    "$host_python" -m pip install -q --no-compile --target "$site" --python-version "$version" \
      --implementation py --abi none --platform any --only-binary=:all: "${requirements[@]}"
    precompile "$version" "$(dirname "$(dirname "$python")")/lib" "$site"
    echo "$python" >"$dir/venv/.created"
  fi
  configure "$dir/build" "$dir/venv/bin/python" -DMIVRA_SANITIZE=thread >/dev/null
  cmake --build "$dir/build" --target _weave _sorvane mivra_test_helpers
  install-tree "$dir/build" "$dir/pkg" "$host_python"

  # The tests that build with pip or CMake make their own, uninstrumented copies;
  # those of files and tools run no native code.
  # Every report goes to a log of its own process, tests' child interpreters
  # included, and is judged below: CPython's suppressions cover CPython only.
  # Bytecode is written for what precompile did not cover (the tests, mivra),
  # since compiling a module under TSan takes seconds.
  rm -rf "$dir/logs" && mkdir -p "$dir/logs"
  (tests "$dir/build" env -u PYTHONDONTWRITEBYTECODE \
    TSAN_OPTIONS="suppressions=$suppressions:log_path=$dir/logs/tsan:exitcode=0:die_after_fork=0:second_deadlock_stack=1" \
    PYTHONPATH="$dir/pkg" "$dir/venv/bin/python" -m pytest -v -p no:cacheprovider \
    -m "not builds and not tooling") || tests_status=$?
  "$host_python" tests/check/tsan_reports.py "$root" "$dir/logs"
  exit $tests_status
}

case $half in
  tests) free_threaded_tests "$@" ;;
  tsan) [ $# -eq 1 ] || { echo "usage: $0 tsan PYTHON BUILD HOST_PYTHON" >&2; exit 2; }
    tsan_suite "$1" ;;
  *) echo "$0: no half $half" >&2; exit 2 ;;
esac
