"""Free-threaded scaling: the Python register + unregister pair, the road's
pair and mivra::per_thread<T>::get() on 1 to 16 threads at once of a
free-threaded CPython 3.14, as cost per thread and as efficiency against one
thread. Unpinned: the threads spread over every CPU the driver had.
"""

from __future__ import annotations

import json
import os
import statistics
import subprocess
from collections.abc import Mapping
from pathlib import Path

from common import Answer, Bench, Json, fmt, md_table

ROOT = Path(__file__).resolve().parents[2]
SCALING = ROOT / "bench" / "free_threaded"
SHARED = "python pair, shared destructor int"
OWN = "python pair, own destructor int"


def interpreter() -> tuple[str | None, str]:
    """The free-threaded python, or None and why there is none."""
    found = subprocess.run([str(ROOT / "tools" / "free-threaded-python.sh")],
                           capture_output=True, text=True)
    if found.returncode == 3:
        return None, found.stderr.strip()
    found.check_returncode()
    return found.stdout.strip(), ""


def prepare(bench: Bench, python: str) -> tuple[Path, Path]:
    """A venv of that interpreter with mivra from this tree, and the helper
    module built for it."""
    base = bench.build / "free-threaded"
    venv = base / "venv"
    vpy = venv / "bin" / "python"
    pip = [str(vpy), "-m", "pip", "install", "-q"]
    if not (venv / ".created").exists():
        subprocess.run([python, "-m", "venv", str(venv)], check=True)
        subprocess.run([*pip, "scikit-build-core", "ninja", "cmake"], check=True)
        (venv / ".created").touch()
    subprocess.run([*pip, "--no-build-isolation", str(ROOT)], check=True, cwd=ROOT)
    modules = base / "threads"
    tools = venv / "bin"
    subprocess.run([str(tools / "cmake"), "-S", str(SCALING), "-B", str(modules), "-G", "Ninja",
                    f"-DPython_EXECUTABLE={vpy}", f"-DCMAKE_MAKE_PROGRAM={tools / 'ninja'}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run([str(tools / "cmake"), "--build", str(modules)], check=True,
                   stdout=subprocess.DEVNULL)
    return vpy, modules


def run(bench: Bench) -> Json:
    python, missing = interpreter()
    if python is None:
        return {"missing": missing}
    vpy, modules = prepare(bench, python)
    out = bench.build / "free_threaded_scaling.json"
    cpus = bench.cpus
    subprocess.run([str(vpy), str(SCALING / "scaling.py"), str(modules), str(out),
                    str(bench.rounds)], check=True, preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    version = subprocess.run([str(vpy), "-c", "import sys; print(sys.version.split()[0])"],
                             capture_output=True, text=True, check=True).stdout.strip()
    return {**json.loads(out.read_text()), "cpus": len(cpus), "python": version}


def per_thread_ns(raw: Json, case: str, threads: int) -> float:
    seconds: list[float] = raw["cases"][case][str(threads)]
    return statistics.median(seconds) * 1e9


def efficiency(raw: Json, case: str, threads: int) -> float:
    """One thread's cost over the cost on `threads`, taken within each round."""
    one: list[float] = raw["cases"][case]["1"]
    many: list[float] = raw["cases"][case][str(threads)]
    return statistics.median(a / b for a, b in zip(one, many))


def answer(raw: Json, results: Mapping[str, Json]) -> Answer:
    lines = ["## Free-threaded scaling", ""]
    if raw is None or "missing" in raw:
        why = raw["missing"] if raw else "not measured"
        return Answer(lines + [f"Not measured: no free-threaded CPython 3.14 ({why}).", ""])
    threads: list[int] = raw["threads"]
    lines += [
        f"On a free-threaded CPython {raw['python']} (`sys._is_gil_enabled()` is False), "
        f"each case runs the same number of loops on 1 to {threads[-1]} threads that start "
        f"together, unpinned on {raw['cpus']} CPUs, in {len(raw['cases'][SHARED]['1'])} "
        "rounds that rotate the order of the thread counts (`bench/free_threaded`). Cost is "
        "each thread's time per loop, the median over the rounds; efficiency is the cost on "
        "one thread over the cost on N, so 1.00 is perfect scaling. The road and "
        "`per_thread<T>::get()` loop natively with the interpreter detached.", ""]
    header = ["Case"] + [f"{n} thread{'s' if n > 1 else ''}" for n in threads]
    rows = [[case] + [f"{fmt(per_thread_ns(raw, case, n))} ns ({efficiency(raw, case, n):.2f})"
                      for n in threads] for case in raw["cases"]]
    lines += ["ns per loop on each thread (efficiency against one thread):", ""]
    lines += md_table(header, rows)
    most = threads[-1]
    shared, own = per_thread_ns(raw, SHARED, most), per_thread_ns(raw, OWN, most)
    lines += [
        "The two Python rows differ only in the destructor int. `register_native_destructor` "
        "takes its arguments as a tuple (METH_VARARGS), so every call takes and drops a "
        "reference to each argument. On a free-threaded build an object's reference count is "
        "cheap only on the thread that made it; on any other thread it is an atomic operation "
        "on the object's shared count. In the first row every thread passes one int that the "
        "starting thread made, so all of them update that one count, on one cache line; in the "
        f"second each passes an equal int made on itself (`int(str(...))`). On {most} threads "
        f"the pair costs {fmt(shared)} ns with the shared int and {fmt(own)} ns with its own: "
        f"{shared / own:.2f} times as much, which is what sharing the int costs. A caller that "
        "passes one address from many threads can keep a copy per thread. An int written as a "
        "literal in the calling code costs nothing of this: the free-threaded build makes code "
        "constants immortal, and an immortal object's count is never written.", ""]
    return Answer(lines)
