"""The judge of make check's ThreadSanitizer logs: a report with any frame of
mivra's code fails the run, one inside CPython alone does not. A judge that
misses mivra's frames reports a race in our code as a pass."""

import importlib.util
from pathlib import Path
from types import ModuleType

import pytest

TREE = Path("/src/mivra")

CPYTHON_FRAMES = """\
    #0 _PyExc_InitTypes Objects/exceptions.c:4427 (python3.14t+0x1903d5)
    #1 interp_create Modules/_interpretersmodule.c:863 (_interpreters.cpython-314t-x86_64-linux-gnu.so+0x5ae5)
"""

FRAMES = {
    "cpython-only": ("", False),
    "our-source-line": (f"    #0 ConcurrentGetNewReference {TREE}/native/mivra_core.cpp:8 (python3.14t+0x1)\n", True),
    "our-module-without-lines": ("    #0 <null> (_weave.cpython-314t-x86_64-linux-gnu.so+0x1234)\n", True),
    "test-helper-by-path": ("    #0 <null> /b/tests/helpers/_mivra_road.cpython-314t-x86_64-linux-gnu.so+0x10\n", True),
    "test-helper-source": (f"    #2 contend {TREE}/tests/helpers/_mivra_contention.cpp:40 (x.so+0x1)\n", True),
    "lookalike-name": ("    #0 f (lib_weaver.so+0x1)\n    #1 g (my_sorvane.so+0x2)\n", False),
}


def report(extra_frames: str) -> str:
    return (
        "==================\n"
        "WARNING: ThreadSanitizer: data race (pid=1)\n"
        "  Write of size 8 at 0x1 by thread T1:\n"
        f"{extra_frames}{CPYTHON_FRAMES}"
        "  Previous read of size 8 at 0x1 by thread T2:\n"
        f"{CPYTHON_FRAMES}"
        "SUMMARY: ThreadSanitizer: data race Objects/exceptions.c:4427 in _PyExc_InitTypes\n"
        "==================\n"
    )


@pytest.fixture(scope="module")
def judge() -> ModuleType:
    path = Path(__file__).parent / "check" / "tsan_reports.py"
    spec = importlib.util.spec_from_file_location("tsan_reports", path)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("frames, fails", FRAMES.values(), ids=FRAMES.keys())
def test_a_report_fails_the_run_exactly_when_a_frame_is_ours(
    judge: ModuleType, tmp_path: Path, capsys: pytest.CaptureFixture[str], frames: str, fails: bool
) -> None:
    # Two processes' logs; only the second one's report varies.
    (tmp_path / "tsan.1").write_text(report(""))
    (tmp_path / "tsan.2").write_text("unrelated output\n" + report(frames))
    assert judge.main(TREE, tmp_path) == (1 if fails else 0)
    out = capsys.readouterr().out
    assert f"2 reports, {int(fails)} with a frame of mivra's code" in out


def test_a_fatal_runtime_error_is_a_report(judge: ModuleType) -> None:
    log = "ThreadSanitizer: CHECK failed: tsan_rtl.cpp:1 ((x)) != (0)\n"
    assert judge.reports(log) == [log.strip()]
    unfinished = "WARNING: ThreadSanitizer: data race (pid=1)\n    #0 f (_weave.abi3.so+0x1)\n"
    assert judge.reports(unfinished) == [unfinished.rstrip("\n")]
