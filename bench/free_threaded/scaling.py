"""Per-thread cost of mivra's calls on 1 to 16 threads at once, run in a
free-threaded interpreter by the free_threaded_scaling question:

    python scaling.py MODULES OUT.json ROUNDS

Every thread runs the same number of loops, all starting together; a case's
cost on N threads is the mean of each thread's time per loop. The Python
pair runs twice: with one destructor int, made by the starting thread, that
every thread passes (one object, so its reference count is shared between
the threads), and with an equal int of each thread's own.
"""

from __future__ import annotations

import ctypes
import json
import statistics
import sys
import threading
import time
from collections.abc import Callable

THREADS = (1, 2, 4, 8, 16)
SECONDS = 0.1  # a thread's time per run
# Some address: nothing calls the destructor, every pair removes its cell.
DESTRUCTOR = 0x7F00_1234_5678

Body = Callable[[int], None]


def python_pair(own_destructor: bool) -> Body:
    import mivra.weave

    # Made at run time on this thread: a literal would be a code constant,
    # which the free-threaded build makes immortal, with no count to share.
    shared = int(str(DESTRUCTOR))

    def body(loops: int) -> None:
        cell = ctypes.c_void_p()
        address = ctypes.addressof(cell)
        # int(str()) makes a new object, owned by this thread.
        destructor = int(str(shared)) if own_destructor else shared
        register = mivra.weave.register_native_destructor
        unregister = mivra.weave.unregister_native_destructor
        for _ in range(loops):
            register(address, destructor)
            unregister(address)

    return body


def cases() -> dict[str, Body]:
    import _bench_threads

    return {
        "python pair, shared destructor int": python_pair(own_destructor=False),
        "python pair, own destructor int": python_pair(own_destructor=True),
        "road pair": _bench_threads.road,
        "floor: thread_local head, inlined": _bench_threads.head,
        "floor: thread_local head, through two calls": _bench_threads.head_calls,
        "per_thread<T>::get()": _bench_threads.per_thread_get,
    }


def run(body: Body, threads: int, loops: int) -> float:
    """Mean seconds per loop of each of `threads` threads started together."""
    start = threading.Barrier(threads)
    times: list[float] = []

    def worker() -> None:
        start.wait()
        began = time.perf_counter()
        body(loops)
        times.append(time.perf_counter() - began)

    workers = [threading.Thread(target=worker) for _ in range(threads)]
    for thread in workers:
        thread.start()
    for thread in workers:
        thread.join()
    return statistics.fmean(times) / loops


def calibrate(body: Body) -> int:
    loops = 1000
    while (elapsed := run(body, 1, loops) * loops) < SECONDS:
        loops = max(loops * 2, int(loops * SECONDS / max(elapsed, 1e-9) * 1.1))
    return loops


def main() -> None:
    modules, out, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    sys.path.insert(0, modules)
    assert not sys._is_gil_enabled(), "the GIL is on: not a free-threaded run"
    results: dict[str, dict[str, list[float]]] = {}
    for name, body in cases().items():
        loops = calibrate(body)
        per_count: dict[str, list[float]] = {str(n): [] for n in THREADS}
        # Thread counts in rotated order, so drift in load hits them alike.
        for r in range(rounds):
            shift = r % len(THREADS)
            for threads in THREADS[shift:] + THREADS[:shift]:
                per_count[str(threads)].append(run(body, threads, loops))
        results[name] = per_count
    with open(out, "w") as stream:
        json.dump({"threads": THREADS, "cases": results}, stream)


if __name__ == "__main__":
    main()
