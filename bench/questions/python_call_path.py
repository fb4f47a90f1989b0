"""Python: the register + unregister pair, direct and through the bridge, against floors."""

from __future__ import annotations

import functools
from collections.abc import Mapping
from pathlib import Path

from common import (Answer, Axes, Case, Json, Plot, Timed, bar_plot, call_loop, fmt, held_target,
                    pair_loop, py_ratio, py_stat, python_rounds, ratio, section, text, texts,
                    timed_values)

NAME = "python_call_path"
run = functools.partial(python_rounds, question=NAME, seconds=0.02)
# Each loop's case, and its bar's label.
LOOPS = {"noop": ("pair/noop", "no-op\nfloor"), "parse": ("pair/parse", "parse\nfloor"),
         "weave": ("pair/weave", "direct"), "floor": ("bridge/floor", "bridge\nfloor"),
         "sorvane": ("bridge/sorvane", "bridge")}
# The ratios the section, its targets and its bullets cite: (loop, its floor).
RATIOS = (("parse", "noop"), ("weave", "noop"), ("weave", "parse"), ("floor", "weave"),
          ("sorvane", "floor"), ("sorvane", "weave"))
TARGETS = {"pair": (("weave", "noop"), 1.3), "bridge": (("sorvane", "floor"), 1.1)}
# What the section cites of instruction_profile's counts besides each mode's
# loop: sums of functions' inclusive counts in one mode.
SUMS = {"glue": ("weave", ("PyArg_ParseTuple", "PyLong_AsVoidPtr")),
        "registry": ("weave", ("register_wvls_destructor", "unregister_wvls_destructor")),
        "malloc": ("weave", ("malloc", "free")), "import": ("bridge", ("PyImport_Import",)),
        "getattr": ("bridge", ("PyObject_GetAttrString",))}


def cases(modules: Path) -> dict[str, Case]:
    import _bench_floor
    import _bench_noop

    import mivra.weave
    from mivra import _sorvane

    noop, weave, floor = _bench_noop, mivra.weave, _bench_floor
    return {"pair/noop": pair_loop(noop.noop, noop.noop),
            "pair/parse": pair_loop(noop.parse_register, noop.parse_unregister),
            "pair/weave": pair_loop(weave.register_native_destructor,
                                    weave.unregister_native_destructor),
            "bridge/floor": call_loop(floor.register_steps, floor.unregister_steps),
            "bridge/sorvane": call_loop(_sorvane.register_destructor_1,
                                        _sorvane.unregister_destructor_1)}


def figures(raw: Json, results: Mapping[str, Json]) -> Timed:
    """Times by loop, ratios by RATIOS, and instruction_profile's counts."""
    p, c = results.get("instruction_profile"), None
    if p is not None:
        c = {mode: counts["per_loop"] for mode, counts in p.items()}
        c |= {k: sum(p[mode]["functions"][n] for n in names) for k, (mode, names) in SUMS.items()}
        c["without_registry_ratio"] = (c["weave"] - c["registry"]) / c["noop"]
        c["pair_ratio"] = c["weave"] / c["noop"]
        c["bridge_ratio"] = c["bridge"] / c["floor"]
    return Timed(raw["rounds"], {loop: py_stat(raw, case) for loop, (case, _) in LOOPS.items()},
                 {(a, b): py_ratio(raw, LOOPS[a][0], LOOPS[b][0]) for a, b in RATIOS}, c)


def answer(f: Timed) -> Answer:
    t, c = f.time, f.counted or {}
    values = timed_values(f)
    targets = {k: held_target(text(NAME, f"target {k}", target=limit), f, compared, limit,
                              c.get(f"{k}_ratio"),
                              [text(NAME, f"target {k} counted", **values)] if c else [])
               for k, (compared, limit) in TARGETS.items()}
    lines = section("Python: the call path", NAME, rounds=f.rounds, **values)
    # Why the pair misses its target, if it does, and where the bridge stands;
    # the counted blocks only where callgrind counted.
    n, pair, bridge = "counted" if c else "", TARGETS["pair"][1], TARGETS["bridge"][1]
    behind = [texts(NAME, ["pair", n and "pair counted", "pair cannot go"], target=pair,
                    more=fmt(t["weave"].median - t["noop"].median), **values)
              ] if targets["pair"].value > pair else []
    behind += [texts(NAME, ["bridge", n and "bridge counted"], "; ", target=bridge,
                     verdict="met" if targets["bridge"].value <= bridge else "missed",
                     **values) + ".",
               texts(NAME, ["bridge direct", n and "bridge direct counted"], **values) + ". "
               + text(NAME, "bridge not registry")]
    shown = Plot(NAME, text(NAME, "plot"), lambda ax: plot(ax, f))
    return Answer(lines + shown.image(), list(targets.values()), behind, [shown])


def plot(ax: Axes, f: Timed) -> None:
    bar_plot(ax, {label: f.time[loop] for loop, (_, label) in LOOPS.items()},
             ["grey", "silver", "tab:blue", "grey", "tab:purple"], yscale="log", labels=True,
             ylabel="ns per register + unregister", title="Python: call path")
