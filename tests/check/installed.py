"""The wheel as installed in a venv: mivra and its modules come from the
venv, named for the wheel's ABI tag, and on a free-threaded build importing
them left the GIL off.
    python tests/check/installed.py VENV WHEEL_NAME   (run by the venv's python)"""

import sys
import sysconfig
from importlib.machinery import EXTENSION_SUFFIXES
from pathlib import Path

import mivra
import mivra._sorvane
import mivra._weave

venv = Path(sys.argv[1]).resolve()
for module in (mivra, mivra._weave, mivra._sorvane):
    path = Path(module.__file__ or "").resolve()
    assert venv in path.parents, f"{module.__name__} comes from {path}, not the venv"
# Named for the wheel's ABI tag: abi3t serves both builds of 3.15 and later,
# abi3 those with the lock; otherwise the wheel is the interpreter's own.
free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
abi = sys.argv[2].split("-")[-2]
suffix = {"abi3.abi3t": ".abi3t.so", "abi3": ".abi3.so"}.get(abi, EXTENSION_SUFFIXES[0])
for module in (mivra._weave, mivra._sorvane):
    assert (module.__file__ or "").endswith(suffix), module.__file__
if free_threaded:
    assert not sys._is_gil_enabled(), "importing mivra turned the GIL on"
print(f"Python {sys.version.split()[0]}: mivra from {Path(mivra.__file__ or '').parent}")
