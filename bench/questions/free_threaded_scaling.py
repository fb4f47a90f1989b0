"""Free-threaded scaling: bench/free_threaded's cases on 1 to 16 threads at once."""

from __future__ import annotations

import functools
import statistics
from collections.abc import Mapping
from dataclasses import dataclass

from common import (Answer, Axes, Bench, Json, Plot, fmt, free_threaded_run, line_plot, md_table,
                    prose, section, text)

NAME = "free_threaded_scaling"
SHARED = "python pair, shared destructor int"
OWN = "python pair, own destructor int"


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
    threads: list[int] = raw["threads"]
    cases: dict[str, dict[str, list[float]]] = raw["cases"]
    return Scaling(raw["python"], raw["cpus"], len(cases[SHARED]["1"]), threads,
                   {case: {n: statistics.median(per[str(n)]) * 1e9 for n in threads}
                    for case, per in cases.items()},
                   {case: {n: statistics.median(a / b for a, b in zip(per["1"], per[str(n)]))
                           for n in threads} for case, per in cases.items()})


def figures(raw: Json, results: Mapping[str, Json]) -> Figures:
    runs = raw or []
    return Figures({r["version"]: scaling(r) for r in runs if "missing" not in r},
                   {r["version"]: r["missing"] for r in runs if "missing" in r})


def answer(f: Figures) -> Answer:
    lines = section("Free-threaded scaling", NAME)
    shown = {v: Plot(f"{NAME}_{v}", text(NAME, "plot", version=v),
                     functools.partial(plot, version=v, s=s)) for v, s in f.measured.items()}
    for version, s in f.measured.items():
        most = s.threads[-1]
        lines += prose(NAME, "run", python=s.python, version=version, most=most, cpus=s.cpus,
                       rounds=s.rounds)
        lines += md_table(["Case"] + [f"{n} thread{'s' if n > 1 else ''}" for n in s.threads],
                          [[f"`{case}`" if "<" in case else case]  # no raw HTML
                           + [f"{fmt(s.cost[case][n])} ns ({s.efficiency[case][n]:.2f})"
                              for n in s.threads] for case in s.cost])
        shared, own = s.cost[SHARED][most], s.cost[OWN][most]
        lines += prose(NAME, "shared int", most=most, shared=fmt(shared), own=fmt(own),
                       times=f"{shared / own:.2f}")
        lines += shown[version].image()
    for version, why in f.missing.items():
        lines += prose(NAME, "missing", version=version, why=why)
    lines += [] if f.measured or f.missing else prose(NAME, "none")
    return Answer(lines, plots=list(shown.values()),
                  unmeasured=[text(NAME, "unmeasured", version=v, why=why)
                              for v, why in f.missing.items()])


def plot(ax: Axes, version: str, s: Scaling) -> None:
    line_plot(ax, s.threads, {case: [e[n] for n in s.threads] for case, e in s.efficiency.items()},
              hline=(1.0, None), legend={"fontsize": "small"}, xscale="log",
              xlabel="threads at once", ylabel="efficiency against one thread",
              title=f"Free-threaded {version}t: scaling (higher is better)",
              xticks=s.threads, xticklabels=[str(n) for n in s.threads], ylim=(0, 1.1))
