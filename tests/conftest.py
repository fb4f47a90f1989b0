"""Fixtures shared by the Python test suites.

The test-only native helper modules live in the build tree, named by the
MIVRA_TEST_HELPERS environment variable (``make test`` sets it).
"""

import os
import shutil
import subprocess
import sys
from collections.abc import Callable, Iterator
from pathlib import Path
from types import ModuleType
from typing import Any

import pytest
from support import BUILD_TOOLS, GUIDES, ROOT, Dists, page_run, run, run_on_thread, run_page, user_shell_env


HELPERS_VARIABLE = "MIVRA_TEST_HELPERS"


def _helpers_dir() -> Path:
    raw = os.environ.get(HELPERS_VARIABLE)
    if not raw:
        raise pytest.UsageError(
            f"{HELPERS_VARIABLE} is not set: run the tests with `make test`, or point it "
            "at the build tree's tests/helpers directory"
        )
    path = Path(raw)
    if not path.is_dir():
        raise pytest.UsageError(f"{HELPERS_VARIABLE}={raw} is not a directory: build the tests first")
    return path.resolve()


def pytest_configure(config: pytest.Config) -> None:
    helpers = str(_helpers_dir())
    if helpers not in sys.path:
        sys.path.insert(0, helpers)


@pytest.fixture(scope="session")
def helpers_dir() -> Path:
    return _helpers_dir()


@pytest.fixture(scope="session")
def dists(tmp_path_factory: pytest.TempPathFactory) -> Dists:
    """The sdist, and the wheel built from it: once a session, for every suite."""
    out = tmp_path_factory.mktemp("dist")
    # build makes the wheel from the unpacked sdist, not from the tree.
    root = Path(__file__).resolve().parent.parent
    run([sys.executable, "-m", "build", "--no-isolation", "--outdir", out, root])
    (sdist,) = out.glob("mivra-*.tar.gz")
    (wheel,) = out.glob("mivra-*.whl")
    return Dists(sdist, wheel)


@pytest.fixture(scope="session")
def wheelhouse(tmp_path_factory: pytest.TempPathFactory, dists: Dists) -> Path:
    """Every build tool the guides name, downloaded once, beside the sdist's
    wheel: the guides' commands install from it alone (--no-index), so no
    other package named mivra can stand in."""
    house = tmp_path_factory.mktemp("wheelhouse")
    run([sys.executable, "-m", "pip", "download", "-q", "--dest", house, *BUILD_TOOLS])
    shutil.copy(dists.wheel, house)
    return house


@pytest.fixture(scope="session")
def build_example(tmp_path_factory: pytest.TempPathFactory, wheelhouse: Path) -> Callable[[str], Path]:
    """The venv in which the commands of the guide of examples/<name> built it,
    run as the page shows them, once, in a copy of the example outside the
    tree: only the installed headers, .pxd files and CMake package serve it."""
    built: dict[str, Path] = {}

    def build(name: str) -> Path:
        if name not in built:
            source = tmp_path_factory.mktemp("src") / name
            shutil.copytree(ROOT / "examples" / name, source)
            env = user_shell_env(tmp_path_factory.mktemp("home"), wheelhouse)
            run_page(page_run(GUIDES[name], "From a fresh venv"), source, env)
            built[name] = source / ".venv"
        return built[name]

    return build


@pytest.fixture
def run_in_thread() -> Callable[..., Any]:
    """Runs fn(*args) on a fresh thread, joins it and returns fn's result.

    An exception raised on the thread is raised again here. After the return
    the thread has fully ended, so its thread-exit destructors have run.
    """
    return run_on_thread


@pytest.fixture
def run_python(helpers_dir: Path) -> Callable[[str], subprocess.CompletedProcess[str]]:
    """Runs code in a fresh interpreter that can import the helper modules."""

    def run(code: str, timeout: float = 60) -> subprocess.CompletedProcess[str]:
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(helpers_dir), env.get("PYTHONPATH")]))
        return subprocess.run(
            [sys.executable, "-c", code],
            capture_output=True,
            text=True,
            env=env,
            timeout=timeout,
        )

    return run


@pytest.fixture
def probe() -> Iterator[ModuleType]:
    """The _mivra_probe module with an empty log and null static cells.

    Fails the test if anything was logged that the test did not take.
    """
    import _mivra_probe

    leftover = _mivra_probe.take_log()
    assert leftover == [], f"destructor calls from an earlier test: {leftover}"
    for index in range(_mivra_probe.CELL_COUNT):
        _mivra_probe.set_cell(_mivra_probe.cell_address(index), 0)
    yield _mivra_probe
    assert _mivra_probe.take_log() == [], "destructor calls the test did not take"


@pytest.fixture
def clean_counts() -> Iterator[None]:
    """_sorvane's process-wide counts and flags at zero before and after."""
    from mivra import _sorvane

    _sorvane.reset()
    yield
    _sorvane.reset()
