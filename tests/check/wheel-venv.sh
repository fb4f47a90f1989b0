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
"$vpy" - "$dir/venv" <<'PY'
import sys, sysconfig
from importlib.machinery import EXTENSION_SUFFIXES
from pathlib import Path
import mivra, mivra._weave, mivra._sorvane
venv = Path(sys.argv[1]).resolve()
for module in (mivra, mivra._weave, mivra._sorvane):
    path = Path(module.__file__).resolve()
    assert venv in path.parents, f"{module.__name__} comes from {path}, not the venv"
# A free-threaded interpreter has no stable ABI: its wheel is its own.
free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
suffix = EXTENSION_SUFFIXES[0] if free_threaded else ".abi3.so"
for module in (mivra._weave, mivra._sorvane):
    assert module.__file__.endswith(suffix), module.__file__
if free_threaded:
    assert not sys._is_gil_enabled(), "importing mivra turned the GIL on"
print(f"Python {sys.version.split()[0]}: mivra from {Path(mivra.__file__).parent}")
PY
"$vpy" -m mivra.selftest
# The sdist and example tests build from the tree; make test runs them.
"$root/tools/step.sh" tests "$dir/build" "$vpy" -m pytest -q -p no:cacheprovider \
  -m "not stress" --ignore="$root/tests/test_example.py" "$root/tests"
