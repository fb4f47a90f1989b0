"""Free-threaded scaling: bench/free_threaded's cases on 1 to 16 threads at once."""

from __future__ import annotations

import functools
import statistics
from collections.abc import Mapping
from dataclasses import dataclass

from common import (Answer, Axes, Bench, Json, Plot, Target, count_table, fmt, free_threaded_run,
                    line_plot, prose, ratio, section, text)

NAME = "free_threaded_scaling"
SHARED, OWN = "python pair, shared destructor int", "python pair, own destructor int"
# bench/free_threaded/scaling.py's floors of the "road pair": on every count
# of threads, the road is held to the first.
FLOORS = ("floor: thread_local head, inlined", "floor: thread_local head, through two calls")
TARGET = 1.25


def run(bench: Bench) -> Json:
    return [free_threaded_run(bench, env) for env in bench.free_threaded]


@dataclass(frozen=True)
class Scaling:
    python: str
    cpus: int
    rounds: int
    threads: list[int]
    cost: dict[str, dict[int, float]]  # ns per loop on each thread, by case and threads
    efficiency: dict[str, dict[int, float]]  # one thread's cost over the cost on N


@dataclass(frozen=True)
class Figures:
    measured: dict[str, Scaling]  # by version
    missing: dict[str, str]  # version: why it was not measured


def scaling(raw: Json) -> Scaling:
    threads, cases = raw["threads"], raw["cases"]
    return Scaling(raw["python"], raw["cpus"], len(cases[SHARED]["1"]), threads,
                   {case: {n: statistics.median(per[str(n)]) * 1e9 for n in threads}
                    for case, per in cases.items()},
                   {case: {n: statistics.median(a / b for a, b in zip(per["1"], per[str(n)]))
                           for n in threads} for case, per in cases.items()})


def figures(raw: Json, results: Mapping[str, Json]) -> Figures:
    return Figures({r["version"]: scaling(r) for r in raw or [] if "missing" not in r},
                   {r["version"]: r["missing"] for r in raw or [] if "missing" in r})


def measured(version: str, s: Scaling, image: list[str]) -> tuple[list[str], Target]:
    """One interpreter's part: its costs, the road's over its floors', its target."""
    most, cost, n = s.threads[-1], s.cost, s.threads
    over = {floor: [cost["road pair"][k] / cost[floor][k] for k in n] for floor in FLOORS}
    worst = max(over[FLOORS[0]])
    lines = prose(NAME, "run", python=s.python, version=version, most=most, cpus=s.cpus,
                  rounds=s.rounds)
    lines += count_table("Case", n, {f"`{case}`" if "<" in case else case:  # no raw HTML
                                     [f"{fmt(cost[case][k])} ns ({s.efficiency[case][k]:.2f})"
                                      for k in n] for case in cost})
    lines += prose(NAME, "over floors") + count_table(
        "Road ÷ floor", n, {floor: list(map(ratio, o)) for floor, o in over.items()})
    lines += prose(NAME, "shared int", most=most, shared=fmt(cost[SHARED][most]),
                   own=fmt(cost[OWN][most]), times=f"{cost[SHARED][most] / cost[OWN][most]:.2f}")
    return lines + image, Target(text(NAME, "target", version=version, target=TARGET),
                                 text(NAME, "measured", worst=ratio(worst)), worst, TARGET)


def answer(f: Figures) -> Answer:
    lines, targets = section("Free-threaded scaling", NAME, target=TARGET), list[Target]()
    shown = {v: Plot(f"{NAME}_{v}", text(NAME, "plot", version=v),
                     functools.partial(plot, version=v, s=s)) for v, s in f.measured.items()}
    for version, s in f.measured.items():
        part, target = measured(version, s, shown[version].image())
        lines, targets = lines + part, targets + [target]
    for version, why in f.missing.items():
        lines += prose(NAME, "missing", version=version, why=why)
    lines += [] if f.measured or f.missing else prose(NAME, "none")
    return Answer(lines, targets, plots=list(shown.values()),
                  unmeasured=[text(NAME, "unmeasured", version=v, why=why)
                              for v, why in f.missing.items()])


def plot(ax: Axes, version: str, s: Scaling) -> None:
    line_plot(ax, s.threads, {case: [e[n] for n in s.threads] for case, e in s.efficiency.items()},
              hline=(1.0, None), legend={"fontsize": "small"}, xscale="log",
              xlabel="threads at once", ylabel="efficiency against one thread",
              title=f"Free-threaded {version}t: scaling (higher is better)",
              xticks=s.threads, xticklabels=[str(n) for n in s.threads], ylim=(0, 1.1))
