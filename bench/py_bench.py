"""Python-side benchmarks, started by bench/run.py: MODULES_DIR ROUNDS OUTPUT.

Cases that are compared are timed in rounds, each round timing every case
once in a rotated order, so that a change in the machine's load shows in all
of them alike and the per-round ratios stay sound. Every figure written is a
list of seconds per loop, one per round.

Pairs: one registration and its unregistration per loop, against floors.
Road: the same pair looped in native code, through the road's
wvls_registry_t, by the exports' names, and through the bridge.
Threads: a Python thread that makes N clean-up registrations and ends, the
registry's native destructors against threading.local-held objects whose
__del__ runs when the thread's local data goes away.
"""

from __future__ import annotations

import importlib.util
import json
import sys
import threading
import time
from collections.abc import Callable
from pathlib import Path
from types import ModuleType
from typing import Any

THREAD_COUNTS = (0, 16, 256, 1000, 4000)
PAIR_SECONDS = 0.02
THREAD_SECONDS = 0.05

Case = Callable[[int], float]


class Guard:
    """The pure-Python clean-up: its __del__ is the destructor."""

    __slots__ = ("cell",)

    def __init__(self, cell: int) -> None:
        self.cell = cell

    def __del__(self) -> None:
        pass


def pair_loop(first: Callable[[int, int], Any], second: Callable[[int], Any],
              cell: int, destructor: int) -> Case:
    # Plain calls with locals, as user code makes them: a star-call would
    # hand a METH_VARARGS function its tuple ready-made.
    def run(loops: int) -> float:
        f, s, c, d = first, second, cell, destructor
        counter = time.perf_counter
        start = counter()
        for _ in range(loops):
            f(c, d)
            s(c)
        return counter() - start

    return run


def call_loop(first: Callable[[], Any], second: Callable[[], Any]) -> Case:
    def run(loops: int) -> float:
        f, s = first, second
        counter = time.perf_counter
        start = counter()
        for _ in range(loops):
            f()
            s()
        return counter() - start

    return run


def native_loop(loop: Callable[[int], Any]) -> Case:
    """A case whose loop runs in native code: one call of loop(loops)."""
    def run(loops: int) -> float:
        counter = time.perf_counter
        start = counter()
        loop(loops)
        return counter() - start

    return run


def thread_loop(body: Callable[[int], None], destructors: int) -> Case:
    def run(loops: int) -> float:
        counter = time.perf_counter
        start = counter()
        for _ in range(loops):
            thread = threading.Thread(target=body, args=(destructors,))
            thread.start()
            thread.join()
        return counter() - start

    return run


def calibrate(case: Case, seconds: float) -> int:
    loops = 1
    while True:
        elapsed = case(loops)
        if elapsed >= seconds:
            return loops
        loops = max(loops * 2, int(loops * seconds / max(elapsed, 1e-9) * 1.1))


def interleaved(cases: dict[str, Case], rounds: int, seconds: float) -> dict[str, list[float]]:
    loops = {name: calibrate(case, seconds) for name, case in cases.items()}
    names = list(cases)
    results: dict[str, list[float]] = {name: [] for name in names}
    for r in range(rounds + 1):
        shift = r % len(names)
        for name in names[shift:] + names[:shift]:
            per_loop = cases[name](loops[name]) / loops[name]
            if r > 0:  # the first round warms up
                results[name].append(per_loop)
    return results


def load_weave(directory: Path) -> ModuleType:
    """The _weave module built into directory, loaded by path beside the
    installed one: a copy keeps its own statics and its own key."""
    (path,) = directory.glob("_weave.*so")
    found = importlib.util.spec_from_file_location("mivra._weave", path)
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


STABLE_ABI_BUILDS = ("abi3", "specific")


def stable_abi_pairs(modules: Path, cell: int, destructor: int,
                     rounds: int) -> dict[str, list[float]]:
    """The pair through _weave built on the stable ABI and for this
    interpreter only, from the same sources, timed in the same rounds."""
    cases: dict[str, Case] = {}
    for build in STABLE_ABI_BUILDS:
        weave = load_weave(modules / build)
        cases[f"sabi/{build}"] = pair_loop(weave.register_native_destructor,
                                           weave.unregister_native_destructor, cell, destructor)
    return interleaved(cases, rounds, PAIR_SECONDS)


def main() -> None:
    modules, rounds, output = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    sys.path.insert(0, modules)
    import _bench_floor
    import _bench_noop

    import mivra.weave
    from mivra import _sorvane

    register = mivra.weave.register_native_destructor
    unregister = mivra.weave.unregister_native_destructor
    cells: list[int] = _bench_noop.cell_addresses()
    destructor: int = _bench_noop.destructor_address()
    cell = cells[0]

    pairs = interleaved({
        "pair/noop": pair_loop(_bench_noop.noop, _bench_noop.noop, cell, destructor),
        "pair/parse": pair_loop(_bench_noop.parse_register, _bench_noop.parse_unregister,
                                cell, destructor),
        "pair/weave": pair_loop(register, unregister, cell, destructor),
        "bridge/floor": call_loop(_bench_floor.register_steps, _bench_floor.unregister_steps),
        "bridge/sorvane": call_loop(_sorvane.register_destructor_1,
                                    _sorvane.unregister_destructor_1),
    }, rounds, PAIR_SECONDS)

    # The road against the exports it finds and against the bridge.
    import _bench_road
    road = interleaved({
        "road/direct": native_loop(_bench_road.direct),
        "road/registry": native_loop(_bench_road.road),
        "road/bridge": native_loop(_bench_road.bridge),
    }, rounds, PAIR_SECONDS)

    local = threading.local()

    def weave_body(destructors: int) -> None:
        for i in range(destructors):
            register(cells[i % len(cells)], destructor)

    def local_body(destructors: int) -> None:
        guards: list[Guard] = []
        local.guards = guards
        for i in range(destructors):
            guards.append(Guard(cells[i % len(cells)]))

    def empty_body(destructors: int) -> None:
        pass

    thread_cases: dict[str, Case] = {"thread/none/0": thread_loop(empty_body, 0)}
    for destructors in THREAD_COUNTS:
        thread_cases[f"thread/weave/{destructors}"] = thread_loop(weave_body, destructors)
        thread_cases[f"thread/threading_local/{destructors}"] = thread_loop(local_body,
                                                                            destructors)
    threads = interleaved(thread_cases, rounds, THREAD_SECONDS)
    sabi = stable_abi_pairs(Path(modules), cell, destructor, rounds)

    with open(output, "w") as out:
        json.dump({"rounds": rounds, "thread_counts": THREAD_COUNTS, **pairs, **road, **threads,
                   **sabi}, out)


if __name__ == "__main__":
    main()
