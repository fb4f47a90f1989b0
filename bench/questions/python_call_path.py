"""Python: the register + unregister pair through mivra.weave and through the
bridge, each against the floor of what it must do: the no-op floor, the
parse floor, direct, the bridge floor and the bridge. Its loops are also
the ones instruction_profile counts. Prose: python_call_path.md.
"""

from __future__ import annotations

from collections.abc import Mapping
from pathlib import Path

from common import (Answer, Axes, Bench, Case, Json, Timed, bar_plot, call_loop, fmt, held_target,
                    ns, pair_loop, py_ratio, py_stat, python_rounds, ratio, section, text, texts)

NAME = "python_call_path"
SECONDS = 0.02
BARS = {"pair/noop": "no-op\nfloor", "pair/parse": "parse\nfloor", "pair/weave": "direct",
        "bridge/floor": "bridge\nfloor", "bridge/sorvane": "bridge"}
# The ratios the section, its targets and its bullets cite: (case, its floor).
RATIOS = {"parse_noop": ("pair/parse", "pair/noop"), "weave_noop": ("pair/weave", "pair/noop"),
          "weave_parse": ("pair/weave", "pair/parse"),
          "floor_weave": ("bridge/floor", "pair/weave"),
          "sorvane_floor": ("bridge/sorvane", "bridge/floor"),
          "sorvane_weave": ("bridge/sorvane", "pair/weave")}
# The targets: the ratio each holds, and its limit.
TARGETS = {"pair": ("weave_noop", 1.3), "bridge": ("sorvane_floor", 1.1)}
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

    noop, weave = _bench_noop, mivra.weave
    pairs = {"pair/noop": (noop.noop, noop.noop),
             "pair/parse": (noop.parse_register, noop.parse_unregister),
             "pair/weave": (weave.register_native_destructor, weave.unregister_native_destructor)}
    calls = {"bridge/floor": (_bench_floor.register_steps, _bench_floor.unregister_steps),
             "bridge/sorvane": (_sorvane.register_destructor_1, _sorvane.unregister_destructor_1)}
    cell, destructor = noop.cell_addresses()[0], noop.destructor_address()
    return ({name: pair_loop(*pair, cell, destructor) for name, pair in pairs.items()}
            | {name: call_loop(*pair) for name, pair in calls.items()})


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
                 {name: py_ratio(raw, *pair) for name, pair in RATIOS.items()}, c)


def answer(f: Timed) -> Answer:
    t, r, c = f.time, f.ratio, f.counted or {}
    targets = {k: held_target(text(NAME, f"target {k}", target=limit), t[RATIOS[within][0]],
                              t[RATIOS[within][1]], r[within], limit, c.get(f"{k} ratio"),
                              [text(NAME, "counted", ratio=ratio(c[f"{k} ratio"]))] if c else [])
               for k, (within, limit) in TARGETS.items()}
    held = {k: target.value for k, target in targets.items()}
    values = {case.split("/")[1]: ns(stat) for case, stat in t.items()}
    values |= {name: ratio(stat.median) for name, stat in r.items()}
    values |= {"n_" + "_".join(k.split()): fmt(v, 0) if k in COUNTED or k in SUMS else ratio(v)
               for k, v in c.items()}
    lines = section("Python: the call path", NAME, rounds=f.rounds, **values)
    # Why the pair misses its target, if it does, and where the bridge stands;
    # the counted blocks only where callgrind counted.
    n, pair, bridge = "counted" if c else "", TARGETS["pair"][1], TARGETS["bridge"][1]
    behind = [texts(NAME, ["pair", n and "pair counted", "pair cannot go"], target=pair,
                    more=fmt(t["pair/weave"].median - t["pair/noop"].median), **values)
              ] if held["pair"] > pair else []
    behind += [texts(NAME, ["bridge", n and "bridge counted"], "; ", target=bridge,
                     verdict="met" if held["bridge"] <= bridge else "missed", **values) + ".",
               texts(NAME, ["bridge direct", n and "bridge direct counted"], **values) + ". "
               + text(NAME, "bridge not registry")]
    return Answer(lines, list(targets.values()), behind, [lambda ax: plot(ax, f)])


def plot(ax: Axes, f: Timed) -> None:
    bar_plot(ax, {label: f.time[name] for name, label in BARS.items()},
             ["grey", "silver", "tab:blue", "grey", "tab:purple"], yscale="log", labels=True,
             ylabel="ns per register + unregister", title="Python: call path")
