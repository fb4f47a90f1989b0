"""End-to-end self-test: ``python -m mivra.selftest``.

Runs the self-test module's counting destructors across real threads, through
the bridge, ``mivra.weave`` and the registry, and prints one row a scenario.
Exits 0 when every scenario held and 1 when one did not.
"""

from __future__ import annotations

import sys
import threading
from collections.abc import Callable, Sequence
from dataclasses import dataclass

from mivra import _sorvane

Observed = dict[str, object]


@dataclass(frozen=True)
class Scenario:
    name: str
    expected: Observed
    run: Callable[[], Observed]


def _on_thread(body: Callable[[], object]) -> object:
    """Runs body on a new thread and returns its result once the thread has ended."""
    results: list[object] = []
    thread = threading.Thread(target=lambda: results.append(body()))
    thread.start()
    thread.join()
    return results[0] if results else "no result"


def _counts(prefix: str = "") -> Observed:
    observed: Observed = {}
    for cell, getter in (
        (1, _sorvane.get_destructor_called_1),
        (2, _sorvane.get_destructor_called_2),
    ):
        try:
            observed[f"{prefix}count{cell}"] = getter()
        except RuntimeError as error:
            observed[f"{prefix}count{cell}"] = f"RuntimeError: {error}"
    return observed


def _calls(*functions: Callable[[], object]) -> Callable[[], object]:
    def body() -> object:
        return tuple(function() for function in functions)

    return body


def _one_registration() -> Observed:
    _on_thread(_sorvane.register_destructor_1)
    return _counts()


def _threads(count: int) -> Callable[[], Observed]:
    def run() -> Observed:
        threads = [threading.Thread(target=_sorvane.register_destructor_1) for _ in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        return _counts()

    return run


def _in_order(*functions: Callable[[], object]) -> Callable[[], Observed]:
    def run() -> Observed:
        _on_thread(_calls(*functions))
        return _counts()

    return run


def _two_threads_add_then_reset() -> Observed:
    start = threading.Barrier(2)

    def body() -> None:
        start.wait()
        _sorvane.register_destructor_1()
        _sorvane.register_destructor_reset_1()

    threads = [threading.Thread(target=body) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return _counts()


def _unregister_same_thread() -> Observed:
    results = _on_thread(
        _calls(
            _sorvane.register_destructor_1,
            _sorvane.unregister_destructor_1,
            _sorvane.unregister_destructor_1,
        )
    )
    assert isinstance(results, tuple)
    return {"first": results[1], "second": results[2], **_counts()}


def _owner_waiting(label: str, between: Callable[[], object]) -> Observed:
    """Cell 1 registered on a thread that stays alive while `between` runs here."""
    registered = threading.Event()
    release = threading.Event()

    def owner() -> None:
        try:
            _sorvane.register_destructor_1()
        finally:
            # A registration that raises fails the scenario; it must not
            # leave the main thread waiting for ever.
            registered.set()
        release.wait()

    thread = threading.Thread(target=owner)
    thread.start()
    registered.wait()
    try:
        during = between()
        alive = _counts("alive:")
    finally:
        release.set()
        thread.join()
    return {label: during, **alive, **_counts()}


def _unregister_other_thread() -> Observed:
    return _owner_waiting("other", lambda: _on_thread(_sorvane.unregister_destructor_1))


def _reset_keeps_registrations() -> Observed:
    # A count to clear first, so the reset is seen to act.
    _on_thread(_sorvane.register_destructor_2)
    return {"before": _counts()["count2"], **_owner_waiting("reset", _sorvane.reset)}


SCENARIOS: Sequence[Scenario] = (
    Scenario("one registration, counted once", {"count1": 1, "count2": 0}, _one_registration),
    Scenario("16 threads, counted 16 times", {"count1": 16, "count2": 0}, _threads(16)),
    Scenario(
        "same registration twice on one thread",
        {"count1": 2, "count2": 0},
        _in_order(_sorvane.register_destructor_1, _sorvane.register_destructor_1),
    ),
    Scenario(
        "add then reset: oldest runs first",
        {"count1": 100, "count2": 0},
        _in_order(_sorvane.register_destructor_1, _sorvane.register_destructor_reset_1),
    ),
    Scenario(
        "reset then add: oldest runs first",
        {"count1": 101, "count2": 0},
        _in_order(_sorvane.register_destructor_reset_1, _sorvane.register_destructor_1),
    ),
    Scenario("two threads, each add then reset", {"count1": 100, "count2": 0}, _two_threads_add_then_reset),
    Scenario(
        "unregister twice on the registering thread",
        {"first": 1, "second": 0, "count1": 0, "count2": 0},
        _unregister_same_thread,
    ),
    Scenario(
        "both cell 1 destructors removed by one unregister",
        {"count1": 0, "count2": 0},
        _in_order(
            _sorvane.register_destructor_1,
            _sorvane.register_destructor_reset_1,
            _sorvane.unregister_destructor_1,
        ),
    ),
    Scenario(
        "unregister from another thread finds nothing",
        {"other": 0, "alive:count1": 0, "alive:count2": 0, "count1": 1, "count2": 0},
        _unregister_other_thread,
    ),
    Scenario(
        "unregister cell 2 leaves cell 1 registered",
        {"count1": 1, "count2": 0},
        _in_order(_sorvane.register_destructor_1, _sorvane.unregister_destructor_2),
    ),
    Scenario(
        "both cells",
        {"count1": 1, "count2": 1},
        _in_order(_sorvane.register_destructor_1, _sorvane.register_destructor_2),
    ),
    Scenario(
        "reset leaves registrations in place",
        {"before": 1, "reset": None, "alive:count1": 0, "alive:count2": 0, "count1": 1, "count2": 0},
        _reset_keeps_registrations,
    ),
)


def run(scenarios: Sequence[Scenario] = SCENARIOS) -> list[tuple[Scenario, Observed, bool]]:
    rows = []
    for scenario in scenarios:
        _sorvane.reset()
        try:
            observed = scenario.run()
        except Exception as error:  # a failing scenario is a row, not a crash
            observed = {"raised": f"{type(error).__name__}: {error}"}
        rows.append((scenario, observed, observed == scenario.expected))
    _sorvane.reset()
    return rows


def _format(values: Observed) -> str:
    return " ".join(f"{key}={value}" for key, value in values.items())


def main() -> int:
    rows = run()
    table = [("scenario", "expected", "observed", "ok")] + [
        (scenario.name, _format(scenario.expected), _format(observed), "yes" if ok else "NO")
        for scenario, observed, ok in rows
    ]
    widths = [max(len(row[column]) for row in table) for column in range(4)]
    for index, row in enumerate(table):
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())
        if index == 0:
            print("  ".join("-" * width for width in widths))
    failed = sum(not ok for _, _, ok in rows)
    print(f"\n{len(rows) - failed} of {len(rows)} scenarios held")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
