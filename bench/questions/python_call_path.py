"""Python: the register + unregister pair through mivra.weave and through the
bridge, each against the floor of what it must do: the no-op floor, the
parse floor, direct, the bridge floor and the bridge. Its loops are also
the ones instruction_profile counts. Prose: python_call_path.md.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING

from common import (Answer, Bench, Case, Json, Timed, bar_plot, call_loop, fmt, held_target, ns,
                    pair_loop, py_ratio, py_stat, python_rounds, ratio, section, text, texts)

if TYPE_CHECKING:
    from matplotlib.axes import Axes

NAME = "python_call_path"
TARGET_PAIR = 1.3
TARGET_BRIDGE = 1.1
SECONDS = 0.02
BARS = {"pair/noop": "no-op\nfloor", "pair/parse": "parse\nfloor", "pair/weave": "direct",
        "bridge/floor": "bridge\nfloor", "bridge/sorvane": "bridge"}
# (case, its floor): the ratios the section, its targets and its bullets cite.
RATIOS = (("pair/parse", "pair/noop"), ("pair/weave", "pair/noop"), ("pair/weave", "pair/parse"),
          ("bridge/floor", "pair/weave"), ("bridge/sorvane", "bridge/floor"),
          ("bridge/sorvane", "pair/weave"))
# What the section cites of instruction_profile's counts: loops by mode, and
# sums of functions' inclusive counts in one mode.
COUNTED = {"floor": "noop", "direct": "weave", "bridge floor": "floor", "bridge": "bridge"}
SUMS = {"glue": ("weave", ("PyArg_ParseTuple", "PyLong_AsVoidPtr")),
        "registry": ("weave", ("register_wvls_destructor", "unregister_wvls_destructor")),
        "malloc": ("weave", ("malloc", "free")), "import": ("bridge", ("PyImport_Import",)),
        "getattr": ("bridge", ("PyObject_GetAttrString",))}


def cases(modules: Path) -> dict[str, Case]:
    import _bench_floor
    import _bench_noop

    import mivra.weave
    from mivra import _sorvane

    cell: int = _bench_noop.cell_addresses()[0]
    destructor: int = _bench_noop.destructor_address()
    return {
        "pair/noop": pair_loop(_bench_noop.noop, _bench_noop.noop, cell, destructor),
        "pair/parse": pair_loop(_bench_noop.parse_register, _bench_noop.parse_unregister,
                                cell, destructor),
        "pair/weave": pair_loop(mivra.weave.register_native_destructor,
                                mivra.weave.unregister_native_destructor, cell, destructor),
        "bridge/floor": call_loop(_bench_floor.register_steps, _bench_floor.unregister_steps),
        "bridge/sorvane": call_loop(_sorvane.register_destructor_1,
                                    _sorvane.unregister_destructor_1),
    }


def run(bench: Bench) -> Json:
    return python_rounds(bench, NAME, SECONDS)


def figures(raw: Json, results: Mapping[str, Json]) -> Timed:
    """Times by case, ratios by RATIOS, and instruction_profile's counts."""
    p, c = results.get("instruction_profile"), None
    if p is not None:
        c = {k: p[mode]["per_loop"] for k, mode in COUNTED.items()}
        c |= {k: sum(p[mode]["functions"][n] for n in names) for k, (mode, names) in SUMS.items()}
        c["without registry"] = (c["direct"] - c["registry"]) / c["floor"]
        c["pair ratio"] = c["direct"] / c["floor"]
        c["bridge ratio"] = c["bridge"] / c["bridge floor"]
    return Timed(raw["rounds"], {name: py_stat(raw, name) for name in BARS},
                 {pair: py_ratio(raw, *pair) for pair in RATIOS}, c)


def answer(f: Timed) -> Answer:
    t, r = f.time, f.ratio
    pair, bridge = r[("pair/weave", "pair/noop")], r[("bridge/sorvane", "bridge/floor")]
    c = f.counted or {}
    held = {"pair": c["pair ratio"] if c else pair.median,
            "bridge": c["bridge ratio"] if c else bridge.median}
    notes = {k: [text(NAME, "counted", ratio=ratio(v))] if c else [] for k, v in held.items()}
    targets = [held_target(text(NAME, "target pair", target=TARGET_PAIR), t["pair/weave"],
                           t["pair/noop"], pair, TARGET_PAIR, c.get("pair ratio"), notes["pair"]),
               held_target(text(NAME, "target bridge", target=TARGET_BRIDGE), t["bridge/sorvane"],
                           t["bridge/floor"], bridge, TARGET_BRIDGE, c.get("bridge ratio"),
                           notes["bridge"])]
    values = {case.split("/")[1]: ns(stat) for case, stat in t.items()}
    values |= {f"{a.split('/')[1]}_{b.split('/')[1]}": ratio(v.median) for (a, b), v in r.items()}
    values |= {"n_" + "_".join(k.split()): fmt(v, 0) for k, v in c.items()}
    if c:
        values |= {"without_registry": ratio(c["without registry"]),
                   "bridge_ratio": ratio(c["bridge ratio"])}
    lines = section("Python: the call path", NAME, rounds=f.rounds, **values)
    # Why the pair misses its target, if it does, and where the bridge stands;
    # the counted blocks only where callgrind counted.
    n = "counted" if c else ""
    behind = [texts(NAME, ["pair", n and "pair counted", "pair cannot go"], target=TARGET_PAIR,
                    more=fmt(t["pair/weave"].median - t["pair/noop"].median), **values)
              ] if held["pair"] > TARGET_PAIR else []
    behind += [texts(NAME, ["bridge", n and "bridge counted"], "; ", target=TARGET_BRIDGE,
                     verdict="met" if held["bridge"] <= TARGET_BRIDGE else "missed",
                     **values) + ".",
               texts(NAME, ["bridge direct", n and "bridge direct counted"], **values) + ". "
               + text(NAME, "bridge not registry")]
    return Answer(lines, targets, behind, [lambda ax: plot(ax, f)])


def plot(ax: Axes, f: Timed) -> None:
    bar_plot(ax, {label: f.time[name] for name, label in BARS.items()},
             ["grey", "silver", "tab:blue", "grey", "tab:purple"], yscale="log",
             ylabel="ns per register + unregister", title="Python: call path")
    for i, name in enumerate(BARS):
        ax.text(i, f.time[name].median, f"{f.time[name].median:.0f}", ha="center", va="bottom")
