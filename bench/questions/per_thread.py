"""mivra::per_thread<T> against a plain thread_local, in a loaded module (bench_per_thread.cpp),
and across many threads (per_thread_bench.cpp)."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path

from common import (Answer, Axes, Bench, Case, Json, Plot, Stat, bar_plot, counted_per_loop, fmt,
                    gbench, keyed, native_loop, native_stats, ns, prose, py_stat, python_rounds,
                    ratio, section, target_rows, target_table, text)

NAME = "per_thread"
# get() against a plain thread_local's, as folly's ThreadLocal::get() does it
# (a thread-local load, a size check, an indexed load); first use plus exit,
# instructions a value: about 10% above the 906 it took when set.
TARGETS = {"get": 2.0, "value": 1000}
KINDS = {"thread_local": "plain `thread_local`", "per_thread": "`mivra::per_thread`"}
VALUES = (0, 1, 16)
OWNERS = ("clear", "for_each")
SECONDS = 0.02
LOOPS = {"get": 1_000_000, "first_use": 1_000}  # counted by callgrind
# As bench_per_thread.cpp names its loops, with "_" for "/".
CASES = tuple(f"get/{k}" for k in KINDS) + tuple(f"first_use/{n}" for n in VALUES)


def cases(modules: Path) -> dict[str, Case]:
    import _bench_per_thread

    return {case: native_loop(getattr(_bench_per_thread, case.replace("/", "_"))) for case in CASES}


def run(bench: Bench) -> Json:
    """The rounds, callgrind's instructions per loop of each case, and the owners' cases."""
    found = [counted_per_loop(bench, NAME, {c: c for c in CASES if c.startswith(loop)}, loops)
             for loop, loops in LOOPS.items()]
    return {"rounds": python_rounds(bench, NAME, SECONDS),
            "instructions": None if None in found else
            {case: per_loop for f in found if f for case, (per_loop, _) in f.items()},
            "native": gbench(bench.modules / "mivra_bench_per_thread",
                             bench.build / "per_thread.json")}


@dataclass(frozen=True)
class Figures:
    get: dict[str, Stat]  # ns, by kind
    thread: dict[int, Stat]  # ns of a thread's first use plus exit, by values
    per_value: dict[int, float]  # ns, by values
    owners: dict[str, Stat]  # clear and for_each over 1,000 threads, ns
    cycles: dict[str, float]  # the cycles case's counters
    counted: dict[str, float] | None  # instructions: get_<kind>, thread_<n>, value_<n>, "ratio"


def figures(raw: Json, results: Mapping[str, Json]) -> Figures:
    native, counts, c = native_stats(raw["native"]), raw["instructions"], None
    thread = {n: py_stat(raw["rounds"], f"first_use/{n}") for n in VALUES}
    cycles = next(e for e in raw["native"] if e["run_name"].startswith("cycles")
                  and e["aggregate_name"] == "median")
    if counts:
        c = {case.replace("/", "_").replace("first_use", "thread"): n for case, n in counts.items()}
        c |= {f"value_{n}": (c[f"thread_{n}"] - c["thread_0"]) / n for n in VALUES if n}
        c["ratio"] = c["get_per_thread"] / c["get_thread_local"]
    return Figures({kind: py_stat(raw["rounds"], f"get/{kind}") for kind in KINDS}, thread,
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
