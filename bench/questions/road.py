"""The road: the register + unregister pair through the wvls_registry_t of
the loaded mivra._weave, against the exports called by name and against the
bridge; looped in native code (bench/bench_road.cpp) in rotated rounds, and
as the pair cases of bench/native_bench.cpp. Prose: road.md.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path

from common import (Answer, Bench, Case, Json, Stat, md_table, native_cases, native_loop,
                    native_stats, ns, prose, py_ratio, py_stat, python_rounds, ratio, ratio_target)

NAME = "road"
TARGET = 1.05
SECONDS = 0.02
LOOPS = ("direct", "road", "bridge")  # as bench_road.cpp names them
NATIVE = ("direct", "road")  # the pair cases of native_bench.cpp


def cases(modules: Path) -> dict[str, Case]:
    import _bench_road

    return {f"road/{loop}": native_loop(getattr(_bench_road, loop)) for loop in LOOPS}


def run(bench: Bench) -> Json:
    return {"rounds": python_rounds(bench, NAME, SECONDS), "native": native_cases(bench, "pair")}


@dataclass(frozen=True)
class Figures:
    time: dict[str, Stat]  # ns per loop, by loop
    ratio: dict[str, Stat]  # against direct, within each round, by loop
    native: dict[str, Stat]  # Google Benchmark's ns per pair
    native_ratio: float  # road over direct


def figures(raw: Json, results: Mapping[str, Json]) -> Figures:
    rounds, native = raw["rounds"], native_stats(raw["native"])
    gb = {case: native[("pair", case)]["time_ns"] for case in NATIVE}
    return Figures({loop: py_stat(rounds, f"road/{loop}") for loop in LOOPS},
                   {loop: py_ratio(rounds, f"road/{loop}", "road/direct") for loop in LOOPS[1:]},
                   gb, gb["road"].median / gb["direct"].median)


def answer(f: Figures) -> Answer:
    target = ratio_target(f"road pair ≤ {TARGET}× direct calls of the exports", f.time["road"],
                          f.time["direct"], f.ratio["road"], TARGET,
                          f"; native {ratio(f.native_ratio)}",
                          held=max(f.ratio["road"].median, f.native_ratio))
    lines = ["## The road: the pair through wvls_registry_t", ""] + prose(NAME, "section")
    lines += md_table(["Target", "Measured", ""], [target.row()])
    lines += prose(NAME, "loops", **{loop: ns(stat) for loop, stat in f.time.items()},
                   **{f"{loop}_ratio": ratio(stat.median) for loop, stat in f.ratio.items()},
                   **{f"gb_{case}": ns(stat) for case, stat in f.native.items()},
                   gb_ratio=ratio(f.native_ratio))
    return Answer(lines, [target])
