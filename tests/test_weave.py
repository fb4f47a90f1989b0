"""The registry's Python face: mivra._weave and the package module mivra.weave.

Destructors are the probe's recorder, so a test sees exactly which values
thread exit handed over, and in which order. Registrations are made on
threads that end inside the test; the pytest main thread never ends, so
nothing is left registered there.
"""

import json
import sys
import textwrap
import threading
from collections.abc import Callable
from types import ModuleType
from typing import Any

import pytest
from support import REFUSALS, UNREGISTER, Arg, Refusal, assert_refused, refusal_params

import mivra.weave
from mivra import _weave

register = _weave.register_native_destructor
unregister = _weave.unregister_native_destructor

RunInThread = Callable[..., Any]


# --- module surface ---------------------------------------------------------


def test_module_namespace() -> None:
    public = {name for name in vars(_weave) if not name.startswith("__")}
    assert public == {"register_native_destructor", "unregister_native_destructor"}
    assert _weave.__name__ == "mivra._weave"
    assert _weave.__doc__ == "The native part of weave for managing thread based functionality."


@pytest.mark.parametrize(
    "name, doc",
    [
        (
            "register_native_destructor",
            "Register a native C ABI destructor for native thread local storage.",
        ),
        (
            "unregister_native_destructor",
            "Unregister any destructors for the storage pointed to by the argument, "
            "returning true if any were removed.",
        ),
    ],
    ids=["register", "unregister"],
)
def test_function_docstrings(name: str, doc: str) -> None:
    function = getattr(_weave, name)
    assert function.__name__ == name
    assert function.__doc__ == doc


def test_package_module_reexports_the_native_functions() -> None:
    assert mivra.weave.__all__ == ["register_native_destructor", "unregister_native_destructor"]
    assert mivra.weave.register_native_destructor is _weave.register_native_destructor
    assert mivra.weave.unregister_native_destructor is _weave.unregister_native_destructor


# --- argument errors --------------------------------------------------------


@pytest.mark.parametrize("case", refusal_params(REFUSALS))
def test_argument_errors_register_nothing(
    probe: ModuleType, run_in_thread: RunInThread, case: Refusal
) -> None:
    addresses = {Arg.CELL: probe.cell_address(0), Arg.DESTRUCTOR: probe.recorder_address()}

    def attempt() -> tuple[bool, bool]:
        # Something to remove, so a failed unregistration that removed
        # anything shows below.
        if case.function == UNREGISTER:
            register(addresses[Arg.CELL], addresses[Arg.DESTRUCTOR])
        assert_refused(case, addresses)
        if case.function == UNREGISTER:
            assert unregister(addresses[Arg.CELL]) is True
        return unregister(addresses[Arg.CELL]), unregister(0)

    assert run_in_thread(attempt) == (False, False)


def test_arguments_keep_their_reference_counts(probe: ModuleType) -> None:
    cell = probe.cell_address(0)
    recorder = probe.recorder_address()
    bad = "not an address"
    before = [sys.getrefcount(value) for value in (cell, recorder, bad)]
    for _ in range(100):
        register(cell, recorder)
        assert unregister(cell) is True
        with pytest.raises(TypeError):
            register(cell, bad)
        with pytest.raises(TypeError):
            unregister(bad)
    assert [sys.getrefcount(value) for value in (cell, recorder, bad)] == before


# --- registrations and their run at thread exit ------------------------------


def test_zero_addresses_are_registrations_that_never_run(
    probe: ModuleType, run_in_thread: RunInThread
) -> None:
    cell, other, recorder = probe.cell_address(0), probe.cell_address(1), probe.recorder_address()

    def body() -> None:
        assert register(0, 0) is None
        assert unregister(0) is True
        assert unregister(0) is False
        register(cell, 0)
        assert unregister(cell) is True
        # Left for the exit run, which must skip both null entries.
        register(0, recorder)
        register(cell, 0)
        register(other, recorder)
        probe.set_cell(cell, 5)
        probe.set_cell(other, 7)

    run_in_thread(body)
    assert probe.take_log() == [7]


# Cells 0-2 hold 100, 101, 102 from after the registrations until exit; None
# stands for the null cell address. Each unregistration comes with its result.
LIST_CASES = [
    ("oldest-first", [0, 1, 2], [], [100, 101, 102]),
    ("order-of-registration-not-address", [2, 0, 1], [], [102, 100, 101]),
    ("same-cell-twice-runs-twice", [0, 0], [], [100, 100]),
    ("remove-newest", [0, 1, 2], [(2, True)], [100, 101]),
    ("remove-oldest", [0, 1, 2], [(0, True)], [101, 102]),
    ("remove-middle", [0, 1, 2], [(1, True)], [100, 102]),
    ("remove-every-match", [0, 1, 0, 2, 0], [(0, True)], [101, 102]),
    ("remove-run-at-head", [0, 1, 1], [(1, True)], [100]),
    ("remove-both-of-a-pair", [0, 0], [(0, True), (0, False)], []),
    ("remove-unknown-cell", [0, 1], [(2, False)], [100, 101]),
    ("remove-from-empty-list", [], [(0, False)], []),
    ("remove-null-cell-only", [None, 0, None], [(None, True)], [100]),
    ("remove-then-register-again", [0, 1], [(0, True), (0, None)], [101, 100]),
]


