"""Cost of the stable ABI: _weave on the limited API against one built for this Python."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path

from common import (Answer, Bench, Case, Json, Timed, counted_per_loop, fmt, load_weave, pair_loop,
                    prose, py_ratio, py_stat, python_rounds, ratio, section, target_rows, text,
                    texts, timed_values)

NAME = "stable_abi"
BUILDS = ("abi3", "specific")
SECONDS = 0.02
LOOPS = 20000
# Above this, the stable ABI's cost is broken down function by function;
# in instructions, which load does not move, it is also the target.
NOTED = 1.03


def cases(modules: Path) -> dict[str, Case]:
    weaves = {build: load_weave(modules / build) for build in BUILDS}
    return {f"sabi/{build}": pair_loop(weave.register_native_destructor,
                                       weave.unregister_native_destructor)
            for build, weave in weaves.items()}


def run(bench: Bench) -> Json:
    """The rounds, and under callgrind each build's instructions per pair
    and each function's own instructions per pair, so that their difference
    adds up."""
    rounds = python_rounds(bench, NAME, SECONDS)
    found = counted_per_loop(bench, NAME, {b: f"sabi/{b}" for b in BUILDS}, LOOPS, inclusive=False)
    return {"rounds": rounds, "profile": found and {
        build: {"per_loop": per_loop, "functions": functions}
        for build, (per_loop, functions) in found.items()}}


@dataclass(frozen=True)
class Figures(Timed):  # ratio["cost"]: abi3 over specific; counted by build, and "ratio"
    # (function, abi3, specific, difference) of those that differ by one
    # instruction per pair or more, largest first
    differences: list[tuple[str, float, float, float]]


def figures(raw: Json, results: Mapping[str, Json]) -> Figures:
    rounds, profile = raw["rounds"], raw["profile"]
    rows, counted = [], None
    if profile is not None:
        counted = {b: profile[b]["per_loop"] for b in BUILDS}
        counted["ratio"] = counted["abi3"] / counted["specific"]
        abi3, specific = profile["abi3"]["functions"], profile["specific"]["functions"]
        for name in set(abi3) | set(specific):
            a, b = abi3.get(name, 0.0), specific.get(name, 0.0)
            if abs(a - b) >= 1.0:
                rows.append((name, a, b, a - b))
    return Figures(rounds["rounds"], {b: py_stat(rounds, f"sabi/{b}") for b in BUILDS},
                   {"cost": py_ratio(rounds, "sabi/abi3", "sabi/specific")}, counted,
                   sorted(rows, key=lambda row: (-abs(row[3]), row[0]))[:12])


def answer(f: Figures) -> Answer:
    c, cost = f.counted, f.ratio["cost"]
    values = timed_values(f) | ({} if c else {f"n_{b}": "(no valgrind)" for b in BUILDS})
    values |= {"spread": f"{cost.spread:.2f}", "noted": ratio(NOTED),
               "counted": f", {ratio(c['ratio'])} in instructions" if c else ""}
    summary = texts(NAME, ["summary", "within" if cost.median <= NOTED else ""], **values)
    lines = section("Cost of the stable ABI", NAME, rounds=f.rounds, **values) + [summary, ""]
    if c is None:
        return Answer(lines + [text(NAME, "no valgrind"), ""])
    lines += prose(NAME, "above", **values) if cost.median > NOTED else []
    lines += prose(NAME, "breakdown", rows="\n".join(
        f"| `{name}` | {fmt(a, 1)} | {fmt(b, 1)} | {d:+,.1f} |" for name, a, b, d in f.differences))
    return Answer(lines, target_rows(NAME, {"pair": NOTED}, {"pair": c["ratio"]}, **values))
