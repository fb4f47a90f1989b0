"""Load: many threads registering and ending at once, and re-imports under it.

The counts of ``_sorvane`` must come out exactly as a per-thread model of the
registrations predicts; a deadlock or crash ends the test through its
timeout or the child's exit status.
"""

from __future__ import annotations

import subprocess
import sys
import textwrap
import threading
from collections.abc import Iterator

import pytest
from support import UNDER_TSAN, cycles

from mivra import _sorvane

pytestmark = pytest.mark.stress

THREADS, CYCLES = (16, 1_000) if UNDER_TSAN else (64, 10_000)
SHORT_LIVED_CYCLES = 25


@pytest.fixture
def busy_switching() -> Iterator[None]:
    # Switch threads as often as the interpreter allows, so calls interleave.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-3)
    yield
    sys.setswitchinterval(interval)


@pytest.mark.timeout(240, method="thread")
def test_counts_match_registrations_under_load(busy_switching: None) -> None:
    _sorvane.reset()
    left: list[tuple[int, int]] = []
    wrong: list[str] = []
    workers = [
        threading.Thread(target=cycles, args=(seed, CYCLES, left, wrong)) for seed in range(THREADS)
    ]
    for thread in workers:
        thread.start()
    # Threads keep ending while the workers register: short-lived ones here,
    # and the workers themselves as each finishes.
    seed = THREADS
    while any(thread.is_alive() for thread in workers):
        short = threading.Thread(target=cycles, args=(seed, SHORT_LIVED_CYCLES, left, wrong))
        short.start()
        short.join()
        seed += 1
    for thread in workers:
        thread.join()

    assert wrong == []
    assert len(left) == seed
    assert seed > THREADS, "no thread ended while the workers ran"
    assert (_sorvane.get_destructor_called_1(), _sorvane.get_destructor_called_2()) == (
        sum(cell_1 for cell_1, _ in left),
        sum(cell_2 for _, cell_2 in left),
    )


REIMPORT = textwrap.dedent(
    """
    import ctypes, importlib, sys, threading, time

    import mivra.weave
    from mivra import _sorvane, _weave

    THREADS, ROUNDS = 16, 30
    latest = [_weave, _sorvane]
    rounds = [0]
    made = []
    stop = threading.Event()

    def reimport():
        while not stop.is_set():
            old = list(latest)
            for name in ("mivra._weave", "mivra._sorvane"):
                sys.modules.pop(name)
            fresh = [importlib.import_module("mivra._weave"),
                     importlib.import_module("mivra._sorvane")]
            assert all(new is not was for new, was in zip(fresh, old))
            # The bridge reaches _weave through mivra.weave: let it see the new one.
            importlib.reload(mivra.weave)
            latest[:] = fresh
            rounds[0] += 1

    def bridged(call):
        # importlib.reload takes mivra.weave out of sys.modules for a moment,
        # and the bridge's PyImport_Import looks it up there after importing
        # it: a call in that moment raises KeyError and registers nothing.
        # Reported, so nothing is lost; try again.
        while True:
            try:
                return call()
            except KeyError as error:
                if error.args != ("mivra.weave",):
                    raise

    def worker(cell):
        weave, sorvane = latest
        weave.register_native_destructor(cell, 0)
        bridged(sorvane.register_destructor_2)
        # Keep registering, through whichever module object is newest, until
        # the modules have been imported afresh many times over.
        count, deadline = 0, time.monotonic() + 60
        start = rounds[0]
        while rounds[0] < start + ROUNDS:
            assert time.monotonic() < deadline, "re-imports stalled"
            bridged(latest[1].register_destructor_1)
            count += 1
        weave, sorvane = latest
        # Made through module objects imported long ago, found through the new.
        assert weave.unregister_native_destructor(cell) is True
        assert bridged(sorvane.unregister_destructor_2) == 1
        made.append(count)

    sys.setswitchinterval(1e-6)
    _sorvane.reset()
    storage = [ctypes.c_void_p() for _ in range(THREADS)]
    reimporter = threading.Thread(target=reimport)
    reimporter.start()
    workers = [threading.Thread(target=worker, args=(ctypes.addressof(cell),))
               for cell in storage]
    for thread in workers:
        thread.start()
    for thread in workers:
        thread.join()
    stop.set()
    reimporter.join()
    sorvane = importlib.import_module("mivra._sorvane")
    counts = sorvane.get_destructor_called_1(), sorvane.get_destructor_called_2()
    print(len(made), rounds[0] >= ROUNDS, counts == (sum(made), 0), counts[1])
    """
)


@pytest.mark.timeout(120, method="thread")
def test_reimports_under_load_lose_no_registration() -> None:
    result = subprocess.run(
        [sys.executable, "-c", REIMPORT], capture_output=True, text=True, timeout=100
    )
    assert result.stderr == ""
    assert result.returncode == 0
    assert result.stdout == "16 True True 0\n"
