#!/usr/bin/env bash
# The steps that make test, make check and their scripts share, each written
# once, so that another interpreter or part is a line, not a copy:
#   tools/step.sh configure TREE PYTHON [CMAKE_ARGS...]
#       the test tree (MIVRA_TESTS=ON) for PYTHON, in TREE
#   tools/step.sh tests TREE CMD...
#       CMD with the test helpers that TREE built (pytest reads the variable)
#   tools/step.sh stress TREE PYTHON [TESTS]
#       the stress tests and the contention run at 1,000,000 replacements,
#       with TREE's helpers, from TESTS (tests/ unless told)
#   tools/step.sh venv DIR PYTHON [PIP_ARGS...]
#       a venv of PYTHON with pip and the test extras, and PIP_ARGS installed
#   tools/step.sh test-requirements [PYTHON]
#       the test extras, one a line (PYTHON, 3.11 or later, reads them)
#   tools/step.sh install-tree TREE PREFIX PYTHON
#       TREE's modules installed into PREFIX beside a copy of src/mivra, with
#       the dist-info of the mivra that PYTHON has installed
#   tools/step.sh with-python PART ft|tsan|ft-aarch64|musl|musl-aarch64 VERSION CMD...
#       CMD with each argument {python} replaced by that interpreter (for
#       the aarch64 ones, the host program that runs it under qemu-user, as
#       sys.executable: see tools/cpython.sh); without one, PART does not
#       run (below). musl's VERSION is 3.13, 3.14t or 3.15t.
#   tools/step.sh heading PART [TEXT]
#       PART's heading, numbered from tests/check/parts
#   tools/step.sh parts
#       the parts, in number order: number, target, what it runs
#   tools/step.sh summary NOT_RUN_DIR PART...
#       make check's last line
# Scripts may source it instead and call the functions of the same names.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
parts_table=$root/tests/check/parts

configure() {
  local tree=$1 python=$2
  shift 2
  "$root/tools/ensure-debs.sh" libgtest-dev relacy-dev
  cmake -S "$root" -B "$tree" -G Ninja -DMIVRA_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython_EXECUTABLE="$python" "$@"
}

tests() {
  local tree=$1
  shift
  mkdir -p "$tree"
  MIVRA_TEST_HELPERS=$(realpath "$tree")/tests/helpers exec "$@"
}

stress() {
  local tree=$1 python=$2 dir=${3:-$root/tests} part=${MIVRA_CHECK_PART:-stress}
  heading "$part" "the stress tests"
  (tests "$tree" "$python" -m pytest -v -p no:cacheprovider -m stress "$dir")
  heading "$part" "one writer and 8 readers on a slot, 1,000,000 replacements per helper"
  (MIVRA_CONTENTION_REPLACEMENTS=1000000 tests "$tree" \
    "$python" -m pytest -v -p no:cacheprovider "$dir/test_contention.py")
}

test-requirements() {
  "${1:-python3}" - "$root/pyproject.toml" <<'PY'
import sys, tomllib
with open(sys.argv[1], "rb") as file:
    print("\n".join(tomllib.load(file)["project"]["optional-dependencies"]["test"]))
PY
}

venv() {
  local dir=$1 python=$2 list requirements
  shift 2
  list=$(test-requirements "$python")
  mapfile -t requirements <<<"$list"
  "$python" -m venv "$dir"
  "$dir/bin/python" -m pip install -q "${requirements[@]}" "$@"
}

