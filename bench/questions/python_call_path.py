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

from common import (Answer, Bench, Case, Json, Stat, Target, call_loop, fmt, ns,
                    pair_loop, prose, py_ratio, py_stat, python_rounds, ratio, text)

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


@dataclass(frozen=True)
class Figures:
    rounds: int
    time: dict[str, Stat]  # ns per loop, by case
    ratio: dict[tuple[str, str], Stat]  # within each round, by RATIOS
    counted: dict[str, float] | None  # instruction_profile's counts, per loop


def figures(raw: Json, results: Mapping[str, Json]) -> Figures:
    profile = results.get("instruction_profile")
    counted = None
    if profile is not None:
        direct, bridge = profile["weave"]["functions"], profile["bridge"]["functions"]
        counted = {"floor": profile["noop"]["per_loop"], "direct": profile["weave"]["per_loop"],
                   "bridge floor": profile["floor"]["per_loop"],
                   "bridge": profile["bridge"]["per_loop"],
                   "glue": direct["PyArg_ParseTuple"] + direct["PyLong_AsVoidPtr"],
                   "registry": (direct["register_wvls_destructor"]
                                + direct["unregister_wvls_destructor"]),
                   "malloc": direct["malloc"] + direct["free"],
                   "import": bridge["PyImport_Import"],
                   "getattr": bridge["PyObject_GetAttrString"]}
    return Figures(raw["rounds"], {name: py_stat(raw, name) for name in BARS},
                   {pair: py_ratio(raw, *pair) for pair in RATIOS}, counted)


def answer(f: Figures) -> Answer:
    pair, bridge = f.ratio[("pair/weave", "pair/noop")], f.ratio[("bridge/sorvane", "bridge/floor")]
    targets = [
        Target(f"Python register/unregister pair ≤ {TARGET_PAIR}× the no-op METH_VARARGS floor",
               f"{fmt(f.time['pair/weave'].median)} ns / {fmt(f.time['pair/noop'].median)} ns: "
               f"{ratio(pair.median)} ± {pair.spread:.2f}", pair.median, TARGET_PAIR),
        Target(f"bridge pair ≤ {TARGET_BRIDGE}× its required steps",
               f"{fmt(f.time['bridge/sorvane'].median)} ns / "
               f"{fmt(f.time['bridge/floor'].median)} ns: {ratio(bridge.median)} "
               f"± {bridge.spread:.2f}", bridge.median, TARGET_BRIDGE)]
    values = {case.split("/")[1]: ns(stat) for case, stat in f.time.items()}
    values |= {f"{a.split('/')[1]}_{b.split('/')[1]}": ratio(r.median)
               for (a, b), r in f.ratio.items()}
    lines = ["## Python: the call path", ""] + prose(NAME, "section", rounds=f.rounds, **values)
    return Answer(lines, targets, behind(f), [lambda ax: plot(ax, f)])


def behind(f: Figures) -> list[str]:
    """Why the pair misses its target, if it does, and where the bridge stands."""
    c = f.counted
    counts = {k: fmt(v, 0) for k, v in (c or {}).items()}
    pair = f.ratio[("pair/weave", "pair/noop")].median
    bridge = f.ratio[("bridge/sorvane", "bridge/floor")].median
    bullets = []
    if pair > TARGET_PAIR:
        more = fmt(f.time["pair/weave"].median - f.time["pair/noop"].median)
        why = [text(NAME, "pair", ratio=ratio(pair), more=more, target=TARGET_PAIR)]
        if c is not None:
            why.append(text(NAME, "pair counted", **counts,
                            without=ratio((c["direct"] - c["registry"]) / c["floor"])))
        bullets.append(" ".join(why + [text(NAME, "pair cannot go")]))
    floor = text(NAME, "bridge", ratio=ratio(bridge), target=TARGET_BRIDGE,
                 verdict="met" if bridge <= TARGET_BRIDGE else "missed")
    direct = text(NAME, "bridge direct",
                  ratio=ratio(f.ratio[("bridge/sorvane", "pair/weave")].median))
    if c is not None:
        floor += "; " + text(NAME, "bridge counted", ratio=ratio(c["bridge"] / c["bridge floor"]))
        direct += " " + text(NAME, "bridge direct counted", **counts)
    return bullets + [floor + ".", direct + ". " + text(NAME, "bridge not registry")]


def plot(ax: Axes, f: Figures) -> None:
    bars = [f.time[name] for name in BARS]
    ax.bar(list(BARS.values()), [stat.median for stat in bars],
           yerr=[stat.spread for stat in bars],
           color=["grey", "silver", "tab:blue", "grey", "tab:purple"])
    ax.set_yscale("log")
    for i, stat in enumerate(bars):
        ax.text(i, stat.median, f"{stat.median:.0f}", ha="center", va="bottom")
    ax.set(ylabel="ns per register + unregister", title="Python: call path")
