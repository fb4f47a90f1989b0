"""The road: the pair through mivra._weave's wvls_registry_t, against its floors and the bridge."""

from __future__ import annotations

from collections.abc import Mapping
from pathlib import Path

from common import (Answer, Bench, Case, Json, Timed, counted_per_loop, held_target, native_loop,
                    prose, py_ratio, py_stat, python_rounds, section, target_table, text,
                    timed_values)

NAME = "road"
TARGET = 1.0
SECONDS = 0.02
COUNTED_LOOPS = 100_000
# As bench_road.cpp names them; the floors are bench/floors.h's.
LOOPS = ("road", "key", "head", "head_calls", "bridge")
COUNTED = LOOPS[:-1]
HELD_TO = "head_calls"


def cases(modules: Path) -> dict[str, Case]:
    import _bench_road

    return {f"road/{loop}": native_loop(getattr(_bench_road, loop)) for loop in LOOPS}


def run(bench: Bench) -> Json:
    """The rounds, and callgrind's instructions per pair of the road and its floors."""
    found = counted_per_loop(bench, NAME, {loop: f"road/{loop}" for loop in COUNTED},
                             COUNTED_LOOPS)
    return {"rounds": python_rounds(bench, NAME, SECONDS),
            "counted": found and {loop: per_loop for loop, (per_loop, _) in found.items()}}


def figures(raw: Json, results: Mapping[str, Json]) -> Timed:
    rounds, c = raw["rounds"], raw.get("counted")
    return Timed(rounds["rounds"], {loop: py_stat(rounds, f"road/{loop}") for loop in LOOPS},
                 {("road", floor): py_ratio(rounds, "road/road", f"road/{floor}")
                  for floor in LOOPS[1:]},
                 c and {**c, **{f"{floor}_ratio": c["road"] / c[floor] for floor in COUNTED[1:]}})


def answer(f: Timed) -> Answer:
    c, values = f.counted, timed_values(f)
    target = held_target(text(NAME, "target", target=TARGET), f, ("road", HELD_TO), TARGET,
                         c[f"{HELD_TO}_ratio"] if c else None,
                         [text(NAME, "target counted", **values)] if c else [])
    lines = section("The road: the pair through wvls_registry_t", NAME)
    lines += target_table([target])
    lines += prose(NAME, "loops" if c else "loops not counted", **values)
    return Answer(lines, [target])
