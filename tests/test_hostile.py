"""Odd and hostile arguments to the two Python functions of ``_weave``.

Every call here runs on the main thread, whose registrations never run (it
is still running at process exit), and removes what it registers, so a bogus
address is never dereferenced or called.
"""

from __future__ import annotations

import ctypes
import sys
from collections.abc import Iterator
from typing import Any

import pytest
from support import REFUSALS, Arg, Refusal, assert_refused, refusal_params

from mivra import _weave

register = _weave.register_native_destructor
unregister = _weave.unregister_native_destructor

ALL_ONES = 2**64 - 1


class Index:
    """Has ``__index__`` but is no int: the address conversion refuses it."""

    def __index__(self) -> int:
        return 8


class Address(int):
    pass


@pytest.fixture
def cell() -> Iterator[int]:
    storage = ctypes.c_void_p()
    address = ctypes.addressof(storage)
    yield address
    unregister(address)


def nothing_registered(*cells: int) -> bool:
    # A conversion failure misread as an address would register 0 or all ones.
    return not any(unregister(address) for address in (0, ALL_ONES, *cells))


NOT_AN_INTEGER: list[Any] = [
    pytest.param("8", id="str"),
    pytest.param(None, id="None"),
    pytest.param(8.0, id="float"),
    pytest.param(b"\x08", id="bytes"),
    pytest.param(Index(), id="__index__"),
]
TOO_WIDE: list[Any] = [
    pytest.param(2**64, id="2**64"),
    pytest.param(2**100, id="2**100"),
    pytest.param(-(2**63) - 1, id="-2**63-1"),
]
# What the conversion accepts, and the address it makes of it.
ACCEPTED: list[Any] = [
    pytest.param(True, 1, id="True"),
    pytest.param(False, 0, id="False"),
    pytest.param(Address(8), 8, id="int-subclass"),
    pytest.param(2**63, 2**63, id="2**63"),
    pytest.param(ALL_ONES, ALL_ONES, id="2**64-1"),
    pytest.param(-1, ALL_ONES, id="-1"),
    pytest.param(-(2**63), 2**63, id="-2**63"),
]


@pytest.mark.parametrize("case", refusal_params([case for case in REFUSALS if case.by_parser]))
def test_wrong_arguments_are_refused_by_the_parser(case: Refusal, cell: int) -> None:
    register(0, 0)
    assert_refused(case, {Arg.CELL: cell, Arg.DESTRUCTOR: 0})
    # The null registration made above is still there, and nothing else.
    assert unregister(0) is True
    assert nothing_registered(cell)


def refusal(call: Any, *args: Any) -> BaseException:
    try:
        call(*args)
    except Exception as error:
        # The traceback would hold the arguments and hide a leaked reference.
        error.__traceback__ = None
        return error
    raise AssertionError(f"{call.__name__}{args} was accepted")


@pytest.mark.parametrize("value", NOT_AN_INTEGER)
@pytest.mark.parametrize("position", ["cell", "destructor"])
def test_non_integers_are_refused(value: Any, position: str, cell: int) -> None:
    args = (value, 0) if position == "cell" else (cell, value)
    before = sys.getrefcount(value)
    errors = [refusal(register, *args), refusal(unregister, value)]
    assert sys.getrefcount(value) == before
    assert [type(error) for error in errors] == [TypeError] * 2
    assert nothing_registered(cell)


@pytest.mark.parametrize("value", TOO_WIDE)
@pytest.mark.parametrize("position", ["cell", "destructor"])
def test_integers_beyond_64_bits_are_refused(value: int, position: str, cell: int) -> None:
    args = (value, 0) if position == "cell" else (cell, value)
    errors = [refusal(register, *args), refusal(unregister, value)]
    assert [type(error) for error in errors] == [OverflowError] * 2
    assert nothing_registered(cell)


@pytest.mark.parametrize(("value", "address"), ACCEPTED)
def test_accepted_cell_values_register_that_address(value: int, address: int) -> None:
    register(value, 0)
    assert unregister(address) is True
    register(address, 0)
    assert unregister(value) is True
    assert unregister(address) is False


@pytest.mark.parametrize(("value", "address"), ACCEPTED)
def test_accepted_destructor_values_register(value: int, address: int, cell: int) -> None:
    register(cell, value)
    assert unregister(cell) is True
    assert unregister(cell) is False
