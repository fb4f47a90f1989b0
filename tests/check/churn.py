"""Thread churn for the leak check; leakcheck.py runs it under valgrind.

Every thread registers cells through ``_weave`` with libc's ``free`` as the
destructor, each cell holding a block of its own, and cells of ``_sorvane``
through the bridge; every third thread unregisters some of them again. The
cells outlive their threads and are freed after the join, so a block whose
destructor did not run is left with no pointer to it: valgrind reports it
as definitely lost, as it does a registry node that was never freed.
"""

from __future__ import annotations

import argparse
import ctypes
import sys
import threading

from mivra import _sorvane, _weave

libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.restype = None
libc.free.argtypes = [ctypes.c_void_p]
FREE = ctypes.cast(libc.free, ctypes.c_void_p).value

WEAVE_CELLS = 4
BLOCK_SIZE = 40
WAVE = 16


def new_cell() -> int:
    cell: int = libc.malloc(ctypes.sizeof(ctypes.c_void_p))
    ctypes.c_void_p.from_address(cell).value = libc.malloc(BLOCK_SIZE)
    return cell


def worker(index: int, cells: list[int], plant: bool) -> None:
    mine = [new_cell() for _ in range(WEAVE_CELLS)]
    cells.extend(mine)
    for cell in mine:
        _weave.register_native_destructor(cell, FREE)
    _sorvane.register_destructor_1()
    _sorvane.register_destructor_2()
    if index % 3 == 0:
        # No destructor will free this block now: it is ours again.
        assert _weave.unregister_native_destructor(mine[0]) is True
        libc.free(ctypes.c_void_p.from_address(mine[0]).value)
        assert _sorvane.unregister_destructor_2() == 1
    if plant and index == 0:
        # A registration whose destructor never runs: the check must see it.
        orphan = new_cell()
        cells.append(orphan)
        _weave.register_native_destructor(orphan, 0)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=2000)
    parser.add_argument("--plant-leak", action="store_true")
    options = parser.parse_args()

    threading.stack_size(256 * 1024)
    _sorvane.reset()
    cells: list[int] = []
    for start in range(0, options.threads, WAVE):
        wave = [
            threading.Thread(target=worker, args=(index, cells, options.plant_leak))
            for index in range(start, min(start + WAVE, options.threads))
        ]
        for thread in wave:
            thread.start()
        for thread in wave:
            thread.join()
        for cell in cells:
            libc.free(cell)
        cells.clear()

    unregistering = len(range(0, options.threads, 3))
    expected = (options.threads, options.threads - unregistering)
    counted = (_sorvane.get_destructor_called_1(), _sorvane.get_destructor_called_2())
    print(f"churn: {options.threads} threads, {WEAVE_CELLS} _weave cells and 2 bridge cells "
          f"each, {unregistering} of them unregistering; bridge destructor calls {counted}")
    if counted != expected:
        print(f"churn: expected bridge destructor calls {expected}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
