"""Native: what a destructor costs at thread exit, registration and run,
against C++ thread_local and one POSIX key per cell; and what the same
threads cost to create and join. The exit_run cases of
bench/native_bench.cpp. Prose: native_cost_per_destructor.md.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass

from common import (COLOURS, LABELS, MECHANISMS, Answer, Axes, Bench, Json, Stat, Target, fmt,
                    line_plot, native_cases, native_stats, ns, prose, ratio, section, text)

NAME = "native_cost_per_destructor"
COUNTS = (1, 16, 256, 1000)
TARGET = 1.0
COLOURS_BY_LABEL = {LABELS[m]: COLOURS[m] for m in MECHANISMS}


def run(bench: Bench) -> Json:
    return native_cases(bench, "exit_run")


@dataclass(frozen=True)
class Figures:
    # ns per destructor, by "register", "run" or "total", mechanism and N
    per: dict[str, dict[str, dict[int, float]]]
    fixed: dict[str, tuple[float, float]]  # the N = 0 case's register and run, ns
    join: dict[str, dict[int, Stat]]  # create plus join, ns, by mechanism ("none" too) and N
    # The registry's total over another mechanism's, by it and N; None below the noise
    versus: dict[str, dict[int, float | None]]


def figures(raw: Json, results: Mapping[str, Json]) -> Figures:
    native = native_stats(raw)

    def case(m: str, n: int, field: str) -> float:
        return native[("exit_run", m, str(n))][field].median

    per = {k: {m: {n: (case(m, n, f"{k}_ns") - case(m, 0, f"{k}_ns")) / n for n in COUNTS}
               for m in MECHANISMS} for k in ("register", "run")}
    total = per["total"] = {m: {n: per["register"][m][n] + per["run"][m][n] for n in COUNTS}
                            for m in MECHANISMS}
    return Figures(per,
                   {m: (case(m, 0, "register_ns"), case(m, 0, "run_ns")) for m in MECHANISMS},
                   {m: {int(key[2]): fields["time_ns"] for key, fields in native.items()
                        if key[1] == m} for m in MECHANISMS + ("none",)},
                   {m: {n: total["registry"][n] / total[m][n] if total[m][n] > 0 else None
                        for n in COUNTS} for m in MECHANISMS[1:]})


def answer(f: Figures) -> Answer:
    vs_tl = {n: f.versus["thread_local"][n] or 0.0 for n in COUNTS}
    target = Target(text(NAME, "target", target=TARGET),
                    ", ".join(f"N={n}: {ratio(vs_tl[n])}" for n in COUNTS),
                    max(vs_tl.values()), TARGET)
    none = f.join["none"][0]
    cells = {f"{m}_{n}_{k}": fmt(v[m][n]) for n in COUNTS for m in MECHANISMS
             for k, v in f.per.items()}
    cells |= {f"{m}_{n}_versus": ratio(v) if (v := f.versus[m][n]) is not None
              else "n/a: below the noise" for n in COUNTS for m in MECHANISMS[1:]}
    cells |= {f"{m}_fixed_{k}": fmt(f.fixed[m][i]) for m in MECHANISMS
              for i, k in enumerate(("register", "run"))}
    cells |= {f"{m}_{n}_join": f"{ns(f.join[m][n], 1e3, 2)} "
              f"({ratio(f.join[m][n].median / none.median)})" for m in MECHANISMS for n in COUNTS}
    lines = section("Native: cost per destructor", NAME, "cost")
    lines += prose(NAME, "cost table", **cells)
    lines += section("Native: thread create and join", NAME, "join", none=ns(none, 1e3, 2), **cells)
    return Answer(lines, [target], behind_posix_key(f),
                  [lambda ax: plot_cost(ax, f), lambda ax: plot_join(ax, f)])


def behind_posix_key(f: Figures) -> list[str]:
    versus = f.versus["posix_key"]
    behind = [n for n, v in versus.items() if v is None or v > 1.0]
    if not behind:
        return []
    figures = ", ".join(f"{n}: registry {ratio(v)}" if (v := versus[n]) is not None
                        else f"{n}: too cheap to tell from the noise" for n in behind)
    return [text(NAME, "behind posix key", figures=figures)]


def plot_cost(ax: Axes, f: Figures) -> None:
    line_plot(ax, COUNTS, {LABELS[m]: [f.per["total"][m][n] for n in COUNTS] for m in MECHANISMS},
              COLOURS_BY_LABEL, xscale="log", xlabel="destructors per thread (N)",
              ylabel="ns per destructor", title="Native: register + run at thread exit",
              ylim=(0, None))


def plot_join(ax: Axes, f: Figures) -> None:
    line_plot(ax, (0,) + COUNTS, {LABELS[m]: [f.join[m][n].median / 1e3 for n in (0,) + COUNTS]
                                  for m in MECHANISMS}, COLOURS_BY_LABEL,
              (f.join["none"][0].median / 1e3, "no destructors"), linthresh=1, xlim=(0, None),
              xlabel="destructors per thread (N)", ylabel="µs",
              title="Native: thread create + join", ylim=(0, None))