install-tree() {
  local tree=$1 prefix=$2 python=$3 info
  rm -rf "$prefix"
  cmake --install "$tree" --prefix "$prefix" >/dev/null
  cp -r --no-preserve=mode $(ls -d "$root"/src/mivra/* | grep -v __pycache__) "$prefix/mivra/"
  # The installed metadata, for the tests that read the version or entry
  # points; not what pip recorded of the files, which are not these.
  info=$("$python" -c 'import importlib.metadata as m; d = m.distribution("mivra")
print(d.locate_file(f"mivra-{d.version}.dist-info"))')
  mkdir -p "$prefix/$(basename "$info")"
  find "$info" -maxdepth 1 -type f ! -name RECORD ! -name INSTALLER ! -name direct_url.json \
    -exec cp {} "$prefix/$(basename "$info")/" \;
  [ ! -d "$info/licenses" ] || cp -r "$info/licenses" "$prefix/$(basename "$info")/"
}

# A part without what it needs: under CI that is a failure; by hand the part
# ends and make check names it on its last line.
not_run() {
  local part=$1 why=$2
  if [ "${CI:-}" = true ]; then
    echo "$part: cannot run: $why" >&2
    exit 1
  fi
  echo "$part not run: $why"
  if [ -n "${MIVRA_CHECK_NOT_RUN:-}" ]; then
    mkdir -p "$MIVRA_CHECK_NOT_RUN"
    echo "$why" >"$MIVRA_CHECK_NOT_RUN/$part"
  fi
  exit 0
}

with-python() {
  local part=$1 kind=$2 version=$3 python status=0 arg args=()
  shift 3
  case $kind in
    ft) python=$("$root/tools/free-threaded-python.sh" "$version") || status=$? ;;
    tsan) python=$("$root/tools/cpython.sh" tsan "$version") || status=$? ;;
    ft-aarch64|musl-aarch64) python=$("$root/tools/cpython.sh" "$kind" "$version") && python+=-qemu || status=$? ;;
    musl) python=$("$root/tools/cpython.sh" musl "$version") || status=$? ;;
    *) echo "$0: no interpreter kind $kind" >&2; exit 2 ;;
  esac
  # Status 3 from tools/cpython.sh: neither a tarball nor a cached build.
  if [ $status -eq 3 ]; then
    local what="free-threaded CPython $version" sources=
    case $kind in musl*) sources=", or no zlib and libffi in MIVRA_MUSL_SOURCES or ../shared/musl" ;; esac
    case $kind in
      tsan) what="ThreadSanitizer build of $what" ;;
      ft-aarch64) what="free-threaded aarch64 CPython $version" ;;
      musl) what="musl CPython $version" ;;
      musl-aarch64) what="aarch64 musl CPython $version" ;;
    esac
    not_run "$part" "no $what: no Python-${version%t}.*.tar.xz in CPYTHON_TARBALLS or ../shared/cpython$sources, and no cached build"
  fi
  [ $status -eq 0 ] || exit $status
  for arg in "$@"; do args+=("${arg//\{python\}/$python}"); done
  MIVRA_CHECK_PART=$part exec "${args[@]}"
}

parts() {
  grep -v '^#' "$parts_table" | sort -s -n -k1,1
}

# summary NOT_RUN_DIR PART...: make check's last line, once every part that
# ran has passed.
summary() {
  local dir=$1 part count=0 skipped=()
  shift
  for part in "$@"; do [ -f "$dir/$part" ] || count=$((count + 1)); done
  if [ $count -eq $# ] && [ -z "$(ls -A "$dir" 2>/dev/null)" ]; then
    printf '\n==== make check: every part passed ====\n'
    return
  fi
  for part in $(ls "$dir"); do skipped+=("$part ($(cat "$dir/$part"))"); done
  printf '\n==== make check: %d of %d parts passed; not run: %s ====\n' "$count" "$#" \
    "$(IFS=';'; echo "${skipped[*]}" | sed 's/;/; /g')"
}

heading() {
  local part=$1 text=${2:-} line number title
  line=$(awk -v part="$part" '$2 == part { $2 = ""; print; exit }' "$parts_table")
  # Outside the table (a step run alone), the heading is the step's name.
  if [ -z "$line" ]; then
    printf '\n==== %s%s ====\n' "$part" "${text:+: $text}"
    return
  fi
  number=${line%% *} line=${line#* } title=${line# }
  [ -z "$text" ] || title="${title%%:*}: $text"
  printf '\n==== %s. %s ====\n' "$number" "$title"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  [ $# -ge 1 ] || { sed -n '2,/^set /p' "$0" | sed '$d' >&2; exit 2; }
  step=$1
  shift
  case $step in
    configure|tests|stress|venv|test-requirements|install-tree|with-python|heading|parts|summary) "$step" "$@" ;;
    *) echo "$0: no step $step" >&2; exit 2 ;;
  esac
fi
