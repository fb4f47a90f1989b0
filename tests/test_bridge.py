"""The client bridge, seen through mivra._sorvane, the module that uses it.

The bridge looks up mivra.weave and its function on every call, so each test
puts a stand-in into sys.modules or onto the module and watches what reaches
it, what comes back, and which references are left behind.
"""

import ctypes
import importlib.abc
import importlib.machinery
import sys
import types
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

import pytest

import mivra.weave
from mivra import _sorvane, _weave

from support import (
    VALUE_1,
    VALUE_2,
    Registration,
    cell_content,
    held_only_by,
    recorded_registration,
    refcounts,
    run_on_thread,
)

# The counts are process-wide: every test starts and ends with them at zero.
pytestmark = pytest.mark.usefixtures("clean_counts")

FUNCTION_NAMES = {
    "register": "register_native_destructor",
    "unregister": "unregister_native_destructor",
}


@pytest.fixture(scope="module")
def cell_1() -> Registration:
    return recorded_registration(_sorvane.register_destructor_1)


# --- failure paths ---------------------------------------------------------


class RefusingFinder(importlib.abc.MetaPathFinder):
    """Makes the import of mivra.weave itself raise."""

    def __init__(self, error: BaseException) -> None:
        self.error = error

    def find_spec(
        self, fullname: str, path: Sequence[str] | None, target: types.ModuleType | None = None
    ) -> importlib.machinery.ModuleSpec | None:
        if fullname == "mivra.weave":
            raise self.error
        return None


class FalsehoodError(Exception):
    pass


class UntestableTruth:
    """A result whose truth test raises."""

    def __init__(self, error: BaseException) -> None:
        self.error = error

    def __bool__(self) -> bool:
        raise self.error


@dataclass
class Failure:
    """A broken mivra.weave, installed, plus what must come out of it."""

    objects: dict[str, object] = field(default_factory=dict)
    check: Callable[[BaseException], None] = lambda error: None


def fake_module(**attributes: object) -> types.ModuleType:
    module = types.ModuleType("mivra.weave")
    for name, value in attributes.items():
        setattr(module, name, value)
    return module


def not_importable(patch: pytest.MonkeyPatch, function: str) -> Failure:
    patch.setitem(sys.modules, "mivra.weave", None)

    def check(error: BaseException) -> None:
        assert isinstance(error, ImportError)
        assert error.name == "mivra.weave"

    return Failure(check=check)


def import_raises(patch: pytest.MonkeyPatch, function: str) -> Failure:
    error = LookupError("mivra.weave refuses to load")
    finder = RefusingFinder(error)
    patch.delitem(sys.modules, "mivra.weave")
    patch.setattr(sys, "meta_path", [finder, *sys.meta_path])

    def check(raised: BaseException) -> None:
        assert raised is error

    return Failure({"finder": finder, "error": error}, check)


def attribute_missing(patch: pytest.MonkeyPatch, function: str) -> Failure:
    # The other function is real, so only the missing one can fail.
    other = next(name for name in FUNCTION_NAMES.values() if name != function)
    module = fake_module(**{other: getattr(_weave, other)})
    patch.setitem(sys.modules, "mivra.weave", module)

    def check(error: BaseException) -> None:
        assert isinstance(error, AttributeError)
        assert error.name == function
        assert error.obj is module

    return Failure({"module": module}, check)


def not_callable(patch: pytest.MonkeyPatch, function: str) -> Failure:
    thing = object()
    module = fake_module(**{function: thing})
    patch.setitem(sys.modules, "mivra.weave", module)

    def check(error: BaseException) -> None:
        assert isinstance(error, TypeError)
        assert str(error) == "'object' object is not callable"

    return Failure({"module": module, "attribute": thing}, check)


def call_raises(patch: pytest.MonkeyPatch, function: str) -> Failure:
    error = RuntimeError("the registry said no")
    received: list[tuple[object, ...]] = []

    def refuse(*args: object) -> object:
        received.append(args)
        raise error

    module = fake_module(**{function: refuse})
    patch.setitem(sys.modules, "mivra.weave", module)

    def check(raised: BaseException) -> None:
        assert raised is error
        assert len(received) == 1 and held_only_by(received[0])

    return Failure({"module": module, "function": refuse, "error": error}, check)


def truth_raises(patch: pytest.MonkeyPatch, function: str) -> Failure:
    error = FalsehoodError("no truth in this result")
    result = UntestableTruth(error)

    def answer(cell: int) -> object:
        return result

    module = fake_module(**{function: answer})
    patch.setitem(sys.modules, "mivra.weave", module)

    def check(raised: BaseException) -> None:
        assert raised is error

    return Failure({"module": module, "function": answer, "result": result, "error": error}, check)


