"""Python: clean-up at thread exit, mivra.weave against threading.local and __del__."""

from __future__ import annotations

import functools
import threading
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path

from common import (Answer, Case, Json, Plot, Stat, keyed, mechanism_plot, ns, py_stat,
                    python_rounds, ratio, robust, section, text, thread_loop)

NAME = "python_thread_exit"
THREAD_COUNTS = (0, 16, 256, 1000, 4000)
COUNTS = [n for n in THREAD_COUNTS if n > 0]
MECHANISMS = ("weave", "threading_local")
run = functools.partial(python_rounds, question=NAME, seconds=0.05)


class Guard:
    """The pure-Python clean-up: its __del__ is the destructor."""

    __slots__ = ("cell",)

    def __init__(self, cell: int) -> None:
        self.cell = cell

    def __del__(self) -> None:
        pass


def cases(modules: Path) -> dict[str, Case]:
    import _bench_noop

    import mivra.weave

    register = mivra.weave.register_native_destructor
    cells: list[int] = _bench_noop.cell_addresses()
    destructor: int = _bench_noop.destructor_address()
    local = threading.local()

    def weave_body(destructors: int) -> None:
        for i in range(destructors):
            register(cells[i % len(cells)], destructor)

    def local_body(destructors: int) -> None:
        guards: list[Guard] = []
        local.guards = guards
        for i in range(destructors):
            guards.append(Guard(cells[i % len(cells)]))

    bodies = {"weave": weave_body, "threading_local": local_body}
    return {"thread/none/0": thread_loop(lambda destructors: None, 0)} | {
        f"thread/{m}/{n}": thread_loop(body, n)
        for n in THREAD_COUNTS for m, body in bodies.items()}


@dataclass(frozen=True)
class Figures:
    none: Stat  # ns to start and join a thread with nothing registered
    per: dict[str, dict[int, Stat]]  # ns per clean-up, by mechanism and N


def figures(raw: Json, results: Mapping[str, Json]) -> Figures:
    """Per clean-up is (case N - case 0) / N within each round."""
    cases = raw["cases"]
    return Figures(py_stat(raw, "thread/none/0"), {
        m: {n: robust([(a - zero) * 1e9 / n for a, zero in
                       zip(cases[f"thread/{m}/{n}"], cases[f"thread/{m}/0"])]) for n in COUNTS}
        for m in MECHANISMS})


def answer(f: Figures) -> Answer:
    w, loc = f.per["weave"], f.per["threading_local"]
    cells = keyed(f.per, ns) | {f"ratio_{n}": ratio(w[n].median / loc[n].median)
                                if loc[n].median > 0 else "n/a" for n in COUNTS}
    lines = section("Python: clean-up at thread exit", NAME, none=ns(f.none, 1e3), **cells)
    shown = Plot(NAME, text(NAME, "plot"), lambda ax: mechanism_plot(
        ax, COUNTS, {m: list(f.per[m].values()) for m in MECHANISMS}, xscale="log",
        xlabel="clean-ups per thread (N)", ylabel="ns per clean-up",
        title="Python: register + run at thread exit"))
    return Answer(lines + shown.image(), plots=[shown])
