"""The modules are named for the ABI they are built for, whatever CMake's
FindPython derives. On 3.15 it takes abi3t, the last stable-ABI suffix the
interpreter lists, for Python_SOSABI even with the global lock, and Debian's
CMake adds a platform triplet; a module named after either is not found by
the interpreters it was built for. Each case configures and builds the two
modules as a wheel build would, with FindPython's suffix forced to what it
derives there.
"""

import shutil
import subprocess
import sys
import sysconfig
from importlib.machinery import EXTENSION_SUFFIXES
from pathlib import Path

import pytest
from support import FREE_THREADED

ROOT = Path(__file__).resolve().parent.parent
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")

pytestmark = pytest.mark.builds


def stable_suffix() -> str:
    """What a wheel build asking for the stable ABI gets on this interpreter."""
    if not FREE_THREADED:
        return ".abi3.so"
    return ".abi3t.so" if sys.version_info >= (3, 15) else EXT_SUFFIX


def tool(name: str) -> str:
    """The build tool of this interpreter's venv, else the one on PATH."""
    beside = Path(sys.executable).parent / name
    found = str(beside) if beside.exists() else shutil.which(name)
    assert found is not None, f"{name} is needed to build the modules"
    return found


CASES = {
    "stable ABI, FindPython says abi3t": ("3.13", "abi3t", stable_suffix()),
    "stable ABI, Debian's triplet": ("3.13", "abi3-x86_64-linux-gnu", stable_suffix()),
    "this interpreter only": ("", "abi3t", EXT_SUFFIX),
}


@pytest.mark.parametrize("sabi_version, sosabi, suffix", CASES.values(), ids=CASES.keys())
def test_modules_are_named_for_their_abi(
    tmp_path: Path, sabi_version: str, sosabi: str, suffix: str
) -> None:
    cmake, ninja = (tool(name) for name in ("cmake", "ninja"))
    build = tmp_path / "build"
    for step in (
        [cmake, "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         f"-DCMAKE_MAKE_PROGRAM={ninja}",
         f"-DPython_EXECUTABLE={sys.executable}", f"-DSKBUILD_SABI_VERSION={sabi_version}",
         f"-DPython_SOSABI={sosabi}"],
        [cmake, "--build", build, "--target", "_weave", "_sorvane"],
    ):
        result = subprocess.run([str(part) for part in step], capture_output=True, text=True)
        assert result.returncode == 0, result.stdout + result.stderr
    assert sorted(path.name for path in build.glob("*.so")) == [
        f"_sorvane{suffix}", f"_weave{suffix}"
    ]
    assert suffix in EXTENSION_SUFFIXES, f"this interpreter would not load *{suffix}"
