#!/usr/bin/env bash
# The wheel as a user installs it, in a fresh venv of PYTHON: the self-test,
# then the pytest suite against the installed package (not src/), with the
# test-only helpers built for that interpreter.
#   tests/check/wheel-venv.sh PYTHON WHEEL DIR
set -euo pipefail
python=$1 wheel=$(realpath "$2") dir=$3
root=$(pwd -P)
rm -rf "$dir"
mkdir -p "$dir/run"
dir=$(realpath "$dir")
# With the pip the venv comes with, as a user's would.
tools/step.sh venv "$dir/venv" "$python" "$wheel" cmake ninja
vpy=$dir/venv/bin/python

PATH=$dir/venv/bin:$PATH tools/step.sh configure "$dir/build" "$vpy" >/dev/null
"$dir/venv/bin/cmake" --build "$dir/build" --target mivra_test_helpers >/dev/null

# From a directory of its own, so that nothing but the venv can supply mivra.
cd "$dir/run"
"$vpy" "$root/tests/check/installed.py" "$dir/venv" "$(basename "$wheel")"
"$vpy" -m mivra.selftest
# The tests that build from the tree are make test's.
"$root/tools/step.sh" tests "$dir/build" "$vpy" -m pytest -q -p no:cacheprovider \
  -m "not stress and not builds" "$root/tests"
