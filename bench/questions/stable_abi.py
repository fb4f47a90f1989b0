"""Cost of the stable ABI: the register + unregister pair through _weave
built on the limited API, as the wheel ships it, against the same sources
built for this interpreter only; timed in rotated rounds, and broken down
function by function under callgrind. Prose: stable_abi.md.
"""

from __future__ import annotations

import importlib.util
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from types import ModuleType

from common import (Answer, Bench, Case, Json, Stat, Target, callgrind, fmt, have_callgrind,
                    md_table, ns, pair_loop, prose, py_ratio, py_stat, python_rounds, ratio,
                    section, text, texts)

NAME = "stable_abi"
BUILDS = ("abi3", "specific")
SECONDS = 0.02
LOOPS = 20000
# Above this, the stable ABI's cost is broken down function by function;
# in instructions, which load does not move, it is also the target.
NOTED = 1.03


def load_weave(directory: Path) -> ModuleType:
    """The _weave module built into directory, loaded by path beside the
    installed one: a copy keeps its own statics and its own key."""
    (path,) = directory.glob("_weave.*so")
    found = importlib.util.spec_from_file_location("mivra._weave", path)
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def cases(modules: Path) -> dict[str, Case]:
    import _bench_noop

    cell: int = _bench_noop.cell_addresses()[0]
    destructor: int = _bench_noop.destructor_address()
    found: dict[str, Case] = {}
    for build in BUILDS:
        weave = load_weave(modules / build)
        found[f"sabi/{build}"] = pair_loop(weave.register_native_destructor,
                                           weave.unregister_native_destructor, cell, destructor)
    return found


def run(bench: Bench) -> Json:
    """The rounds, and under callgrind each build's instructions per pair
    and each function's own instructions per pair, so that their difference
    adds up."""
    raw: Json = {"rounds": python_rounds(bench, NAME, SECONDS), "profile": None}
    if have_callgrind():
        base, base_functions = callgrind(bench, NAME, f"sabi/{BUILDS[0]}", 0, inclusive=False)
        raw["profile"] = {}
        for build in BUILDS:
            total, functions = callgrind(bench, NAME, f"sabi/{build}", LOOPS, inclusive=False)
            raw["profile"][build] = {
                "per_loop": (total - base) / LOOPS,
                "functions": {name: (count - base_functions.get(name, 0)) / LOOPS
                              for name, count in functions.items()}}
    return raw


@dataclass(frozen=True)
class Figures:
    rounds: int
    time: dict[str, Stat]  # ns per pair, by build
    cost: Stat  # abi3 over specific, within each round
    counted: dict[str, float] | None  # instructions per pair, by build, and "ratio"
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
                   py_ratio(rounds, "sabi/abi3", "sabi/specific"), counted,
                   sorted(rows, key=lambda row: (-abs(row[3]), row[0]))[:12])


def answer(f: Figures) -> Answer:
    c, cost = f.counted, ratio(f.cost.median)
    values = {b: ns(f.time[b]) for b in BUILDS} | {
        f"{b}_counted": fmt(c[b], 0) if c else "(no valgrind)" for b in BUILDS}
    values |= {"cost": cost, "spread": f"{f.cost.spread:.2f}", "noted": ratio(NOTED),
               "counted": f", {ratio(c['ratio'])} in instructions" if c else ""}
    summary = texts(NAME, ["summary", "within" if f.cost.median <= NOTED else ""], **values)
    lines = section("Cost of the stable ABI", NAME, rounds=f.rounds, **values) + [summary, ""]
    if c is None:
        return Answer(lines + ["valgrind was not found; no profile was taken.", ""])
    if f.cost.median > NOTED:
        lines += prose(NAME, "above", **values)
    lines += prose(NAME, "breakdown")
    lines += md_table(["Function", "Stable ABI", "Version-specific", "Difference"],
                      [[f"`{name}`", fmt(a, 1), fmt(b, 1), f"{d:+,.1f}"]
                       for name, a, b, d in f.differences])
    target = Target(text(NAME, "target", **values), f"{values['abi3_counted']} / "
                    f"{values['specific_counted']}: {ratio(c['ratio'])}; time {cost}",
                    c["ratio"], NOTED)
    return Answer(lines, [target])
