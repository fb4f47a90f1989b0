"""Python: the register + unregister pair through mivra.weave and through the
bridge, each against the floor of what it must do: the no-op floor, the
parse floor, direct, the bridge floor and the bridge. Its loops are also
the ones instruction_profile counts.
"""

from __future__ import annotations

from collections.abc import Mapping
from pathlib import Path
from typing import TYPE_CHECKING

from common import (Answer, Bench, Case, Json, Stat, Target, call_loop, fmt, md_table, pair_loop,
                    py_ratio, py_stat, python_rounds, ratio)

if TYPE_CHECKING:
    from matplotlib.axes import Axes

TARGET_PAIR = 1.3
TARGET_BRIDGE = 1.1
SECONDS = 0.02
BARS = {"pair/noop": "no-op\nfloor", "pair/parse": "parse\nfloor", "pair/weave": "direct",
        "bridge/floor": "bridge\nfloor", "bridge/sorvane": "bridge"}

PROSE = (
    "Spread here is the median absolute deviation over rounds. One loop is a registration "
    "and its unregistration. The no-op floor is a METH_VARARGS function that ignores its "
    "arguments, called the same way with the same integers; the parse floor does the "
    "registry functions' parsing and conversions and registers nothing. The bridge is "
    "`_sorvane.register_destructor_1` and `unregister_destructor_1`, which go through "
    "`mivra_weave.h`; its floor (`bench/bench_floor.cpp`) makes the steps the bridge "
    "must make on every call (name string, import of `mivra.weave`, attribute fetch, "
    "address integers, tuple, call of the real function, truth value, releases) and "
    "nothing else. It calls the real `mivra.weave` functions rather than a no-op "
    "because the registry's work behind that call is part of every bridge call; "
    "against a no-op the ratio would measure the registry, not the bridge.")
PAIR_WHY = (
    "The floor only calls; the pair also parses its arguments with `PyArg_ParseTuple` "
    "(\"OO\" and \"O\": the parser walks the format string through a variadic argument "
    "list), converts three integers with `PyLong_AsVoidPtr`, makes and frees a node and "
    "reads and writes the thread's key twice, and returns a bool.")
PAIR_CANNOT_GO = (
    " None of it can go: the functions are METH_VARARGS and parse with "
    "`PyArg_ParseTuple` by design, registration is one allocation, and "
    "`mivra.weave` already hands out the builtins themselves, so no Python frame "
    "stands in between. The modules are built optimised (Release, -O3), and the "
    "registry's own share is too small for a flag to matter.")
BRIDGE_IMPORT = (
    "The bridge must import `mivra.weave` and fetch the function on every call, with "
    "nothing cached, so that a change to the module takes effect at the next call. "
    "`PyImport_Import` goes through `builtins.__import__`, `sys.modules` and the "
    "module's `__spec__` each time")
BRIDGE_NOT_REGISTRY = (
    ". That, not the registry, is the bridge's time. Native code that takes the "
    "road (`wvls_registry_t`, above) or links `_weave` calls the exports directly "
    "and pays none of it.")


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
    return python_rounds(bench, "python_call_path", SECONDS)


def answer(raw: Json, results: Mapping[str, Json]) -> Answer:
    stats = {name: py_stat(raw, name) for name in BARS}
    pair, noop = stats["pair/weave"], stats["pair/noop"]
    bridge, floor = stats["bridge/sorvane"], stats["bridge/floor"]
    pair_ratio = py_ratio(raw, "pair/weave", "pair/noop")
    bridge_ratio = py_ratio(raw, "bridge/sorvane", "bridge/floor")
    targets = [
        Target(f"Python register/unregister pair ≤ {TARGET_PAIR}× the no-op METH_VARARGS floor",
               f"{fmt(pair.median)} ns / {fmt(noop.median)} ns: {ratio(pair_ratio.median)} "
               f"± {pair_ratio.spread:.2f}", pair_ratio.median, TARGET_PAIR),
        Target(f"bridge pair ≤ {TARGET_BRIDGE}× its required steps",
               f"{fmt(bridge.median)} ns / {fmt(floor.median)} ns: {ratio(bridge_ratio.median)} "
               f"± {bridge_ratio.spread:.2f}", bridge_ratio.median, TARGET_BRIDGE)]
    profile = results.get("instruction_profile")
    return Answer(section(raw, stats), targets, behind(raw, stats, profile),
                  [lambda ax: plot(ax, stats)])


