"""Edge cases of mivra._sorvane that the self-test program does not show.

Counts and flags are process-wide, so every test starts and ends with them
cleared. Wrong values reach the destructors through a cell of the test's own,
registered directly with mivra._weave under the destructor's real address.
"""

import ctypes
import importlib
import sys
from collections.abc import Callable
from types import ModuleType
from typing import Any

import pytest

import mivra
from mivra import _sorvane, _weave

from support import Registration, cell_content, recorded_registration, run_on_thread

# The counts are process-wide: every test starts and ends with them at zero.
pytestmark = pytest.mark.usefixtures("clean_counts")

MESSAGES = {
    1: "Incorrect call back address for test_destructor_1",
    2: "Incorrect call back address for test_destructor_2",
}

REGISTER = {
    "destructor_1": (_sorvane.register_destructor_1, 1),
    "destructor_reset_1": (_sorvane.register_destructor_reset_1, 1),
    "destructor_2": (_sorvane.register_destructor_2, 2),
}

GETTERS = {1: _sorvane.get_destructor_called_1, 2: _sorvane.get_destructor_called_2}


@pytest.fixture(scope="module")
def registrations() -> dict[str, Registration]:
    return {name: recorded_registration(register) for name, (register, _) in REGISTER.items()}


def counts(module: ModuleType = _sorvane) -> tuple[int, int]:
    return module.get_destructor_called_1(), module.get_destructor_called_2()


def calling(*names: str) -> Callable[[], list[object]]:
    """A thread body that calls the named functions in order."""
    return lambda: [getattr(_sorvane, name)() for name in names]


# --- module surface --------------------------------------------------------


DOCSTRINGS = {
    "reset": "Reset the destructor test values.",
    "register_destructor_1": "Register a destructor for a tls 1",
    "register_destructor_reset_1": "Register a reset destructor for a tls 1",
    "unregister_destructor_1": "Unregister a destructor for a tls 1",
    "register_destructor_2": "Register a destructor for a tls 2",
    "unregister_destructor_2": "Unregister a destructor for a tls 2",
    "get_destructor_called_1": "Get the value of destructor_called_1",
    "get_destructor_called_2": "Get the value of destructor_called_2",
}


def test_module_surface() -> None:
    assert _sorvane.__doc__ == "The native part of testing weave for managing thread based functionality."
    public = {name for name in vars(_sorvane) if not name.startswith("__")}
    assert public == set(DOCSTRINGS)
    assert {name: getattr(_sorvane, name).__doc__ for name in DOCSTRINGS} == DOCSTRINGS


# --- arguments ---------------------------------------------------------------


REFUSED: list[Any] = [
    pytest.param(name, args, kwargs, id=f"{name}-{kind}")
    for name in DOCSTRINGS
    if name != "reset"
    for kind, args, kwargs in (("positional", (0,), {}), ("keyword", (), {"cell": 0}))
] + [
    pytest.param("reset", (), {"now": True}, id="reset-keyword"),
    pytest.param("reset", (1,), {"now": True}, id="reset-positional-and-keyword"),
]


@pytest.mark.parametrize(("name", "args", "kwargs"), REFUSED)
def test_refused_arguments_stop_the_call(
    name: str, args: tuple[object, ...], kwargs: dict[str, object]
) -> None:
    run_on_thread(calling("register_destructor_1", "register_destructor_2"))

    def body() -> None:
        with pytest.raises(TypeError, match=r"takes no (keyword )?arguments"):
            getattr(_sorvane, name)(*args, **kwargs)

    # A refused register adds nothing when its thread ends, a refused reset
    # clears nothing.
    run_on_thread(body)
    assert counts() == (1, 1)


def test_reset_ignores_positional_arguments() -> None:
    run_on_thread(calling("register_destructor_1", "register_destructor_2"))
    assert _sorvane.reset(1, "two", None) is None
    assert counts() == (0, 0)


# --- wrong values handed to the destructors -----------------------------------


