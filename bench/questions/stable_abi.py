"""Cost of the stable ABI: the register + unregister pair through _weave
built on the limited API, as the wheel ships it, against the same sources
built for this interpreter only; timed in rotated rounds, and broken down
function by function under callgrind.
"""

from __future__ import annotations

import importlib.util
from collections.abc import Mapping
from pathlib import Path
from types import ModuleType

from common import (Answer, Bench, Case, Json, Stat, callgrind, fmt, have_callgrind, md_table,
                    pair_loop, py_ratio, py_stat, python_rounds, ratio)

BUILDS = ("abi3", "specific")
SECONDS = 0.02
LOOPS = 20000
# Above this, the stable ABI's cost is broken down function by function.
NOTED = 1.03

BREAKDOWN = (
    "Functions whose own instructions per pair differ between the two builds "
    "(callgrind, self counts, so the differences add up to the gap). Under the "
    "limited API, what the headers would otherwise inline, such as the constants "
    "`Py_True`, `Py_False` and `Py_None`, becomes a call into the interpreter. Any other row "
    "is the interpreter's own work (such as a dictionary lookup) taking another turn, not "
    "the module's.")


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
    return {"rounds": python_rounds(bench, "stable_abi", SECONDS), "profile": profile(bench)}


def profile(bench: Bench) -> Json:
    """Instructions per pair through each build, and each function's own
    instructions per pair, so that their difference adds up."""
    if not have_callgrind():
        return None
    base, base_functions = callgrind(bench, "stable_abi", f"sabi/{BUILDS[0]}", 0, inclusive=False)
    result: dict[str, Json] = {}
    for build in BUILDS:
        total, functions = callgrind(bench, "stable_abi", f"sabi/{build}", LOOPS, inclusive=False)
        result[build] = {
            "per_loop": (total - base) / LOOPS,
            "functions": {name: (count - base_functions.get(name, 0)) / LOOPS
                          for name, count in functions.items()},
        }
    return result


def answer(raw: Json, results: Mapping[str, Json]) -> Answer:
    rounds, profile = raw["rounds"], raw["profile"]
    abi3, specific = py_stat(rounds, "sabi/abi3"), py_stat(rounds, "sabi/specific")
    cost = py_ratio(rounds, "sabi/abi3", "sabi/specific")
    lines = ["## Cost of the stable ABI", "",
             "The wheel's modules are built on the limited API of Python 3.13 (abi3), so one "
             "wheel serves every later CPython with the global lock. `bench/CMakeLists.txt` "
             "builds `_weave` twice from the same sources with the same flags: on the stable "
             "ABI, as the wheel has it, and for this interpreter only. Both copies are loaded "
             "by path into one process, and the register + unregister pair through each is "
             f"timed in the same {rounds['rounds']} rounds as above, in alternating order; the "
             "ratio is taken within each round.", ""]
    lines += timing_table(abi3, specific, profile) + [summary(cost, profile), ""]
    if profile is None:
        return Answer(lines + ["valgrind was not found; no profile was taken.", ""])
    if cost.median > NOTED:
        lines += [f"Above {ratio(NOTED)}, so where it goes:", ""]
    lines += [BREAKDOWN, ""]
    lines += md_table(["Function", "Stable ABI", "Version-specific", "Difference"],
                      [[f"`{name}`", fmt(a, 1), fmt(b, 1), f"{d:+,.1f}"]
                       for name, a, b, d in differences(profile)])
    return Answer(lines)


def timing_table(abi3: Stat, specific: Stat, profile: Json | None) -> list[str]:
    rows = [["stable ABI (`_weave.abi3.so`)", f"{fmt(abi3.median)} ± {fmt(abi3.spread)}"],
            ["this interpreter only", f"{fmt(specific.median)} ± {fmt(specific.spread)}"]]
    header = ["Build", "ns per pair"]
    if profile is not None:
        header.append("Instructions per pair (callgrind)")
        rows[0].append(fmt(profile["abi3"]["per_loop"], 0))
        rows[1].append(fmt(profile["specific"]["per_loop"], 0))
    return md_table(header, rows)


def summary(cost: Stat, profile: Json | None) -> str:
    text = f"**Stable ABI ÷ version-specific: {ratio(cost.median)} ± {cost.spread:.2f} in time"
    if profile is not None:
        text += (f", {ratio(profile['abi3']['per_loop'] / profile['specific']['per_loop'])} "
                 "in instructions")
    text += "**."
    if cost.median <= NOTED:
        text += f" That is within {ratio(NOTED)}: the stable ABI costs nothing worth noting."
    return text


def differences(profile: Json) -> list[tuple[str, float, float, float]]:
    """The functions that differ by at least one instruction per pair, largest first."""
    abi3, specific = profile["abi3"]["functions"], profile["specific"]["functions"]
    rows = []
    for name in set(abi3) | set(specific):
        a, b = abi3.get(name, 0.0), specific.get(name, 0.0)
        if abs(a - b) >= 1.0:
            rows.append((name, a, b, a - b))
    return sorted(rows, key=lambda row: (-abs(row[3]), row[0]))[:12]