@pytest.mark.parametrize(
    "registrations, unregistrations, expected",
    [case[1:] for case in LIST_CASES],
    ids=[case[0] for case in LIST_CASES],
)
def test_exit_runs_what_is_left_oldest_first(
    probe: ModuleType,
    run_in_thread: RunInThread,
    registrations: list[int | None],
    unregistrations: list[tuple[int | None, bool | None]],
    expected: list[int],
) -> None:
    recorder = probe.recorder_address()

    def address(index: int | None) -> int:
        return 0 if index is None else probe.cell_address(index)

    def body() -> None:
        for index in registrations:
            register(address(index), recorder)
        for index in range(3):
            probe.set_cell(probe.cell_address(index), 100 + index)
        for index, result in unregistrations:
            if result is None:  # register again instead
                register(address(index), recorder)
            else:
                assert unregister(address(index)) is result

    run_in_thread(body)
    assert probe.take_log() == expected


@pytest.mark.parametrize(
    "writes, expected",
    [([], 0), ([5], 5), ([5, 9], 9), ([5, 0], 0)],
    ids=["never-set-null", "set-once", "set-twice-last-wins", "set-back-to-null"],
)
def test_destructor_gets_the_content_at_exit(
    probe: ModuleType, run_in_thread: RunInThread, writes: list[int], expected: int
) -> None:
    cell = probe.cell_address(0)

    def body() -> None:
        register(cell, probe.recorder_address())
        for value in writes:
            probe.set_cell(cell, value)

    run_in_thread(body)
    assert probe.take_log() == [expected]


def test_nothing_runs_before_exit_and_other_threads_cannot_unregister(
    probe: ModuleType, run_in_thread: RunInThread
) -> None:
    cell = probe.cell_address(0)
    registered = threading.Event()
    release = threading.Event()

    def owner() -> None:
        register(cell, probe.recorder_address())
        probe.set_cell(cell, 42)
        registered.set()
        release.wait()

    thread = threading.Thread(target=owner)
    thread.start()
    try:
        assert registered.wait(30)
        assert run_in_thread(unregister, cell) is False
        assert unregister(cell) is False
        assert probe.take_log() == []
    finally:
        release.set()
        thread.join()
    assert probe.take_log() == [42]


def test_concurrent_threads_run_only_their_own(probe: ModuleType) -> None:
    count = 8
    all_registered = threading.Barrier(count)

    def body(value: int) -> None:
        cell = probe.thread_cell_address()
        register(cell, probe.recorder_address())
        probe.set_cell(cell, value)
        all_registered.wait(30)
        # Everyone has registered the same-named cell of their own thread;
        # removing it here must not reach the others.
        if value % 2:
            assert unregister(cell) is True

    threads = [threading.Thread(target=body, args=(value,)) for value in range(1, count + 1)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(probe.take_log()) == [2, 4, 6, 8]


# --- re-import ----------------------------------------------------------------

REIMPORT_SCRIPT = textwrap.dedent(
    """
    import importlib, json, sys, threading
    import _mivra_probe as probe
    import mivra._weave as first

    recorder = probe.recorder_address()
    main_cell, early_cell, early_removed, late_cell = map(probe.cell_address, range(4))
    first.register_native_destructor(main_cell, recorder)

    registered = threading.Event()
    reimported = threading.Event()
    early_result = []

    def early():
        first.register_native_destructor(early_cell, recorder)
        first.register_native_destructor(early_removed, recorder)
        probe.set_cell(early_cell, 11)
        registered.set()
        reimported.wait()
        early_result.append(latest.unregister_native_destructor(early_removed))

    early_thread = threading.Thread(target=early)
    early_thread.start()
    registered.wait()

    fresh = 0
    latest = first
    latest.seen = True
    for _ in range(ROUNDS):
        del sys.modules["mivra._weave"]
        module = importlib.import_module("mivra._weave")
        fresh += module is not latest and not hasattr(module, "seen")
        module.seen = True
        latest = module

    result = {"fresh": fresh}
    result["main"] = [latest.unregister_native_destructor(main_cell),
                      latest.unregister_native_destructor(main_cell)]

    def late():
        latest.register_native_destructor(late_cell, recorder)
        probe.set_cell(late_cell, 22)

    late_thread = threading.Thread(target=late)
    late_thread.start()
    late_thread.join()
    result["late_log"] = probe.take_log()

    reimported.set()
    early_thread.join()
    result["early"] = early_result
    result["early_log"] = probe.take_log()
    print(json.dumps(result))
    """
)


def test_reimports_keep_earlier_registrations_reachable(
    run_python: Callable[[str], Any],
) -> None:
    # More rounds than a process has keys, so a key made per import would
    # run out long before the end.
    rounds = 2000
    completed = run_python(REIMPORT_SCRIPT.replace("ROUNDS", str(rounds)))
    assert (completed.returncode, completed.stderr) == (0, "")
    assert json.loads(completed.stdout) == {
        "fresh": rounds,
        "main": [True, False],
        "late_log": [22],
        "early": [True],
        "early_log": [11],
    }
