"""The registry road: mivra._weave's own exports, found once through the
header and then called from any thread, attached to the interpreter or not.

_mivra_road holds the road in each copy a client can compile: the header's
function from C ("c") and from C++ ("c++"), and mivra_weave.hpp's
import_registry() ("hpp"), all built with the limited API.
"""

import ctypes
import sys
import types
from collections.abc import Callable
from dataclasses import dataclass
from types import ModuleType

import pytest

import _mivra_road
import mivra.weave
from mivra import _weave

from support import refcounts, run_on_thread

LANGUAGES = ["c", "c++", "hpp"]
EXPORTS = ("register_wvls_destructor", "unregister_wvls_destructor")


@pytest.fixture(params=LANGUAGES)
def language(request: pytest.FixtureRequest) -> str:
    """A copy of the road, its registry imported."""
    name: str = request.param
    _mivra_road.import_registry(name)
    return name


def export_addresses() -> tuple[int, ...]:
    library = ctypes.CDLL(_weave.__file__)
    return tuple(ctypes.cast(getattr(library, name), ctypes.c_void_p).value or 0
                 for name in EXPORTS)


@pytest.mark.parametrize("name", LANGUAGES)
def test_import_fills_the_registry_with_the_loaded_exports(name: str) -> None:
    namespace = dict(vars(_weave))
    _mivra_road.import_registry(name)
    assert _mivra_road.registry(name) == export_addresses()
    assert vars(_weave) == namespace


# --- one registry, whichever road goes in or out ----------------------------

Register = Callable[[str, int, int], None]
Unregister = Callable[[str, int], bool]

ROADS: dict[str, tuple[Register, Unregister]] = {
    "road": (_mivra_road.register, _mivra_road.unregister),
    "weave": (
        lambda language, cell, destructor: mivra.weave.register_native_destructor(cell, destructor),
        lambda language, cell: mivra.weave.unregister_native_destructor(cell),
    ),
}


@pytest.mark.parametrize("on_thread", [False, True], ids=["main-thread", "new-thread"])
@pytest.mark.parametrize(
    ("registered_by", "removed_by"),
    [("road", "road"), ("road", "weave"), ("weave", "road")],
    ids=["road-road", "road-weave", "weave-road"],
)
def test_a_registration_is_removed_by_either_road(
    language: str, registered_by: str, removed_by: str, on_thread: bool, probe: ModuleType
) -> None:
    cell = probe.cell_address(0)
    register, _ = ROADS[registered_by]
    _, unregister = ROADS[removed_by]

    def body() -> tuple[bool, bool]:
        register(language, cell, probe.recorder_address())
        return unregister(language, cell), unregister(language, cell)

    assert (run_on_thread(body) if on_thread else body()) == (True, False)
    # Removed, so nothing ran when the thread ended.
    assert probe.take_log() == []


def test_registration_runs_at_the_python_threads_exit(language: str, probe: ModuleType) -> None:
    def body() -> None:
        cell = probe.thread_cell_address()
        probe.set_cell(cell, 0x5EED)
        _mivra_road.register(language, cell, probe.recorder_address())

    run_on_thread(body)
    assert probe.take_log() == [0x5EED]


def test_threads_that_never_attach(language: str) -> None:
    # Each thread registers 4 cells and unregisters cells 0 and 1 (1, 1),
    # cell 0 again (0) and a cell it never registered (0); cells 2 and 3 run
    # exactly once at its exit.
    outcomes = _mivra_road.run_unattached(language, 64)
    assert outcomes == [([0, 0, 1, 1], [1, 1, 0, 0])] * 64


# --- failure paths ------------------------------------------------------------


@dataclass
class StandIn:
    """What sys.modules["mivra._weave"] is made to hold, and what must come out."""

    module: object
    error: type[ImportError]
    message: str
    path: str | None


def made_unimportable() -> StandIn:
    return StandIn(None, ModuleNotFoundError,
                   "import of mivra._weave halted; None in sys.modules", None)


def module_without_exports() -> StandIn:
    import _mivra_probe

    path = _mivra_probe.__file__
    return StandIn(_mivra_probe, ImportError,
                   f"no register_wvls_destructor in mivra._weave ({path})", path)


def module_with_register_only() -> StandIn:
    # _mivra_road exports a register_wvls_destructor and no unregister.
    path = _mivra_road.__file__
    return StandIn(_mivra_road, ImportError,
                   f"no unregister_wvls_destructor in mivra._weave ({path})", path)


def python_module() -> StandIn:
    path = mivra.weave.__file__
    return StandIn(mivra.weave, ImportError,
                   f"mivra._weave is not a loaded shared object ({path})", path)


def module_without_file() -> StandIn:
    return StandIn(types.ModuleType("mivra._weave"), ImportError,
                   "mivra._weave has no __file__ to find its exports in", None)


@pytest.mark.parametrize(
    "make_stand_in",
    [made_unimportable, module_without_exports, module_with_register_only, python_module,
     module_without_file],
    ids=lambda make: make.__name__,
)
def test_failure_raises_import_error_and_changes_nothing(
    language: str, make_stand_in: Callable[[], StandIn], monkeypatch: pytest.MonkeyPatch
) -> None:
    stand_in = make_stand_in()
    before = _mivra_road.registry(language)
    held = {"module": stand_in.module, "file": getattr(stand_in.module, "__file__", None)}
    counts = refcounts(held)
    monkeypatch.setitem(sys.modules, "mivra._weave", stand_in.module)

    with pytest.raises(ImportError) as caught:
        _mivra_road.import_registry(language)
    error = caught.value
    del caught
    error.__traceback__ = None

    assert type(error) is stand_in.error
    assert str(error) == stand_in.message
    assert error.name == "mivra._weave"
    if stand_in.error is ImportError:
        assert error.path == stand_in.path
    del error
    monkeypatch.undo()
    # A registry imported before keeps what it had.
    assert _mivra_road.registry(language) == before
    assert refcounts(held) == counts
