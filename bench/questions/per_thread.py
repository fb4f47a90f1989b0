"""mivra::per_thread<T>, which owns its values: get() of an existing value
against a plain thread_local and against the per_thread that did not own its
values (bench/per_thread_before.hpp); a thread's first use plus its exit;
clear() and for_each() over 1,000 threads; 1,000,000 owners made and
destroyed on one thread. Google Benchmark cases of bench/per_thread_bench.cpp,
and callgrind's instruction counts of the same loops.
"""

from __future__ import annotations

import json
import re
import subprocess
from collections.abc import Mapping
from typing import TYPE_CHECKING

from common import Answer, Bench, Json, Stat, Target, fmt, have_callgrind, md_table, native_stats, ratio

if TYPE_CHECKING:
    from matplotlib.axes import Axes

TARGET_GET = 1.0
TARGET_FIRST_USE = 1.2
KINDS = ("thread_local", "before", "owning")
LABELS = {"thread_local": "plain `thread_local`", "before": "per_thread before",
          "owning": "per_thread, owning"}
VALUES = (0, 1, 16)
# Two counts of loops apart: their difference is what the loops cost.
GET_LOOPS = (1_000, 1_001_000)
THREAD_LOOPS = (100, 1_100)

PROSE = (
    "`bench/per_thread_bench.cpp` over the registry built into `mivra_bench_weave`. "
    "*before* is `mivra::per_thread` as it was before it owned its values "
    "(`bench/per_thread_before.hpp`), *owning* is `mivra_weave.hpp`. `get()` is "
    "called through a function the compiler may neither inline nor see into, alike "
    "for the plain `thread_local`. *First use plus exit* starts a thread that makes "
    "values of N `per_thread` objects and ends, timed from its creation to its "
    "join; N = 0 is the thread alone, so (N - 0) / N is what one value costs. "
    "Instructions are callgrind's, for the same loops run without timing "
    "(`--count`): the difference of two runs that differ only in the number of "
    "loops.")


def binary(bench: Bench) -> str:
    return str(bench.modules / "mivra_bench_per_thread")


def instructions(bench: Bench, *args: str) -> int:
    done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                           binary(bench), "--count", *args],
                          capture_output=True, text=True, check=True)
    return int(re.search(r"Collected : (\d+)", done.stderr).group(1))  # type: ignore[union-attr]


def per_loop(bench: Bench, loop: str, kind: str, values: int, loops: tuple[int, int]) -> float:
    low, high = (instructions(bench, loop, kind, str(values), str(n)) for n in loops)
    return (high - low) / (loops[1] - loops[0])


def run(bench: Bench) -> Json:
    out = bench.build / "per_thread.json"
    subprocess.run([binary(bench), f"--benchmark_out={out}", "--benchmark_out_format=json",
                    "--benchmark_display_aggregates_only=true",
                    "--benchmark_enable_random_interleaving=true"], check=True)
    raw: Json = {"native": [entry for entry in json.loads(out.read_text())["benchmarks"]
                            if entry.get("run_type") == "aggregate"]}
    if have_callgrind():
        raw["instructions"] = {
            "get": {kind: per_loop(bench, "get", kind, 1, GET_LOOPS) for kind in KINDS},
            "first_use": {kind: {str(n): per_loop(bench, "first_use", kind, n, THREAD_LOOPS)
                                 for n in VALUES} for kind in ("before", "owning")},
        }
    return raw


def counter(raw: Json, name: str, field: str) -> float:
    return float(next(entry[field] for entry in raw["native"]
                      if entry["run_name"].startswith(name)
                      and entry["aggregate_name"] == "median"))


def ns(stat: Stat) -> str:
    return f"{fmt(stat.median)} ± {fmt(stat.spread)}"


def answer(raw: Json, results: Mapping[str, Json]) -> Answer:
    native = native_stats(raw["native"])
    counts = raw.get("instructions")
    get = {kind: native[("get", kind)]["time_ns"] for kind in KINDS}
    thread = {(kind, n): native[("first_use", kind, str(n))]["time_ns"]
              for kind in ("before", "owning") for n in VALUES}

    def per_value(kind: str, n: int) -> float:
        return (thread[(kind, n)].median - thread[(kind, 0)].median) / n

    def counted_per_value(kind: str, n: int) -> float:
        first = counts["first_use"][kind]
        return float(first[str(n)] - first["0"]) / n

    get_ratio = get["owning"].median / get["before"].median
    lines = ["## mivra::per_thread: get(), first use, clear() and for_each()", "", PROSE, ""]
    targets = []
    if counts:
        get_counted = counts["get"]["owning"] / counts["get"]["before"]
        first_counted = max(counted_per_value("owning", n) / counted_per_value("before", n)
                            for n in (1, 16))
        targets = [
            Target(f"get() of an existing value ≤ {TARGET_GET}× before, in instructions",
                   f"{counts['get']['owning']:.1f} / {counts['get']['before']:.1f} instructions: "
                   f"{ratio(get_counted)}; time {ratio(get_ratio)}", get_counted, TARGET_GET),
            Target(f"first use plus thread exit ≤ {TARGET_FIRST_USE}× before, in instructions "
                   "per value", f"{ratio(first_counted)} (the larger of 1 and 16 values)",
                   first_counted, TARGET_FIRST_USE),
        ]
        lines += md_table(["Target", "Measured", ""], [t.row() for t in targets])
    lines += md_table(
        ["get() of an existing value", "ns", "instructions"],
        [[LABELS[kind], ns(get[kind]), f"{counts['get'][kind]:.1f}" if counts else ""]
         for kind in KINDS])
    rows = []
    for n in VALUES:
        for kind in ("before", "owning"):
            counted = counts["first_use"][kind][str(n)] if counts else None
            rows.append([f"{LABELS[kind]}, {n} values", ns(thread[(kind, n)]),
                         fmt(per_value(kind, n)) if n else "",
                         f"{counted:,.0f}" if counted is not None else "",
                         fmt(counted_per_value(kind, n), 0) if counts and n else ""])
    lines += md_table(["First use plus exit, a thread of", "ns per thread", "ns per value",
                       "instructions per thread", "instructions per value"], rows)
    clear = native[("owners", "clear", "1000")]["time_ns"]
    walk = native[("owners", "for_each", "1000")]["time_ns"]
    lines += md_table(
        ["Over 1,000 threads, each holding a value", "µs", "ns per thread"],
        [["`clear()`: detach all, then delete", f"{fmt(clear.median / 1e3)} ± "
          f"{fmt(clear.spread / 1e3)}", fmt(clear.median / 1000)],
         ["`for_each()` summing them", f"{fmt(walk.median / 1e3)} ± {fmt(walk.spread / 1e3)}",
          fmt(walk.median / 1000)]])
    lines += [
        "1,000,000 `per_thread` objects made, used and destroyed one after the other on "
        f"one thread: the thread's heap grew by {counter(raw, 'cycles', 'heap_growth_bytes'):,.0f} "
        "bytes (mallinfo2, median of 3), and its table has "
        f"{counter(raw, 'cycles', 'table_slots'):.0f} slots, as many as the highest id in "
        "use at once asks for: destroyed objects' ids are reused.", ""]
    return Answer(lines, targets, panels=[lambda ax: plot(ax, get)])


def plot(ax: Axes, get: dict[str, Stat]) -> None:
    ax.bar([LABELS[kind].replace("`", "") for kind in KINDS], [get[kind].median for kind in KINDS],
           yerr=[get[kind].spread for kind in KINDS], color=["tab:orange", "tab:grey", "tab:blue"])
    ax.set(ylabel="ns", title="get() of an existing value")
