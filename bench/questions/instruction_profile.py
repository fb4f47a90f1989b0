"""Where the Python time goes: instructions per register + unregister loop of
the python_call_path loops, counted by callgrind, and the functions inside
the direct and the bridge loops.
"""

from __future__ import annotations

from collections.abc import Mapping

from common import Answer, Bench, Json, callgrind, fmt, have_callgrind, md_table, ratio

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
NO_VALGRIND = "valgrind was not found; no profile was taken."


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


def figures(raw: Json, results: Mapping[str, Json]) -> Json:
    """As counted: instructions per loop, by mode and function."""
    return raw


def answer(raw: Json) -> Answer:
    lines = ["## Where the Python time goes (callgrind)", ""]
    if raw is None:
        return Answer(lines + [NO_VALGRIND, ""])
    lines += [f"Instructions per register + unregister loop: {LOOPS:,} loops under "
              "callgrind, less a run without any (bench/py_bench.py). A function's figure "
              "is inclusive (it and what it calls), per loop.", ""]
    floor = raw["noop"]["per_loop"]
    weave = raw["weave"]["per_loop"]
    steps = raw["floor"]["per_loop"]
    bridge = raw["bridge"]["per_loop"]
    lines += md_table(["Loop", "Instructions", "Ratio"],
                      [["no-op floor", fmt(floor, 0), ""],
                       ["direct (`mivra.weave`)", fmt(weave, 0), f"{ratio(weave / floor)} floor"],
                       ["bridge floor", fmt(steps, 0), f"{ratio(steps / weave)} direct"],
                       ["bridge", fmt(bridge, 0), f"{ratio(bridge / steps)} its floor"]])
    for mode, title in (("weave", "Inside the direct loop"), ("bridge", "Inside the bridge loop")):
        lines += [f"{title}:", ""]
        lines += md_table(["Function (inclusive)", "Instructions per loop"],
                          [[f"`{name}`", fmt(count, 0)]
                           for name, count in raw[mode]["functions"].items()])
    return Answer(lines)
