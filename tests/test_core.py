"""The reference helpers that every native module exports, called through
ctypes.PyDLL, which keeps the calling thread attached (the lock held).

Results are taken as plain addresses, never as ctypes.py_object, so that
ctypes adds no reference counting of its own to what is measured; a slot is
a ctypes pointer cell holding id(obj), which in CPython is its address.
"""

import ctypes
import sys
from collections.abc import Iterator
from types import ModuleType

import pytest

from mivra import _sorvane, _weave

from support import run_on_thread

HELPERS = (
    "ConcurrentRegisterReference",
    "ConcurrentGetNewReference",
    "ConcurrentXGetNewReference",
    "ConcurrentTryIncReference",
)
GETTERS = ("ConcurrentGetNewReference", "ConcurrentXGetNewReference")

# A handle of its own, so no other test's prototype for Py_DecRef interferes.
_python = ctypes.PyDLL(None)
_python.Py_DecRef.argtypes = [ctypes.c_void_p]
_python.Py_DecRef.restype = None


def bind(module: ModuleType) -> ctypes.PyDLL:
    library = ctypes.PyDLL(module.__file__)
    library.ConcurrentRegisterReference.argtypes = [ctypes.c_void_p]
    library.ConcurrentRegisterReference.restype = None
    for name in GETTERS:
        getattr(library, name).argtypes = [ctypes.c_void_p]
        getattr(library, name).restype = ctypes.c_void_p
    library.ConcurrentTryIncReference.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    library.ConcurrentTryIncReference.restype = ctypes.c_int
    return library


@pytest.fixture(params=[_weave, _sorvane], ids=["_weave", "_sorvane"], scope="module")
def library(request: pytest.FixtureRequest) -> ctypes.PyDLL:
    module: ModuleType = request.param
    return bind(module)


@pytest.fixture
def held() -> Iterator[list[int]]:
    """Addresses of references a helper handed out, released afterwards."""
    addresses: list[int] = []
    yield addresses
    for address in addresses:
        _python.Py_DecRef(address)


def slot(obj: object | None) -> ctypes.c_void_p:
    return ctypes.c_void_p(None if obj is None else id(obj))


def test_each_module_exports_its_own_copy() -> None:
    weave, sorvane = bind(_weave), bind(_sorvane)
    for name in HELPERS:
        assert ctypes.cast(getattr(weave, name), ctypes.c_void_p).value != ctypes.cast(
            getattr(sorvane, name), ctypes.c_void_p
        ).value


@pytest.mark.parametrize("name", GETTERS)
def test_get_returns_a_new_reference(library: ctypes.PyDLL, name: str, held: list[int]) -> None:
    obj = object()
    cell = slot(obj)
    before = sys.getrefcount(obj)

    address = getattr(library, name)(ctypes.addressof(cell))

    held.append(address)
    assert address == id(obj)
    assert sys.getrefcount(obj) == before + 1
    assert cell.value == id(obj)


@pytest.mark.parametrize("name", GETTERS)
def test_get_on_an_empty_slot_returns_null(library: ctypes.PyDLL, name: str) -> None:
    cell = slot(None)
    assert getattr(library, name)(ctypes.addressof(cell)) is None
    assert cell.value is None


def test_try_inc_with_the_held_object(library: ctypes.PyDLL, held: list[int]) -> None:
    obj = object()
    cell = slot(obj)
    before = sys.getrefcount(obj)

    assert library.ConcurrentTryIncReference(ctypes.addressof(cell), id(obj)) == 1

    held.append(id(obj))
    assert sys.getrefcount(obj) == before + 1
    assert cell.value == id(obj)


@pytest.mark.parametrize(
    ("in_slot", "expected"),
    [("held", "other"), ("empty", "held"), ("empty", "null"), ("held", "null")],
    ids=["other-object", "empty-slot", "empty-slot-null-expected", "null-expected"],
)
def test_try_inc_refuses_and_changes_nothing(library: ctypes.PyDLL, in_slot: str, expected: str) -> None:
    objects = {"held": object(), "other": object(), "empty": None, "null": None}
    cell = slot(objects[in_slot])
    expected_obj = objects[expected]
    before = {name: sys.getrefcount(obj) for name, obj in objects.items()}

    answer = library.ConcurrentTryIncReference(
        ctypes.addressof(cell), None if expected_obj is None else id(expected_obj)
    )

    assert answer == 0
    assert {name: sys.getrefcount(obj) for name, obj in objects.items()} == before
    assert cell.value == (None if objects[in_slot] is None else id(objects[in_slot]))


@pytest.mark.parametrize("given", ["object", "None", "null"])
def test_register_reference_changes_nothing(library: ctypes.PyDLL, given: str) -> None:
    obj: object = {"object": object(), "None": None, "null": None}[given]
    before = sys.getrefcount(obj)
    library.ConcurrentRegisterReference(None if given == "null" else id(obj))
    assert sys.getrefcount(obj) == before


def test_a_marked_object_is_taken_on_another_thread(library: ctypes.PyDLL, held: list[int]) -> None:
    # Made and marked on this thread, taken on one that does not own it, as a
    # reader without the lock takes it. (An unmarked object there makes the
    # Get functions spin: test_contention covers them, in a child.)
    obj = object()
    library.ConcurrentRegisterReference(id(obj))
    cell = slot(obj)
    before = sys.getrefcount(obj)

    taken = run_on_thread(library.ConcurrentTryIncReference, ctypes.addressof(cell), id(obj))

    assert taken == 1
    held.append(id(obj))
    assert sys.getrefcount(obj) == before + 1