WRONG_VALUES: dict[str, Callable[[Registration, Registration], int]] = {
    "own-cell-address": lambda own, other: own.cell,
    "other-cell-content": lambda own, other: cell_content(other.cell),
    "null": lambda own, other: 0,
}


@pytest.mark.parametrize("wrong", WRONG_VALUES)
@pytest.mark.parametrize("destructor", REGISTER)
def test_wrong_value_raises_the_flag_until_reset(
    destructor: str, wrong: str, registrations: dict[str, Registration]
) -> None:
    flagged = REGISTER[destructor][1]
    spared = 3 - flagged
    own = registrations[destructor]
    other = registrations["destructor_1" if flagged == 2 else "destructor_2"]
    # Kept by the test: the registry reads it after the thread has ended.
    foreign_cell = ctypes.c_void_p(WRONG_VALUES[wrong](own, other))

    def body() -> None:
        getattr(_sorvane, f"register_destructor_{spared}")()
        _weave.register_native_destructor(ctypes.addressof(foreign_cell), own.destructor)

    run_on_thread(body)
    for _ in range(2):
        with pytest.raises(RuntimeError) as raised:
            GETTERS[flagged]()
        assert str(raised.value) == MESSAGES[flagged]
    assert GETTERS[spared]() == 1

    # A correct call afterwards does not lower the flag.
    run_on_thread(getattr(_sorvane, f"register_destructor_{flagged}"))
    with pytest.raises(RuntimeError):
        GETTERS[flagged]()

    _sorvane.reset()
    assert counts() == (0, 0)
    run_on_thread(getattr(_sorvane, f"register_destructor_{flagged}"))
    assert GETTERS[flagged]() == 1


@pytest.mark.parametrize(
    ("destructor", "expected"),
    [("destructor_1", (1, 0)), ("destructor_reset_1", (100, 0)), ("destructor_2", (0, 1))],
    ids=["destructor_1", "destructor_reset_1", "destructor_2"],
)
def test_destructors_compare_the_value_not_the_cell(
    destructor: str, expected: tuple[int, int], registrations: dict[str, Registration]
) -> None:
    own = registrations[destructor]
    foreign_cell = ctypes.c_void_p(cell_content(own.cell))
    run_on_thread(
        lambda: _weave.register_native_destructor(ctypes.addressof(foreign_cell), own.destructor)
    )
    assert counts() == expected


# --- a few runs end to end ----------------------------------------------------


@pytest.mark.parametrize(
    ("calls", "returned", "expected"),
    [
        (["register_destructor_1", "register_destructor_reset_1"], [None, None], (100, 0)),
        (["register_destructor_reset_1", "register_destructor_1"], [None, None], (101, 0)),
        (
            [
                "register_destructor_1",
                "register_destructor_reset_1",
                "unregister_destructor_1",
                "unregister_destructor_1",
            ],
            [None, None, 1, 0],
            (0, 0),
        ),
        (
            ["register_destructor_1", "register_destructor_2", "unregister_destructor_2"],
            [None, None, 1],
            (1, 0),
        ),
    ],
    ids=["oldest-first", "reset-first", "unregister-removes-both", "unregister-one-cell"],
)
def test_one_thread(calls: list[str], returned: list[object], expected: tuple[int, int]) -> None:
    results = run_on_thread(calling(*calls))
    assert results == returned
    # An int, not a bool.
    assert all(type(result) is int for result in results if result is not None)
    assert counts() == expected


# --- several module objects ---------------------------------------------------


def test_module_objects_share_counts(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delitem(sys.modules, "mivra._sorvane")
    monkeypatch.setattr(mivra, "_sorvane", _sorvane)
    fresh = importlib.import_module("mivra._sorvane")
    assert fresh is not _sorvane

    run_on_thread(fresh.register_destructor_1)
    run_on_thread(calling("register_destructor_2"))
    assert counts(_sorvane) == counts(fresh) == (1, 1)

    _sorvane.reset()
    assert counts(fresh) == (0, 0)
    run_on_thread(fresh.register_destructor_1)
    fresh.reset()
    assert counts(_sorvane) == (0, 0)
