"""The registry across fork and across interpreters of one process."""

from __future__ import annotations

import ctypes
import importlib
import subprocess
import sys
import textwrap
import threading
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from types import ModuleType

import pytest
from support import UNDER_TSAN

import mivra.weave
from mivra import _sorvane

_interpreters = pytest.importorskip("_interpreters")

FORK = textwrap.dedent(
    """
    import ctypes, os, sys, threading, warnings
    from mivra import _sorvane, _weave

    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
    cell = ctypes.c_void_p()

    def child():
        # The forking thread's registrations came along and can be removed.
        found = (_sorvane.unregister_destructor_2(),
                 _weave.unregister_native_destructor(ctypes.addressof(cell)))
        def work():
            _sorvane.register_destructor_1()
            _sorvane.register_destructor_2()
        threads = [threading.Thread(target=work) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        _sorvane.register_destructor_1()
        print("child", found, _sorvane.get_destructor_called_1(),
              _sorvane.get_destructor_called_2(), flush=True)

    def forker():
        _sorvane.register_destructor_1()
        _sorvane.register_destructor_1()
        _sorvane.register_destructor_2()
        _weave.register_native_destructor(ctypes.addressof(cell), 0)
        pid = os.fork()
        if pid == 0:
            try:
                child()
            finally:
                os._exit(0)
        _, status = os.waitpid(pid, 0)
        print("child status", status, flush=True)

    _sorvane.reset()
    thread = threading.Thread(target=forker)
    thread.start()
    thread.join()
    print("parent", _sorvane.get_destructor_called_1(), _sorvane.get_destructor_called_2())
    """
)


def test_child_forked_from_registering_thread_keeps_working() -> None:
    result = subprocess.run(
        [sys.executable, "-c", FORK], capture_output=True, text=True, timeout=60
    )
    assert result.stderr == ""
    assert result.returncode == 0
    # The child's threads count 8 each; its last registration is still pending
    # when it exits. The parent's thread ran its own three at its end.
    assert result.stdout.splitlines() == [
        "child (1, True) 8 8",
        "child status 0",
        "parent 2 1",
    ]


# Run inside each kind of interpreter: threads started there register a probe
# cell with the recording destructor through mivra.weave and through the
# registry road (_mivra_road, imported there), register through the bridge
# (_sorvane), and end before the interpreter goes.
IN_INTERPRETER = textwrap.dedent(
    """
    import sys, threading
    sys.path.insert(0, {helpers!r})
    import mivra.weave
    from mivra import _sorvane
    import _mivra_probe as probe
    import _mivra_road as road

    road.import_registry("c")

    def work(value):
        cell = probe.thread_cell_address()
        probe.set_cell(cell, value)
        mivra.weave.register_native_destructor(cell, probe.recorder_address())
        road.register("c", cell, probe.recorder_address())
        _sorvane.register_destructor_1()
        _sorvane.register_destructor_2()
        assert _sorvane.unregister_destructor_2() == 1

    threads = [threading.Thread(target=work, args=(value,)) for value in {values!r}]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    """
)

Runner = Callable[[str], None]


# CPython races on its static types when interpreters are created or
# destroyed at the same moment (python/cpython#127108: "Failed to import
# encodings module"), so only those two steps take turns; the imports,
# registrations and threads in between run in parallel.
lifecycle_lock = threading.Lock()


def run_in_low_level_interpreter(config: str) -> Runner:
    def run(code: str) -> None:
        with lifecycle_lock:
            interpreter = _interpreters.create(config)
        try:
            assert _interpreters.get_config(interpreter).gil == (
                "own" if config == "isolated" else "shared"
            )
            failure = _interpreters.exec(interpreter, code)
        finally:
            with lifecycle_lock:
                _interpreters.destroy(interpreter)
        assert failure is None, failure.formatted

    return run


def run_in_public_interpreter(code: str) -> None:
    interpreters = pytest.importorskip("concurrent.interpreters")
    interpreter = interpreters.create()
    try:
        assert _interpreters.get_config(interpreter.id).gil == "own"
        interpreter.exec(code)
    finally:
        interpreter.close()


def run_in_classic_subinterpreter(code: str) -> None:
    # Py_NewInterpreter(): shares the main interpreter's lock.
    testcapi = pytest.importorskip("_testcapi")
    assert testcapi.run_in_subinterp(code) == 0


RUNNERS = [
    pytest.param(run_in_low_level_interpreter("legacy"), id="interpreters-legacy-config"),
    pytest.param(run_in_classic_subinterpreter, id="Py_NewInterpreter"),
    pytest.param(run_in_low_level_interpreter("isolated"), id="interpreters-own-gil"),
    pytest.param(run_in_public_interpreter, id="concurrent.interpreters"),
]


@pytest.mark.parametrize("run", RUNNERS)
def test_subinterpreter_threads_register_and_run_destructors(
    run: Runner, helpers_dir: Path, probe: ModuleType, clean_counts: None
) -> None:
    values = [0x5100 + index for index in range(4)]
    run(IN_INTERPRETER.format(helpers=str(helpers_dir), values=values))
    # Same process, same statics: the main interpreter sees every call.
    assert sorted(probe.take_log()) == sorted(values * 2)
    assert (_sorvane.get_destructor_called_1(), _sorvane.get_destructor_called_2()) == (4, 0)


def test_interpreter_pool_runs_each_workers_destructors(clean_counts: None) -> None:
    futures = importlib.import_module("concurrent.futures")
    if not hasattr(futures, "InterpreterPoolExecutor"):
        pytest.skip("no InterpreterPoolExecutor before Python 3.14")
    workers, count = (2, 100) if UNDER_TSAN else (4, 400)
    pool = futures.InterpreterPoolExecutor(max_workers=workers)
    try:
        tasks = [pool.submit(_sorvane.register_destructor_1) for _ in range(count)]
        assert [task.result() for task in tasks] == [None] * count
        # Every registration waits for its worker thread to end.
        assert _sorvane.get_destructor_called_1() == 0
    finally:
        pool.shutdown(wait=True)
    assert _sorvane.get_destructor_called_1() == count


# One round: the bridge registers on the calling thread, whose destructors run
# only after this interpreter is gone, and on a thread of the interpreter's own.
ROUND = textwrap.dedent(
    """
    import threading
    from mivra import _sorvane
    _sorvane.register_destructor_1()
    thread = threading.Thread(target=_sorvane.register_destructor_2)
    thread.start()
    thread.join()
    """
)


@pytest.mark.stress
def test_parallel_isolated_interpreters_share_one_registry(clean_counts: None) -> None:
    threads, rounds = (2, 4) if UNDER_TSAN else (8, 50)
    run = run_in_low_level_interpreter("isolated")
    cell = ctypes.c_void_p()
    mivra.weave.register_native_destructor(ctypes.addressof(cell), 0)

    def worker() -> None:
        for _ in range(rounds):
            run(ROUND)

    with ThreadPoolExecutor(max_workers=threads) as pool:
        for task in [pool.submit(worker) for _ in range(threads)]:
            task.result()
    # A second key made by any of those imports would hide this registration.
    assert mivra.weave.unregister_native_destructor(ctypes.addressof(cell)) is True
    expected = threads * rounds
    assert (_sorvane.get_destructor_called_1(), _sorvane.get_destructor_called_2()) == (
        expected,
        expected,
    )
