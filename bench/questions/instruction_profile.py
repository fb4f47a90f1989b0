"""Where the Python time goes: callgrind's counts of python_call_path's loops."""

from __future__ import annotations

import functools

from common import (COLOURS, Answer, Axes, Bench, Json, Plot, as_measured, callgrind, fmt,
                    have_callgrind, md_table, prose, ratio, section, text)

NAME = "instruction_profile"
LOOPS = 20000
# Mode -> the python_call_path case it counts.
MODES = {"noop": "pair/noop", "weave": "pair/weave", "floor": "bridge/floor",
         "bridge": "bridge/sorvane"}
FUNCTIONS = {
    "weave": ("PyArg_ParseTuple", "PyLong_AsVoidPtr", "PyBool_FromLong",
              "register_wvls_destructor", "unregister_wvls_destructor", "malloc", "free"),
    "bridge": ("PyImport_Import", "PyObject_GetAttrString", "PyObject_CallObject",
               "PyUnicode_FromString", "PyLong_FromVoidPtr", "PyTuple_Pack", "PyObject_IsTrue"),
}
# As counted: instructions per loop, by mode and function.
figures = as_measured


def run(bench: Bench) -> Json:
    """mode -> instructions per loop, and each listed function's inclusive
    instructions per loop; None without valgrind."""
    if not have_callgrind():
        return None
    base, _ = callgrind(bench, "python_call_path", MODES["noop"], 0)
    result: dict[str, Json] = {}
    for mode, case in MODES.items():
        total, functions = callgrind(bench, "python_call_path", case, LOOPS)
        result[mode] = {
            "per_loop": (total - base) / LOOPS,
            "functions": {name: functions.get(name, 0) / LOOPS
                          for name in FUNCTIONS.get(mode, ())},
        }
    return result


def answer(raw: Json) -> Answer:
    title = "Where the Python time goes (callgrind)"
    if raw is None:
        return Answer(section(title, NAME, "no valgrind"))
    lines = section(title, NAME, loops=f"{LOOPS:,}")
    noop, weave, floor, bridge = (raw[mode]["per_loop"] for mode in MODES)
    lines += prose(NAME, "loops", noop=fmt(noop, 0), weave=fmt(weave, 0), floor=fmt(floor, 0),
                   bridge=fmt(bridge, 0), weave_noop=ratio(weave / noop),
                   floor_weave=ratio(floor / weave), bridge_floor=ratio(bridge / floor))
    plots = []
    for mode in FUNCTIONS:
        lines += prose(NAME, f"inside {mode}")
        lines += md_table(["Function (inclusive)", "Instructions per loop"],
                          [[f"`{name}`", fmt(count, 0)]
                           for name, count in raw[mode]["functions"].items()])
        draw = functools.partial(plot, counted=raw[mode], title=text(NAME, f"title {mode}"))
        plots.append(Plot(f"{NAME}_{mode}", text(NAME, f"plot {mode}"), draw))
        lines += plots[-1].image()
    return Answer(lines, plots=plots)


def plot(ax: Axes, counted: Json, title: str) -> None:
    """The functions' instructions per loop, the first on top, beside the whole loop's."""
    names = list(counted["functions"])[::-1]
    ax.barh(names, [counted["functions"][name] for name in names], color=COLOURS["registry"])
    ax.axvline(counted["per_loop"], color="grey", linestyle="--",
               label=f"the whole loop: {counted['per_loop']:,.0f}")
    ax.set(xlabel="instructions per loop (inclusive)", title=title)
    ax.locator_params(axis="x", nbins=5)
    ax.legend(loc="lower right")
