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
"$vpy" - "$dir/venv" "$(basename "$wheel")" <<'PY'
import sys, sysconfig
from importlib.machinery import EXTENSION_SUFFIXES
from pathlib import Path
import mivra, mivra._weave, mivra._sorvane
venv = Path(sys.argv[1]).resolve()
for module in (mivra, mivra._weave, mivra._sorvane):
    path = Path(module.__file__).resolve()
    assert venv in path.parents, f"{module.__name__} comes from {path}, not the venv"
# Named for the wheel's ABI tag: abi3t serves both builds of 3.15 and later,
# abi3 those with the lock; otherwise the wheel is the interpreter's own.
free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
abi = sys.argv[2].split("-")[-2]
suffix = {"abi3.abi3t": ".abi3t.so", "abi3": ".abi3.so"}.get(abi, EXTENSION_SUFFIXES[0])
for module in (mivra._weave, mivra._sorvane):
    assert module.__file__.endswith(suffix), module.__file__
if free_threaded:
    assert not sys._is_gil_enabled(), "importing mivra turned the GIL on"
print(f"Python {sys.version.split()[0]}: mivra from {Path(mivra.__file__).parent}")
PY
"$vpy" -m mivra.selftest
# The tests that build from the tree are make test's.
"$root/tools/step.sh" tests "$dir/build" "$vpy" -m pytest -q -p no:cacheprovider \
  -m "not stress and not builds" "$root/tests"
