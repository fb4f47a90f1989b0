"""The road: the register + unregister pair through the wvls_registry_t of
the loaded mivra._weave, against the exports called by name and against the
bridge; looped in native code (bench/bench_road.cpp) in rotated rounds, and
as the pair cases of bench/native_bench.cpp.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path

from common import (Answer, Bench, Case, Json, Stat, Target, fmt, md_table, native_cases, native_loop,
                    native_stats, py_ratio, py_stat, python_rounds, ratio)

TARGET = 1.05
SECONDS = 0.02

PROSE = (
    "One loop is a registration and its unregistration on an empty list, looped in "
    "native code (`bench/bench_road.cpp`), in the same interleaved rounds as the "
    "Python cases. *Direct* calls the exports by name through the PLT, as a client "
    "linking the registry does (the registry built from its own source into "
    "`mivra_bench_weave`); *road* calls the loaded `mivra._weave`'s exports through "
    "the `wvls_registry_t` that `_py_import_wvls_registry` filled at import; *bridge* "
    "goes through `mivra.weave` with the interpreter attached. Google Benchmark "
    "times the same pair natively (`pair/direct`, `pair/road` in "
    "`bench/native_bench.cpp`), the struct filled with the very functions the direct "
    "case calls, so only the call differs.")


def cases(modules: Path) -> dict[str, Case]:
    import _bench_road

    return {
        "road/direct": native_loop(_bench_road.direct),
        "road/registry": native_loop(_bench_road.road),
        "road/bridge": native_loop(_bench_road.bridge),
    }


def run(bench: Bench) -> Json:
    return {"rounds": python_rounds(bench, "road", SECONDS),
            "native": native_cases(bench, "pair")}


@dataclass(frozen=True)
class Figures:
    direct: Stat
    road: Stat
    bridge: Stat
    road_ratio: Stat  # within each round
    bridge_ratio: Stat
    gb_direct: Stat
    gb_road: Stat


def figures(raw: Json, results: Mapping[str, Json]) -> Figures:
    rounds, native = raw["rounds"], native_stats(raw["native"])
    return Figures(py_stat(rounds, "road/direct"), py_stat(rounds, "road/registry"),
                   py_stat(rounds, "road/bridge"), py_ratio(rounds, "road/registry", "road/direct"),
                   py_ratio(rounds, "road/bridge", "road/direct"),
                   native[("pair", "direct")]["time_ns"], native[("pair", "road")]["time_ns"])


def answer(f: Figures) -> Answer:
    direct, road, bridge = f.direct, f.road, f.bridge
    road_ratio, bridge_ratio, gb_direct, gb_road = f.road_ratio, f.bridge_ratio, f.gb_direct, f.gb_road
    gb_ratio = gb_road.median / gb_direct.median
    target = Target(f"road pair ≤ {TARGET}× direct calls of the exports",
                    f"{fmt(road.median)} ns / {fmt(direct.median)} ns: {ratio(road_ratio.median)} "
                    f"± {road_ratio.spread:.2f}; native {ratio(gb_ratio)}",
                    max(road_ratio.median, gb_ratio), TARGET)
    lines = ["## The road: the pair through wvls_registry_t", "", PROSE, ""]
    lines += md_table(["Target", "Measured", ""], [target.row()])
    lines += md_table(
        ["Loop", "ns per loop", "Ratio"],
        [["direct: the exports by name", f"{fmt(direct.median)} ± {fmt(direct.spread)}", ""],
         ["road: `wvls_registry_t` of the loaded `mivra._weave`",
          f"{fmt(road.median)} ± {fmt(road.spread)}", f"{ratio(road_ratio.median)} direct"],
         ["bridge: `_py_register_wvls_destructor` and `_py_unregister_wvls_destructor`",
          f"{fmt(bridge.median)} ± {fmt(bridge.spread)}", f"{ratio(bridge_ratio.median)} direct"],
         ["Google Benchmark, direct", f"{fmt(gb_direct.median)} ± {fmt(gb_direct.spread)}", ""],
         ["Google Benchmark, road", f"{fmt(gb_road.median)} ± {fmt(gb_road.spread)}",
          f"{ratio(gb_ratio)} direct"]])
    return Answer(lines, [target])

