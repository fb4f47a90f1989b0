"""Loops one call path under callgrind for bench/run.py: MODE COUNT."""

from __future__ import annotations

import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any


def main() -> None:
    modules, mode, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    sys.path.insert(0, modules)
    import _bench_floor
    import _bench_noop

    import mivra.weave
    from mivra import _sorvane
    from py_bench import STABLE_ABI_BUILDS, load_weave

    cell: int = _bench_noop.cell_addresses()[0]
    destructor: int = _bench_noop.destructor_address()
    pairs: dict[str, tuple[Callable[..., Any], Callable[..., Any], bool]] = {
        "noop": (_bench_noop.noop, _bench_noop.noop, True),
        "weave": (mivra.weave.register_native_destructor,
                  mivra.weave.unregister_native_destructor, True),
        "floor": (_bench_floor.register_steps, _bench_floor.unregister_steps, False),
        "bridge": (_sorvane.register_destructor_1, _sorvane.unregister_destructor_1, False),
    }
    if mode in STABLE_ABI_BUILDS:
        weave = load_weave(Path(modules) / mode)
        pairs[mode] = (weave.register_native_destructor, weave.unregister_native_destructor, True)
    first, second, with_addresses = pairs[mode]
    if with_addresses:
        for _ in range(count):
            first(cell, destructor)
            second(cell)
    else:
        for _ in range(count):
            first()
            second()


if __name__ == "__main__":
    main()
