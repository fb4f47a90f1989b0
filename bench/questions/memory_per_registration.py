"""Memory per registration: the registry's node against glibc's entry and a key's slot."""

from __future__ import annotations

import json
import subprocess

from common import (COLOURS, LABELS, MECHANISMS, Answer, Axes, Bench, Json, Plot, as_measured,
                    fmt, md_table, section, target_rows, text)

# Fewer registrations than this make too few pages for RSS to tell.
RSS_REGISTRATIONS = 100000

NAME = "memory_per_registration"
# As measured: bytes per registration of each mechanism, and the node's size.
figures = as_measured


def run(bench: Bench) -> Json:
    memory: dict[str, Json] = {}
    for mechanism in MECHANISMS:
        done = subprocess.run([str(bench.modules / "mivra_bench_memory"), mechanism],
                              check=True, capture_output=True, text=True)
        memory[mechanism] = json.loads(done.stdout)
        memory["node_size"] = memory[mechanism]["node_size"]
    return memory


def answer(raw: Json) -> Answer:
    reg = raw["registry"]
    lines = section("Memory per registration", NAME, node=raw["node_size"],
                    registrations=f"{reg['registrations']:,}",
                    keys=f"{raw['posix_key']['registrations']:,}")
    lines += md_table(
        ["Mechanism", "Heap bytes", "RSS bytes", "Usable size of one allocation"],
        [[LABELS[m], fmt(raw[m]["heap_bytes"]),
          fmt(raw[m]["rss_bytes"]) if raw[m]["registrations"] >= RSS_REGISTRATIONS
          else "(too few)",
          str(raw[m]["usable_size"]) if raw[m]["usable_size"] >= 0 else "(glibc-internal)"]
         for m in MECHANISMS])
    heap, theirs = reg["heap_bytes"], raw["thread_local"]["heap_bytes"]
    targets = target_rows(NAME, {"heap": 1.0}, {"heap": heap / theirs}, heap=fmt(heap),
                          theirs=fmt(theirs))
    shown = Plot(NAME, text(NAME, "plot"), lambda ax: plot(ax, raw))
    return Answer(lines + shown.image(), targets, plots=[shown])


def plot(ax: Axes, raw: Json) -> None:
    heap = [raw[m]["heap_bytes"] for m in MECHANISMS]
    ax.bar([LABELS[m] for m in MECHANISMS], heap, color=[COLOURS[m] for m in MECHANISMS])
    ax.axhline(raw["node_size"], color="black", linestyle="--",
               label=f"{raw['node_size']}-byte node")
    for i, h in enumerate(heap):
        ax.text(i, h, f"{h:.1f}", ha="center", va="bottom")
    ax.set(ylabel="heap bytes per registration", title="Memory per registration")
    ax.legend()
