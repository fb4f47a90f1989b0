"""The wheel as installed in a venv: mivra and its modules come from the
venv, named for the wheel's ABI tag, and on a free-threaded build importing
them left the GIL off.
    python tests/check/installed.py VENV WHEEL_NAME   (run by the venv's python)"""

import sys
import sysconfig
from importlib.machinery import EXTENSION_SUFFIXES
from pathlib import Path

from wheel_table import wheel_of

import mivra
import mivra._sorvane
import mivra._weave

venv = Path(sys.argv[1]).resolve()
for module in (mivra, mivra._weave, mivra._sorvane):
    path = Path(module.__file__ or "").resolve()
    assert venv in path.parents, f"{module.__name__} comes from {path}, not the venv"
# Named as the table of wheels says for the wheel's tags.
free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
suffix = "." + wheel_of(sys.argv[2]).suffix
assert suffix in EXTENSION_SUFFIXES, f"this interpreter loads no {suffix} modules"
for module in (mivra._weave, mivra._sorvane):
    assert (module.__file__ or "").endswith(suffix), module.__file__
if free_threaded:
    assert not sys._is_gil_enabled(), "importing mivra turned the GIL on"
print(f"Python {sys.version.split()[0]}: mivra from {Path(mivra.__file__ or '').parent}")