FAILURES: list[Any] = [
    pytest.param(op, install, id=f"{op}-{install.__name__}")
    for install in (not_importable, import_raises, attribute_missing, not_callable, call_raises)
    for op in ("register", "unregister")
] + [pytest.param("unregister", truth_raises, id="unregister-truth_raises")]


@pytest.mark.parametrize(("op", "install"), FAILURES)
def test_failure_propagates_and_changes_nothing(
    op: str,
    install: Callable[[pytest.MonkeyPatch, str], Failure],
    monkeypatch: pytest.MonkeyPatch,
    cell_1: Registration,
) -> None:
    failure = install(monkeypatch, FUNCTION_NAMES[op])
    before = refcounts(failure.objects)

    def body() -> None:
        if op == "unregister":
            # A registration the failed unregistration must leave in place.
            _weave.register_native_destructor(*cell_1)
        try:
            getattr(_sorvane, f"{op}_destructor_1")()
        except BaseException as error:
            # The traceback's frames would hold the objects being counted.
            error.__traceback__ = None
            failure.check(error)
        else:
            pytest.fail("the bridge reported success")

    run_on_thread(body)
    assert refcounts(failure.objects) == before
    # Only the direct registration, if any, reached the registry.
    assert _sorvane.get_destructor_called_1() == (1 if op == "unregister" else 0)
    assert _sorvane.get_destructor_called_2() == 0


# --- successful calls --------------------------------------------------------


@pytest.mark.parametrize(
    "result",
    [None, 0, [], object(), "anything"],
    ids=["None", "zero", "empty-list", "object", "string"],
)
def test_any_registration_result_is_success(result: object, monkeypatch: pytest.MonkeyPatch) -> None:
    received: list[tuple[object, ...]] = []

    def register(*args: object) -> object:
        received.append(args)
        return result

    monkeypatch.setattr(mivra.weave, "register_native_destructor", register)
    before = refcounts({"function": register, "result": result})

    assert _sorvane.register_destructor_1() is None

    assert refcounts({"function": register, "result": result}) == before
    assert len(received) == 1 and len(received[0]) == 2
    assert all(type(value) is int for value in received[0])
    assert held_only_by(received[0])


@pytest.mark.parametrize(
    ("result", "expected"),
    [(True, 1), (False, 0), (None, 0), ([], 0), ([0], 1), ("x", 1)],
    ids=["True", "False", "None", "empty-list", "list", "string"],
)
def test_unregistration_result_is_read_by_its_truth(
    result: object, expected: int, monkeypatch: pytest.MonkeyPatch
) -> None:
    received: list[tuple[object, ...]] = []

    def unregister(*args: object) -> object:
        received.append(args)
        return result

    monkeypatch.setattr(mivra.weave, "unregister_native_destructor", unregister)
    before = refcounts({"function": unregister, "result": result})

    answer = _sorvane.unregister_destructor_1()

    assert type(answer) is int and answer == expected
    assert refcounts({"function": unregister, "result": result}) == before
    assert len(received) == 1 and len(received[0]) == 1
    assert type(received[0][0]) is int
    assert held_only_by(received[0])


@pytest.mark.parametrize(
    ("register", "cell_points_at"),
    [
        (_sorvane.register_destructor_1, VALUE_1),
        (_sorvane.register_destructor_reset_1, VALUE_1),
        (_sorvane.register_destructor_2, VALUE_2),
    ],
    ids=["destructor_1", "destructor_reset_1", "destructor_2"],
)
def test_registration_passes_the_cell_address(register: Callable[[], object], cell_points_at: int) -> None:
    cell, _ = recorded_registration(register)
    # The cell itself, not what it holds: one more step reaches the value.
    assert ctypes.c_int32.from_address(cell_content(cell)).value == cell_points_at


def test_addresses_tell_cells_and_destructors_apart() -> None:
    add_1 = recorded_registration(_sorvane.register_destructor_1)
    reset_1 = recorded_registration(_sorvane.register_destructor_reset_1)
    add_2 = recorded_registration(_sorvane.register_destructor_2)
    assert add_1.cell == reset_1.cell != add_2.cell
    assert len({add_1.destructor, reset_1.destructor, add_2.destructor}) == 3


def test_replacement_takes_effect_at_the_next_call(monkeypatch: pytest.MonkeyPatch) -> None:
    received: list[tuple[object, ...]] = []

    def record(*args: object) -> None:
        received.append(args)

    def body() -> None:
        _sorvane.register_destructor_1()
        with monkeypatch.context() as patch:
            patch.setattr(mivra.weave, "register_native_destructor", record)
            _sorvane.register_destructor_1()
        _sorvane.register_destructor_1()

    run_on_thread(body)
    assert len(received) == 1
    # The first and last calls reached the registry, the middle one did not.
    assert _sorvane.get_destructor_called_1() == 2
