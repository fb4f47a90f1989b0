"""The road: the pair through mivra._weave's wvls_registry_t, against direct calls and bridge."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path

from common import (Answer, Bench, Case, Json, Stat, Timed, counted_per_loop, held_target, keyed,
                    native_cases, native_loop, native_stats, ns, prose, py_ratio, py_stat,
                    python_rounds, ratio, section, target_table, text, timed_values)

NAME = "road"
TARGET = 1.05
SECONDS = 0.02
COUNTED_LOOPS = 100_000
LOOPS = ("direct", "road", "bridge")  # as bench_road.cpp names them
NATIVE = ("direct", "road")  # the pair cases of native_bench.cpp


def cases(modules: Path) -> dict[str, Case]:
    import _bench_road

    return {f"road/{loop}": native_loop(getattr(_bench_road, loop)) for loop in LOOPS}


def run(bench: Bench) -> Json:
    """The rounds, the Google Benchmark pair cases, and callgrind's
    instructions per pair of the direct and the road loops."""
    rounds, native = python_rounds(bench, NAME, SECONDS), native_cases(bench, "pair")
    found = counted_per_loop(bench, NAME, {loop: f"road/{loop}" for loop in NATIVE}, COUNTED_LOOPS)
    return {"rounds": rounds, "native": native,
            "counted": found and {loop: per_loop for loop, (per_loop, _) in found.items()}}


@dataclass(frozen=True)
class Figures(Timed):  # time by loop, and ratio of each against direct
    native: dict[str, Stat]  # Google Benchmark's ns per pair
    native_ratio: float  # road over direct


def figures(raw: Json, results: Mapping[str, Json]) -> Figures:
    rounds, native, c = raw["rounds"], native_stats(raw["native"]), raw.get("counted")
    gb = {case: native[("pair", case)]["time_ns"] for case in NATIVE}
    return Figures(rounds["rounds"], {loop: py_stat(rounds, f"road/{loop}") for loop in LOOPS},
                   {(loop, "direct"): py_ratio(rounds, f"road/{loop}", "road/direct")
                    for loop in LOOPS[1:]},
                   c and {**c, "ratio": c["road"] / c["direct"]},
                   gb, gb["road"].median / gb["direct"].median)


def answer(f: Figures) -> Answer:
    c, values = f.counted, timed_values(f)
    # Without counts, the worse of the two timings.
    target = held_target(text(NAME, "target", target=TARGET), f, ("road", "direct"), TARGET,
                         c["ratio"] if c else None,
                         [text(NAME, "native", native=ratio(f.native_ratio))]
                         + ([text(NAME, "target counted", **values)] if c else []),
                         max(f.ratio[("road", "direct")].median, f.native_ratio))
    lines = section("The road: the pair through wvls_registry_t", NAME,
                    counted=text(NAME, "counted" if c else "not counted", **values))
    lines += target_table([target])
    lines += prose(NAME, "loops", **values, **keyed(f.native, ns, "gb"),
                   gb_ratio=ratio(f.native_ratio))
    return Answer(lines, [target])
