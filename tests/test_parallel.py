"""Sixteen threads at once on every road into the registry, on _sorvane's
counters and on mivra::per_thread. A free-threaded build runs them in
parallel, where the interpreter lock used to take them in turns.

Each ends with exact counts: a destructor ran exactly once for every
registration still in place when its thread ended, and never for one that
was removed.
"""

import ctypes
import functools
import sys
import threading
import time
from collections.abc import Callable
from pathlib import Path
from types import ModuleType
from typing import Any, TypeVar

import pytest

import _mivra_per_thread
import _mivra_road
import mivra.weave
from mivra import _sorvane

from support import FREE_THREADED, UNDER_TSAN, cycles

T = TypeVar("T")

THREADS = 16
CYCLES = 500 if UNDER_TSAN else 2_000


def run_together(body: Callable[[int], T], count: int = THREADS) -> list[T]:
    """Runs body(index) on count fresh threads released at the same moment,
    and returns their results in index order once every thread has ended
    (its thread-exit destructors run). The first error raised is raised here."""
    barrier = threading.Barrier(count)
    results: list[Any] = [None] * count
    errors: list[BaseException] = []

    def target(index: int) -> None:
        try:
            barrier.wait()
            results[index] = body(index)
        except BaseException as error:
            errors.append(error)
            barrier.abort()

    threads = [threading.Thread(target=target, args=(index,)) for index in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    return results


@pytest.mark.skipif(not FREE_THREADED, reason="this interpreter has the global lock")
def test_importing_every_module_leaves_the_gil_disabled(
    run_python: Callable[[str], Any], helpers_dir: Path
) -> None:
    helpers = sorted({path.name.split(".")[0] for path in helpers_dir.glob("_mivra_*.so")})
    assert "_mivra_contention" in helpers
    modules = ["mivra", "mivra.weave", "mivra._weave", "mivra._sorvane", *helpers]
    result = run_python(
        f"import importlib, sys\nfor name in {modules!r}: importlib.import_module(name)\n"
        "print(sys._is_gil_enabled())"
    )
    # Free-threaded 3.13 cannot try a reference, so mivra asks for the GIL there.
    gil_wanted = sys.version_info < (3, 14)
    assert (result.returncode, result.stdout) == (0, f"{gil_wanted}\n")
    if not gil_wanted:
        assert result.stderr == ""


# --- the registry, by every road ---------------------------------------------

Road = tuple[Callable[[int, int], object], Callable[[int], bool]]


def through_mivra_weave() -> Road:
    return mivra.weave.register_native_destructor, mivra.weave.unregister_native_destructor


def through_the_road(language: str) -> Road:
    _mivra_road.import_registry(language)
    return (functools.partial(_mivra_road.register, language),
            functools.partial(_mivra_road.unregister, language))


ROADS: dict[str, Callable[[], Road]] = {
    "mivra.weave": through_mivra_weave,
    "road-c": lambda: through_the_road("c"),
    "road-c++": lambda: through_the_road("c++"),
    "road-hpp": lambda: through_the_road("hpp"),
}
CELLS = 4
LEFT_FOR_EXIT = (2, 3)


def content(thread: int, cell: int) -> int:
    return (thread + 1) << 8 | cell


@pytest.mark.parametrize("make_road", ROADS.values(), ids=ROADS.keys())
def test_registrations_on_every_thread_at_once(
    make_road: Callable[[], Road], probe: ModuleType
) -> None:
    register, unregister = make_road()
    recorder = probe.recorder_address()
    # Owned here, so each thread's cells outlive its exit run.
    cells = [[ctypes.c_void_p(content(thread, cell)) for cell in range(CELLS)]
             for thread in range(THREADS)]

    def body(thread: int) -> list[bool] | None:
        addresses = [ctypes.addressof(cell) for cell in cells[thread]]
        for _ in range(CYCLES):
            for address in addresses:
                register(address, recorder)
            removed = [unregister(address) for address in addresses] + [unregister(addresses[0])]
            if removed != [True] * CELLS + [False]:
                return removed
        for cell in LEFT_FOR_EXIT:
            register(addresses[cell], recorder)
        return None

    assert run_together(body) == [None] * THREADS
    log = probe.take_log()
    assert sorted(log) == sorted(content(thread, cell)
                                 for thread in range(THREADS) for cell in LEFT_FOR_EXIT)
    for thread in range(THREADS):
        # Oldest registration first, on each thread.
        assert [value for value in log if value >> 8 == thread + 1] == [
            content(thread, cell) for cell in LEFT_FOR_EXIT]


def test_bridge_on_every_thread_at_once(clean_counts: None) -> None:
    left: list[tuple[int, int]] = []
    wrong: list[str] = []
    run_together(lambda seed: cycles(seed, CYCLES, left, wrong))

    assert wrong == []
    assert len(left) == THREADS
    assert (_sorvane.get_destructor_called_1(), _sorvane.get_destructor_called_2()) == (
        sum(cell_1 for cell_1, _ in left),
        sum(cell_2 for _, cell_2 in left),
    )


def test_counts_read_while_threads_end(clean_counts: None) -> None:
    # Half the threads register and end; the other half read the counts as
    # the destructors add to them, until they reach the totals.
    enders = THREADS // 2
    totals = (sum(range(1, enders + 1)), sum(thread % 3 for thread in range(enders)))

    def end_registered(thread: int) -> None:
        for _ in range(thread + 1):
            _sorvane.register_destructor_1()
        for _ in range(thread % 3):
            _sorvane.register_destructor_2()

    def read_until_totals() -> list[tuple[int, int]]:
        seen: list[tuple[int, int]] = []
        deadline = time.monotonic() + 60
        while True:
            seen.append((_sorvane.get_destructor_called_1(), _sorvane.get_destructor_called_2()))
            if seen[-1][0] >= totals[0] and seen[-1][1] >= totals[1]:
                return seen
            assert time.monotonic() < deadline, f"counts stalled at {seen[-1]}"

    def body(thread: int) -> list[tuple[int, int]]:
        if thread < enders:
            end_registered(thread)
            return []
        return read_until_totals()

    for seen in run_together(body)[enders:]:
        assert seen[-1] == totals
        # Never less than read before.
        assert all(earlier[0] <= later[0] and earlier[1] <= later[1]
                   for earlier, later in zip(seen, seen[1:]))


# --- mivra::per_thread ---------------------------------------------------------

ROUNDS = 20_000


def values_made(rounds: int) -> int:
    """What cycles(rounds) makes on a fresh thread: one value of each object,
    and one more after every reset that another round follows (every third
    round for the first object, every fifth for the second)."""
    return sum(1 + sum(1 for round in range(rounds - 1) if round % every == every - 1)
               for every in (3, 5))


def test_per_thread_values_on_every_thread_at_once() -> None:
    made, deleted, mixed_up = _mivra_per_thread.counts()

    per_thread_made = run_together(lambda _: _mivra_per_thread.cycles(ROUNDS))

    assert per_thread_made == [values_made(ROUNDS)] * THREADS
    total = THREADS * values_made(ROUNDS)
    assert _mivra_per_thread.counts() == (made + total, deleted + total, mixed_up)
