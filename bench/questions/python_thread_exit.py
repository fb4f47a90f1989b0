"""Python: clean-up at thread exit, a native destructor registered through
mivra.weave against threading.local-held objects whose __del__ runs when the
thread's local data goes away.
"""

from __future__ import annotations

import threading
from collections.abc import Mapping
from pathlib import Path
from typing import TYPE_CHECKING

from common import Answer, Bench, Case, Json, Stat, fmt, md_table, py_stat, python_rounds, \
    ratio, robust, thread_loop

if TYPE_CHECKING:
    from matplotlib.axes import Axes

THREAD_COUNTS = (0, 16, 256, 1000, 4000)
SECONDS = 0.05
MECHANISMS = {"weave": ("tab:blue", "mivra.weave"),
              "threading_local": ("tab:red", "threading.local + __del__")}

PROSE = (
    "A `threading.Thread` makes N registrations and ends. *mivra* registers a native "
    "destructor through `mivra.weave`; *threading.local* appends a small object whose "
    "`__del__` does nothing to a list kept in a `threading.local`, so the objects go "
    "when the thread's local data does. Per clean-up is (case N − case 0) / N within "
    "each round, registration and run together. ")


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

    def empty_body(destructors: int) -> None:
        pass

    found: dict[str, Case] = {"thread/none/0": thread_loop(empty_body, 0)}
    for destructors in THREAD_COUNTS:
        found[f"thread/weave/{destructors}"] = thread_loop(weave_body, destructors)
        found[f"thread/threading_local/{destructors}"] = thread_loop(local_body, destructors)
    return found


def run(bench: Bench) -> Json:
    return python_rounds(bench, "python_thread_exit", SECONDS)


def counts() -> list[int]:
    return [n for n in THREAD_COUNTS if n > 0]


def thread_per(raw: Json, mechanism: str, count: int) -> Stat:
    """(case N - case 0) / N within each round, in ns per clean-up."""
    cases = raw["cases"]
    return robust([(n - zero) * 1e9 / count for n, zero in
                   zip(cases[f"thread/{mechanism}/{count}"], cases[f"thread/{mechanism}/0"])])


def answer(raw: Json, results: Mapping[str, Json]) -> Answer:
    none = py_stat(raw, "thread/none/0")
    lines = ["## Python: clean-up at thread exit", "",
             PROSE + "Starting and joining a thread with nothing registered takes "
             f"{fmt(none.median / 1e3, 1)} ± {fmt(none.spread / 1e3, 1)} µs, so small N is "
             "mostly noise.", ""]
    rows = []
    for n in counts():
        w = thread_per(raw, "weave", n)
        loc = thread_per(raw, "threading_local", n)
        rows.append([str(n), f"{fmt(w.median)} ± {fmt(w.spread)}",
                     f"{fmt(loc.median)} ± {fmt(loc.spread)}",
                     ratio(w.median / loc.median) if loc.median > 0 else "n/a"])
    lines += md_table(["N", "mivra ns per clean-up", "threading.local ns per clean-up",
                       "mivra ÷ threading.local"], rows)
    return Answer(lines, panels=[lambda ax: plot(ax, raw)])


def plot(ax: Axes, raw: Json) -> None:
    for mechanism, (colour, label) in MECHANISMS.items():
        stats = [thread_per(raw, mechanism, n) for n in counts()]
        ax.errorbar(counts(), [stat.median for stat in stats],
                    yerr=[stat.spread for stat in stats],
                    fmt="o-", color=colour, label=label, capsize=3)
    ax.set(xscale="log", xlabel="clean-ups per thread (N)", ylabel="ns per clean-up",
           title="Python: register + run at thread exit")
    ax.legend()
