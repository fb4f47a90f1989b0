"""The abi3t reference helpers on an interpreter that would lack the
try-reference function they look up: on a free-threaded build a plain
reference could be to an object another thread is freeing, so the process
ends with a message instead. The helpers are built for this as a test-only
library that looks for a name no interpreter has."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from support import FREE_THREADED

LIBRARY = Path(os.environ.get("MIVRA_TEST_HELPERS", "")) / "mivra_core_untried.so"

pytestmark = pytest.mark.skipif(
    not FREE_THREADED or sys.version_info < (3, 15), reason="abi3t on a free-threaded 3.15"
)


@pytest.mark.parametrize(
    "helper, arguments",
    [("ConcurrentGetNewReference", "slot"), ("ConcurrentTryIncReference", "slot, expected")],
)
def test_free_threaded_interpreter_without_try_reference_ends_the_process(
    helper: str, arguments: str
) -> None:
    script = f"""
        import ctypes
        library = ctypes.PyDLL({str(LIBRARY)!r})
        obj = object()
        cell = ctypes.c_void_p(id(obj))
        slot, expected = ctypes.c_void_p(ctypes.addressof(cell)), ctypes.c_void_p(id(obj))
        library.{helper}({arguments})
        print("a reference was taken")
        """
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True
    )
    assert result.returncode == -6, result.stdout + result.stderr
    assert "Fatal Python error: mivra: this free-threaded CPython has no PyUnstable_TryIncRef" in (
        result.stderr
    )
    assert result.stdout == ""