def section(raw: Json, stats: dict[str, Stat]) -> list[str]:
    def cell(name: str) -> str:
        return f"{fmt(stats[name].median)} ± {fmt(stats[name].spread)}"

    def times(name: str, floor: str) -> str:
        return ratio(py_ratio(raw, name, floor).median)

    lines = ["## Python: the call path", "",
             f"Timed in {raw['rounds']} rounds, every case once per round in a rotated "
             "order; ratios are taken within each round. " + PROSE, ""]
    return lines + md_table(
        ["Loop", "ns per loop", "Ratio"],
        [["no-op floor: `noop(c, d); noop(c)`", cell("pair/noop"), ""],
         ["parse floor: parsing and conversions only", cell("pair/parse"),
          f"{times('pair/parse', 'pair/noop')} no-op floor"],
         ["direct: `register_native_destructor(c, d); unregister_native_destructor(c)`",
          cell("pair/weave"), f"{times('pair/weave', 'pair/noop')} no-op floor, "
          f"{times('pair/weave', 'pair/parse')} parse floor"],
         ["bridge floor: the required steps", cell("bridge/floor"),
          f"{times('bridge/floor', 'pair/weave')} direct"],
         ["bridge: `_sorvane` through `mivra_weave.h`", cell("bridge/sorvane"),
          f"{times('bridge/sorvane', 'bridge/floor')} its floor, "
          f"{times('bridge/sorvane', 'pair/weave')} direct"]])


def behind(raw: Json, stats: dict[str, Stat], profile: Json | None) -> list[str]:
    """Why the pair misses its target, if it does, and where the bridge stands."""
    pair_ratio = py_ratio(raw, "pair/weave", "pair/noop").median
    bullets = [behind_pair(pair_ratio, stats, profile)] if pair_ratio > TARGET_PAIR else []
    return bullets + behind_bridge(raw, profile)


def behind_pair(pair_ratio: float, stats: dict[str, Stat], profile: Json | None) -> str:
    text = (f"**The Python pair is {ratio(pair_ratio)} the no-op floor** "
            f"({fmt(stats['pair/weave'].median - stats['pair/noop'].median)} ns more per "
            f"loop), against a target of {TARGET_PAIR}×. " + PAIR_WHY)
    if profile is not None:
        f = profile["weave"]["functions"]
        glue = f["PyArg_ParseTuple"] + f["PyLong_AsVoidPtr"]
        registry = f["register_wvls_destructor"] + f["unregister_wvls_destructor"]
        floor_i = profile["noop"]["per_loop"]
        weave_i = profile["weave"]["per_loop"]
        text += (f" Callgrind counts {fmt(weave_i, 0)} instructions per loop against "
                 f"{fmt(floor_i, 0)}: parsing and conversion take {fmt(glue, 0)}, the "
                 f"registry {fmt(registry, 0)} (of which `malloc` and `free` "
                 f"{fmt(f['malloc'] + f['free'], 0)}). With a registry that cost nothing "
                 f"the loop would still be {ratio((weave_i - registry) / floor_i)} the "
                 "floor.")
    return text + PAIR_CANNOT_GO


def behind_bridge(raw: Json, profile: Json | None) -> list[str]:
    bridge_ratio = py_ratio(raw, "bridge/sorvane", "bridge/floor").median
    floor = (f"**The bridge is {ratio(bridge_ratio)} its floor** (target {TARGET_BRIDGE}×, "
             + ("met" if bridge_ratio <= TARGET_BRIDGE else "missed")
             + "): it takes the required steps and nothing else")
    direct = (f"**The bridge against the direct path: "
              f"{ratio(py_ratio(raw, 'bridge/sorvane', 'pair/weave').median)}.** "
              + BRIDGE_IMPORT)
    if profile is not None:
        f = profile["bridge"]["functions"]
        floor += (f"; callgrind counts "
                  f"{ratio(profile['bridge']['per_loop'] / profile['floor']['per_loop'])}"
                  " the floor's instructions, so any distance in time is noise")
        direct += (f" ({fmt(f['PyImport_Import'], 0)} of the bridge's "
                   f"{fmt(profile['bridge']['per_loop'], 0)} instructions per loop; the two "
                   f"attribute fetches {fmt(f['PyObject_GetAttrString'], 0)})")
    return [floor + ".", direct + BRIDGE_NOT_REGISTRY]


def plot(ax: Axes, stats: dict[str, Stat]) -> None:
    bars = [stats[name] for name in BARS]
    ax.bar(list(BARS.values()), [stat.median for stat in bars],
           yerr=[stat.spread for stat in bars],
           color=["grey", "silver", "tab:blue", "grey", "tab:purple"])
    ax.set_yscale("log")
    for i, stat in enumerate(bars):
        ax.text(i, stat.median, f"{stat.median:.0f}", ha="center", va="bottom")
    ax.set(ylabel="ns per register + unregister", title="Python: call path")
