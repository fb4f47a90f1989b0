"""mivra::per_thread<T> against a plain thread_local: bench/per_thread_bench.cpp's cases."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass

from common import (Answer, Axes, Bench, Json, Plot, Stat, bar_plot, fmt, gbench, have_callgrind,
                    instructions_per_loop, keyed, native_stats, ns, prose, ratio, section,
                    target_rows, target_table, text)

NAME = "per_thread"
# get() against a plain thread_local's, as folly's ThreadLocal::get() does it
# (a thread-local load, a size check, an indexed load); first use plus exit,
# instructions a value: about 10% above the 906 it took when set.
TARGETS = {"get": 2.0, "value": 1000}
KINDS = {"thread_local": "plain `thread_local`", "per_thread": "`mivra::per_thread`"}
VALUES = (0, 1, 16)
OWNERS = ("clear", "for_each")
# Two counts of loops apart: their difference is what the loops cost.
GET_LOOPS = (1_000, 1_001_000)
THREAD_LOOPS = (100, 1_100)


def run(bench: Bench) -> Json:
    binary = bench.modules / "mivra_bench_per_thread"
    raw: Json = {"native": gbench(binary, bench.build / "per_thread.json")}
    if have_callgrind():
        count = [str(binary), "--count"]
        raw["instructions"] = {
            "get": {k: instructions_per_loop([*count, "get", k, "1"], GET_LOOPS) for k in KINDS},
            "first_use": {str(n): instructions_per_loop(
                [*count, "first_use", "per_thread", str(n)], THREAD_LOOPS) for n in VALUES}}
    return raw


@dataclass(frozen=True)
class Figures:
    get: dict[str, Stat]  # ns, by kind
    thread: dict[int, Stat]  # ns of a thread's first use plus exit, by values
    per_value: dict[int, float]  # ns, by values
    owners: dict[str, Stat]  # clear and for_each over 1,000 threads, ns
    cycles: dict[str, float]  # the cycles case's counters
    counted: dict[str, float] | None  # instructions: get_<kind>, thread_<n>, value_<n>, "ratio"


def figures(raw: Json, results: Mapping[str, Json]) -> Figures:
    native, counts, c = native_stats(raw["native"]), raw.get("instructions"), None
    thread = {n: native[("first_use", "per_thread", str(n))]["time_ns"] for n in VALUES}
    cycles = next(e for e in raw["native"] if e["run_name"].startswith("cycles")
                  and e["aggregate_name"] == "median")
    if counts:
        get, first = counts["get"], {int(n): v for n, v in counts["first_use"].items()}
        c = {f"get_{k}": get[k] for k in KINDS} | {f"thread_{n}": first[n] for n in VALUES}
        c |= {f"value_{n}": (first[n] - first[0]) / n for n in VALUES if n}
        c["ratio"] = get["per_thread"] / get["thread_local"]
    return Figures({kind: native[("get", kind)]["time_ns"] for kind in KINDS}, thread,
                   {n: (thread[n].median - thread[0].median) / n for n in VALUES if n},
                   {case: native[("owners", case, "1000")]["time_ns"] for case in OWNERS},
                   {name: float(cycles[name]) for name in ("heap_growth_bytes", "table_slots")},
                   c)


def answer(f: Figures) -> Answer:
    c, get = f.counted, f.get
    values = keyed({"get": get, "thread": f.thread}, ns) | keyed(f.per_value, fmt, "value")
    # Each time's count beside it, get's to a tenth; blank where not counted.
    values |= {f"n_{k}": "" if c is None else f"{c[k]:.1f}" if k.startswith("get")
               else f"{c[k]:,.0f}" for k in list(values)}
    values |= {"target_get": fmt(TARGETS["get"], 0), "target_value": f"{TARGETS['value']:,}",
               "n_ratio": ratio(c["ratio"]) if c else "",
               "time": ratio(get["per_thread"].median / get["thread_local"].median)}
    lines = section("mivra::per_thread: get(), first use, clear() and for_each()", NAME, **values)
    targets = target_rows(NAME, TARGETS, {"get": c["ratio"], "value": c["value_16"]},
                          **values) if c else []
    shown = Plot(NAME, text(NAME, "plot"), lambda ax: plot(ax, f))
    lines += (target_table(targets) if targets else []) + prose(NAME, "tables", **values)
    lines += shown.image()
    owners = {f"{case}_{unit}": ns(stat, 1e3) if unit == "us" else fmt(stat.median / 1e3)
              for case, stat in f.owners.items() for unit in ("us", "each")}
    lines += prose(NAME, "owners", **owners, growth=f"{f.cycles['heap_growth_bytes']:,.0f}",
                   slots=f"{f.cycles['table_slots']:.0f}")
    return Answer(lines, targets, plots=[shown])


def plot(ax: Axes, f: Figures) -> None:
    bar_plot(ax, {label.replace("`", ""): f.get[kind] for kind, label in KINDS.items()},
             ["tab:orange", "tab:blue"], ylabel="ns", title="get() of an existing value")
