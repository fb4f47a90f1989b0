"""mivra::per_thread<T> against a plain thread_local in the same binary:
get() of an existing value; a thread's first use plus its exit; clear() and
for_each() over 1,000 threads; 1,000,000 owners made and destroyed on one
thread. Google Benchmark cases of bench/per_thread_bench.cpp, and
callgrind's instruction counts of the same loops. Prose: per_thread.md.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING

from common import (Answer, Bench, Json, Stat, Target, fmt, gbench, have_callgrind, instructions,
                    md_table, native_stats, ns, prose, ratio)

if TYPE_CHECKING:
    from matplotlib.axes import Axes

NAME = "per_thread"
# get(): the bound. First use plus exit: 906 instructions a value
# (16 values a thread) when the bound was set, and 10% above it.
TARGET_GET = 4.0
TARGET_PER_VALUE = 1000
KINDS = {"thread_local": "plain `thread_local`", "per_thread": "`mivra::per_thread`"}
VALUES = (0, 1, 16)
# Two counts of loops apart: their difference is what the loops cost.
GET_LOOPS = (1_000, 1_001_000)
THREAD_LOOPS = (100, 1_100)


def per_loop(bench: Bench, loop: str, kind: str, values: int, loops: tuple[int, int]) -> float:
    low, high = (instructions([str(bench.modules / "mivra_bench_per_thread"), "--count", loop,
                               kind, str(values), str(n)]) for n in loops)
    return (high - low) / (loops[1] - loops[0])


def run(bench: Bench) -> Json:
    raw: Json = {"native": gbench(bench.modules / "mivra_bench_per_thread",
                                  bench.build / "per_thread.json")}
    if have_callgrind():
        raw["instructions"] = {
            "get": {kind: per_loop(bench, "get", kind, 1, GET_LOOPS) for kind in KINDS},
            "first_use": {str(n): per_loop(bench, "first_use", "per_thread", n, THREAD_LOOPS)
                          for n in VALUES}}
    return raw


@dataclass(frozen=True)
class Figures:
    get: dict[str, Stat]  # ns, by kind
    thread: dict[int, Stat]  # ns of a thread's first use plus exit, by values
    clear: Stat
    walk: Stat
    counters: dict[str, float]  # of the cycles case
    get_counted: dict[str, float] | None  # instructions, by kind
    thread_counted: dict[int, float] | None  # instructions a thread, by values

    def per_value(self, values: int) -> float:
        return (self.thread[values].median - self.thread[0].median) / values

    def counted_per_value(self, values: int) -> float:
        assert self.thread_counted is not None
        return (self.thread_counted[values] - self.thread_counted[0]) / values


def figures(raw: Json, results: Mapping[str, Json]) -> Figures:
    native = native_stats(raw["native"])
    counts = raw.get("instructions")
    cycles = next(e for e in raw["native"] if e["run_name"].startswith("cycles")
                  and e["aggregate_name"] == "median")
    return Figures(
        {kind: native[("get", kind)]["time_ns"] for kind in KINDS},
        {n: native[("first_use", "per_thread", str(n))]["time_ns"] for n in VALUES},
        native[("owners", "clear", "1000")]["time_ns"],
        native[("owners", "for_each", "1000")]["time_ns"],
        {name: float(cycles[name]) for name in ("heap_growth_bytes", "table_slots")},
        counts["get"] if counts else None,
        {int(n): v for n, v in counts["first_use"].items()} if counts else None)


def answer(f: Figures) -> Answer:
    lines = ["## mivra::per_thread: get(), first use, clear() and for_each()", ""]
    lines += prose(NAME, "section", target_get=fmt(TARGET_GET, 0),
                   target_value=f"{TARGET_PER_VALUE:,}")
    targets = []
    if f.get_counted is not None:
        get, plain = f.get_counted["per_thread"], f.get_counted["thread_local"]
        time = f.get["per_thread"].median / f.get["thread_local"].median
        per_value = f.counted_per_value(16)
        targets = [
            Target(f"per_thread get() ≤ {fmt(TARGET_GET, 0)}× a plain thread_local, in "
                   "instructions", f"{get:.1f} / {plain:.1f} instructions: {ratio(get / plain)}; "
                   f"time {ratio(time)}", get / plain, TARGET_GET),
            Target(f"per_thread first use plus thread exit ≤ {TARGET_PER_VALUE:,} instructions "
                   "a value", f"{fmt(per_value, 0)} (16 values a thread; 1 value: "
                   f"{fmt(f.counted_per_value(1), 0)})", per_value, TARGET_PER_VALUE)]
        lines += md_table(["Target", "Measured", ""], [t.row() for t in targets])
    lines += md_table(["get() of an existing value", "ns", "instructions"],
                      [[label, ns(f.get[kind]),
                        f"{f.get_counted[kind]:.1f}" if f.get_counted else ""]
                       for kind, label in KINDS.items()])
    lines += md_table(["First use plus exit, a thread of", "ns per thread", "ns per value",
                       "instructions per thread", "instructions per value"],
                      [[f"{n} values", ns(f.thread[n]), fmt(f.per_value(n)) if n else "",
                        f"{f.thread_counted[n]:,.0f}" if f.thread_counted else "",
                        fmt(f.counted_per_value(n), 0) if f.thread_counted and n else ""]
                       for n in VALUES])
    lines += prose(NAME, "owners", clear=ns(f.clear, 1e3), clear_each=fmt(f.clear.median / 1e3),
                   walk=ns(f.walk, 1e3), walk_each=fmt(f.walk.median / 1e3),
                   growth=f"{f.counters['heap_growth_bytes']:,.0f}",
                   slots=f"{f.counters['table_slots']:.0f}")
    return Answer(lines, targets, panels=[lambda ax: plot(ax, f)])


def plot(ax: Axes, f: Figures) -> None:
    ax.bar([label.replace("`", "") for label in KINDS.values()],
           [f.get[kind].median for kind in KINDS], yerr=[f.get[kind].spread for kind in KINDS],
           color=["tab:orange", "tab:blue"])
    ax.set(ylabel="ns", title="get() of an existing value")
