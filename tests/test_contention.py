"""The reference helpers under contention: one writer keeps replacing the
object in a slot and releasing the old one, while 8 readers take references
from the slot through a helper that a loaded module exports.

Without the interpreter lock a reader may read an object that the writer
frees before the reader's reference is taken. Each run is a child
interpreter, so a helper that hands out freed objects fails its own case
with the child's signal instead of ending the suite.
"""

import json
import os
import subprocess
from collections.abc import Callable

import pytest
from support import UNDER_TSAN

# make check runs more; under TSan, which checks every access, a tenth is plenty.
REPLACEMENTS = int(
    os.environ.get("MIVRA_CONTENTION_REPLACEMENTS", "20000" if UNDER_TSAN else "200000")
)
READERS = 8


@pytest.mark.parametrize("module", ["_weave", "_sorvane"])
@pytest.mark.parametrize(
    "helper", ["get", "try_inc"], ids=["ConcurrentGetNewReference", "ConcurrentTryIncReference"]
)
def test_every_object_is_freed_once_and_readers_see_only_live_ones(
    run_python: Callable[..., subprocess.CompletedProcess[str]], module: str, helper: str
) -> None:
    result = run_python(
        "import json, _mivra_contention\n"
        f"from mivra import {module} as module\n"
        f"print(json.dumps(_mivra_contention.contend(module.__file__, {helper!r}, {READERS}, "
        f"{REPLACEMENTS})))",
        timeout=240,
    )
    assert (result.returncode, result.stderr) == (0, "")
    outcome = json.loads(result.stdout)

    tokens = REPLACEMENTS + 1
    assert {key: outcome[key] for key in ("tokens", "freed_once", "never_freed", "freed_again")} == {
        "tokens": tokens,
        "freed_once": tokens,
        "never_freed": 0,
        "freed_again": 0,
    }
    assert outcome["wrong"] == 0, "a reader was handed something that is not a live token"
    assert outcome["taken"] > 0, "the readers never got a reference: nothing contended"
