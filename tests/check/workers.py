"""Worker threads for the leak check; leakcheck.py runs it under valgrind.

Rounds of worker_scratch.run(): std::threads that never attach to Python,
each working in its own mivra::per_thread arena. An arena, or the table or
box that holds it, that is not freed at its thread's exit is left with no
pointer to it once the thread is gone: valgrind reports it as definitely lost.
"""

from __future__ import annotations

import argparse
import ctypes
import sys

import worker_scratch

from mivra import _weave


def plant_leak() -> None:
    # A registration whose destructor never runs, on a thread that ends
    # before the process does: its block is lost, and the check must say so.
    import threading

    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]

    def orphan() -> None:
        cell = libc.malloc(ctypes.sizeof(ctypes.c_void_p))
        ctypes.c_void_p.from_address(cell).value = libc.malloc(40)
        _weave.register_native_destructor(cell, 0)

    thread = threading.Thread(target=orphan)
    thread.start()
    thread.join()


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=1000)
    parser.add_argument("--per-round", type=int, default=50)
    parser.add_argument("--plant-leak", action="store_true")
    options = parser.parse_args()

    if options.plant_leak:
        plant_leak()
    tasks = 4 * options.per_round
    for _ in range(0, options.threads, options.per_round):
        if worker_scratch.run(options.per_round, tasks) != tasks * (tasks - 1) // 2:
            print("workers: wrong task results", file=sys.stderr)
            return 1
        if worker_scratch.live_arenas() != 0:
            print(f"workers: {worker_scratch.live_arenas()} arenas live after the join",
                  file=sys.stderr)
            return 1
    print(f"workers: {options.threads} worker threads in rounds of {options.per_round}, "
          "no arena live after any join")
    return 0


if __name__ == "__main__":
    sys.exit(main())
