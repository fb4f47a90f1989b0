"""Python-side benchmarks, run by pyperf (bench/run.py starts this script).

Pairs: one registration and its unregistration per loop, against floors.
Threads: a Python thread that makes N clean-up registrations and ends, the
registry's native destructors against threading.local-held objects whose
__del__ runs when the thread's local data goes away.
"""

from __future__ import annotations

import argparse
import sys
import threading
import time
from collections.abc import Callable
from typing import Any

import pyperf

DESTRUCTOR_COUNTS = (0, 1, 16, 256, 1000)


class Guard:
    """The pure-Python clean-up: its __del__ is the destructor."""

    __slots__ = ("cell",)

    def __init__(self, cell: int) -> None:
        self.cell = cell

    def __del__(self) -> None:
        pass


def pair_loop(first: Callable[[int, int], Any], second: Callable[[int], Any],
              cell: int, destructor: int) -> Callable[[int], float]:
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


def call_loop(first: Callable[[], Any], second: Callable[[], Any]) -> Callable[[int], float]:
    def run(loops: int) -> float:
        f, s = first, second
        counter = time.perf_counter
        start = counter()
        for _ in range(loops):
            f()
            s()
        return counter() - start

    return run


def thread_loop(body: Callable[[int], None], destructors: int) -> Callable[[int], float]:
    def run(loops: int) -> float:
        counter = time.perf_counter
        start = counter()
        for _ in range(loops):
            thread = threading.Thread(target=body, args=(destructors,))
            thread.start()
            thread.join()
        return counter() - start

    return run


def add_module_path(cmd: list[str], args: argparse.Namespace) -> None:
    cmd.extend(("--modules", args.modules))


def main() -> None:
    runner = pyperf.Runner(add_cmdline_args=add_module_path)
    runner.argparser.add_argument("--modules", required=True,
                                  help="directory holding _bench_noop and _bench_floor")
    args = runner.parse_args()
    sys.path.insert(0, args.modules)

    import _bench_floor
    import _bench_noop

    import mivra.weave
    from mivra import _sorvane

    register = mivra.weave.register_native_destructor
    unregister = mivra.weave.unregister_native_destructor
    noop = _bench_noop.noop
    cells: list[int] = _bench_noop.cell_addresses()
    destructor: int = _bench_noop.destructor_address()
    cell = cells[0]

    runner.bench_time_func("pair/weave", pair_loop(register, unregister, cell, destructor))
    runner.bench_time_func("pair/noop", pair_loop(noop, noop, cell, destructor))
    runner.bench_time_func("bridge/sorvane", call_loop(_sorvane.register_destructor_1,
                                                       _sorvane.unregister_destructor_1))
    runner.bench_time_func("bridge/floor", call_loop(_bench_floor.register_steps,
                                                     _bench_floor.unregister_steps))

    local = threading.local()

    def weave_body(destructors: int) -> None:
        for address in cells[:destructors]:
            register(address, destructor)

    def local_body(destructors: int) -> None:
        guards: list[Guard] = []
        local.guards = guards
        for address in cells[:destructors]:
            guards.append(Guard(address))

    def empty_body(destructors: int) -> None:
        pass

    runner.bench_time_func("thread/none/0", thread_loop(empty_body, 0))
    for destructors in DESTRUCTOR_COUNTS:
        runner.bench_time_func(f"thread/weave/{destructors}", thread_loop(weave_body, destructors))
        runner.bench_time_func(f"thread/threading_local/{destructors}",
                               thread_loop(local_body, destructors))


if __name__ == "__main__":
    main()
