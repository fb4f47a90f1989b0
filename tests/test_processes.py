"""The registry across fork and across interpreters of one process."""

from __future__ import annotations

import subprocess
import sys
import textwrap
from collections.abc import Callable, Iterator

import pytest

from mivra import _sorvane

_interpreters = pytest.importorskip("_interpreters")
_testcapi = pytest.importorskip("_testcapi")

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


SUBINTERPRETER = textwrap.dedent(
    """
    import ctypes, threading
    import mivra.weave
    from mivra import _sorvane, _weave

    def work():
        cell = ctypes.c_void_p()
        _weave.register_native_destructor(ctypes.addressof(cell), 0)
        assert _weave.unregister_native_destructor(ctypes.addressof(cell)) is True
        _sorvane.register_destructor_1()
        _sorvane.register_destructor_2()
        assert _sorvane.unregister_destructor_2() == 1

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert _sorvane.get_destructor_called_1() == 4, _sorvane.get_destructor_called_1()
    assert _sorvane.get_destructor_called_2() == 0
    """
)


def run_in_legacy_interpreter(code: str) -> object:
    interpreter = _interpreters.create("legacy")
    try:
        assert _interpreters.get_config(interpreter).gil == "shared"
        return _interpreters.run_string(interpreter, code)
    finally:
        _interpreters.destroy(interpreter)


def run_in_classic_subinterpreter(code: str) -> object:
    # Py_NewInterpreter(): shares the main interpreter's lock.
    status = _testcapi.run_in_subinterp(code)
    return None if status == 0 else status


@pytest.fixture
def counts_from_zero() -> Iterator[None]:
    _sorvane.reset()
    yield
    _sorvane.reset()


@pytest.mark.parametrize(
    "run",
    [
        pytest.param(run_in_legacy_interpreter, id="interpreters-legacy-config"),
        pytest.param(run_in_classic_subinterpreter, id="Py_NewInterpreter"),
    ],
)
def test_shared_lock_subinterpreter_registers_and_runs_destructors(
    run: Callable[[str], object], counts_from_zero: None
) -> None:
    assert run(SUBINTERPRETER) is None
    # Same process, same statics: the main interpreter sees the calls too.
    assert (_sorvane.get_destructor_called_1(), _sorvane.get_destructor_called_2()) == (4, 0)


@pytest.mark.parametrize(
    ("module", "refused"),
    [
        pytest.param("mivra._weave", "mivra._weave", id="_weave"),
        pytest.param("mivra._sorvane", "mivra._sorvane", id="_sorvane"),
        pytest.param("mivra.weave", "mivra._weave", id="weave"),
    ],
)
def test_own_lock_interpreter_refuses_the_import(module: str, refused: str) -> None:
    interpreter = _interpreters.create()
    try:
        assert _interpreters.get_config(interpreter).gil == "own"
        failure = _interpreters.run_string(interpreter, f"import {module}")
    finally:
        _interpreters.destroy(interpreter)
    assert failure is not None
    assert failure.type.__name__ == "ImportError"
    assert failure.msg == f"module {refused} does not support loading in subinterpreters"
