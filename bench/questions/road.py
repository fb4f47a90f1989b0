"""The road: the register + unregister pair through the wvls_registry_t of
the loaded mivra._weave, against the exports called by name and against the
bridge; looped in native code (bench/bench_road.cpp) in rotated rounds, and
as the pair cases of bench/native_bench.cpp. Prose: road.md.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path

from common import (Answer, Bench, Case, Json, Stat, callgrind, fmt, have_callgrind, native_cases,
                    native_loop, native_stats, ns, prose, py_ratio, py_stat, python_rounds, ratio,
                    ratio_target, section, target_table)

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
    raw: Json = {"rounds": python_rounds(bench, NAME, SECONDS),
                 "native": native_cases(bench, "pair"), "counted": None}
    if have_callgrind():
        base, _ = callgrind(bench, NAME, "road/direct", 0)
        raw["counted"] = {loop: (callgrind(bench, NAME, f"road/{loop}", COUNTED_LOOPS)[0] - base)
                          / COUNTED_LOOPS for loop in NATIVE}
    return raw


@dataclass(frozen=True)
class Figures:
    time: dict[str, Stat]  # ns per loop, by loop
    ratio: dict[str, Stat]  # against direct, within each round, by loop
    native: dict[str, Stat]  # Google Benchmark's ns per pair
    native_ratio: float  # road over direct
    counted: dict[str, float] | None  # instructions per pair, by loop, and "ratio"


def figures(raw: Json, results: Mapping[str, Json]) -> Figures:
    rounds, native = raw["rounds"], native_stats(raw["native"])
    gb = {case: native[("pair", case)]["time_ns"] for case in NATIVE}
    counted = raw.get("counted")
    if counted:
        counted = {**counted, "ratio": counted["road"] / counted["direct"]}
    return Figures({loop: py_stat(rounds, f"road/{loop}") for loop in LOOPS},
                   {loop: py_ratio(rounds, f"road/{loop}", "road/direct") for loop in LOOPS[1:]},
                   gb, gb["road"].median / gb["direct"].median, counted)


def answer(f: Figures) -> Answer:
    # Held in instructions, which load does not move; else the worse timing.
    c = f.counted
    target = ratio_target(f"road pair ≤ {TARGET}× direct calls of the exports"
                          + (", in instructions" if c else ""),
                          f.time["road"], f.time["direct"], f.ratio["road"], TARGET,
                          f"; native {ratio(f.native_ratio)}" + (
                              f"; instructions {fmt(c['road'], 0)} / {fmt(c['direct'], 0)}: "
                              f"{ratio(c['ratio'])}" if c else ""),
                          held=c["ratio"] if c else max(f.ratio["road"].median, f.native_ratio))
    counted = (", ".join(f"{loop} {fmt(c[loop], 0)}" for loop in NATIVE) if c
               else "not counted here: no valgrind")
    lines = section("The road: the pair through wvls_registry_t", NAME, counted=counted)
    lines += target_table([target])
    lines += prose(NAME, "loops", **{loop: ns(stat) for loop, stat in f.time.items()},
                   **{f"{loop}_ratio": ratio(stat.median) for loop, stat in f.ratio.items()},
                   **{f"gb_{case}": ns(stat) for case, stat in f.native.items()},
                   gb_ratio=ratio(f.native_ratio))
    return Answer(lines, [target])
