"""mivra as users get it, and an extension built against it.

One clean venv serves the module: mivra goes in from its sdist, which shows
that the sdist carries everything the build needs, and examples/thread_cache
is then built against that installed copy from a directory outside the
source tree, so only the installed headers and CMake package can serve it.
examples/worker_scratch (C++, nanobind) is built the same way, with nanobind
from PyPI installed into that venv.
"""

import os
import shutil
import subprocess
import sys
import tarfile
import textwrap
import zipfile
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

# Two package builds, two extension builds and pip installs: slow by design.
pytestmark = pytest.mark.timeout(900)


@dataclass(frozen=True)
class Dists:
    sdist: Path
    wheel: Path


def run(cmd: Sequence[str | Path], env: dict[str, str] | None = None) -> str:
    result = subprocess.run(
        [str(part) for part in cmd], capture_output=True, text=True, env=env
    )
    assert result.returncode == 0, (
        f"{cmd} exited {result.returncode}\n{result.stdout}\n{result.stderr}"
    )
    return result.stdout


def clean_env(venv: Path) -> dict[str, str]:
    """The environment of a shell in which only venv is active."""
    env = {
        name: value
        for name, value in os.environ.items()
        if name not in {"VIRTUAL_ENV", "PYTHONPATH", "PYTHONHOME", "MIVRA_TEST_HELPERS"}
    }
    ours = Path(sys.prefix) / "bin"
    rest = [entry for entry in env.get("PATH", "").split(os.pathsep) if Path(entry) != ours]
    env["PATH"] = os.pathsep.join([str(venv / "bin"), *rest])
    return env


@pytest.fixture(scope="module")
def dists(tmp_path_factory: pytest.TempPathFactory) -> Dists:
    out = tmp_path_factory.mktemp("dist")
    # build makes the wheel from the unpacked sdist, not from the tree.
    run([sys.executable, "-m", "build", "--no-isolation", "--outdir", out, ROOT])
    (sdist,) = out.glob("mivra-*.tar.gz")
    (wheel,) = out.glob("mivra-*.whl")
    return Dists(sdist, wheel)


@pytest.fixture(scope="module")
def venv(tmp_path_factory: pytest.TempPathFactory, dists: Dists) -> Path:
    """A fresh venv with mivra installed from the sdist, and build tools."""
    venv = tmp_path_factory.mktemp("venv")
    run([sys.executable, "-m", "venv", venv])
    python = venv / "bin" / "python"
    env = clean_env(venv)
    # Build tools up front so the builds below need no isolated environments.
    run([python, "-m", "pip", "install", "-q", "scikit-build-core", "ninja", "cmake"], env)
    run([python, "-m", "pip", "install", "-q", "--no-build-isolation", dists.sdist], env)
    return venv


def install_example(tmp_path_factory: pytest.TempPathFactory, venv: Path, name: str,
                    *requirements: str) -> Path:
    """Builds examples/<name> into venv from a copy outside the tree."""
    source = tmp_path_factory.mktemp("src") / name
    shutil.copytree(ROOT / "examples" / name, source)
    pip = [venv / "bin" / "python", "-m", "pip", "install", "-q"]
    env = clean_env(venv)
    if requirements:
        run([*pip, *requirements], env)
    run([*pip, "--no-build-isolation", source], env)
    return venv


@pytest.fixture(scope="module")
def example(tmp_path_factory: pytest.TempPathFactory, venv: Path) -> Path:
    """The venv, with thread_cache built in."""
    return install_example(tmp_path_factory, venv, "thread_cache")


@pytest.fixture(scope="module")
def worker_example(tmp_path_factory: pytest.TempPathFactory, venv: Path) -> Path:
    """The venv, with nanobind and worker_scratch built in."""
    return install_example(tmp_path_factory, venv, "worker_scratch", "nanobind")


def run_in(venv: Path, script: str) -> str:
    return run([venv / "bin" / "python", "-c", textwrap.dedent(script)], clean_env(venv))


@pytest.mark.parametrize(
    "member",
    [
        "mivra/include/mivra_weave.h",
        "mivra/include/mivra_weave.hpp",
        "mivra/include/mivra_core.h",
        "mivra/share/cmake/mivra/mivraConfig.cmake",
        "mivra/share/cmake/mivra/mivraConfigVersion.cmake",
        "mivra/py.typed",
        "mivra/_weave.pyi",
        "mivra/_sorvane.pyi",
        "mivra/weave.pyi",
        "mivra/__main__.py",
    ],
)
def test_wheel_carries(dists: Dists, member: str) -> None:
    with zipfile.ZipFile(dists.wheel) as wheel:
        assert member in wheel.namelist()


def test_sdist_leaves_out_local_builds(dists: Dists) -> None:
    with tarfile.open(dists.sdist) as sdist:
        top = {Path(name).parts[1] for name in sdist.getnames() if len(Path(name).parts) > 1}
    assert top.isdisjoint({".venv", "build", "dist", ".git"})
    assert {"native", "src", "cmake", "CMakeLists.txt", "pyproject.toml"} <= top


def test_selftest_passes_when_installed_from_sdist(venv: Path) -> None:
    run([venv / "bin" / "python", "-m", "mivra.selftest"], clean_env(venv))


def test_buffers_of_ended_threads_are_all_freed(example: Path) -> None:
    # Rounds of threads that are alive at once: each must hold a buffer of
    # its own, and every one must be freed by the time its thread is joined.
    run_in(
        example,
        """
        import threading
        import thread_cache

        ROUNDS, WIDTH = 20, 50
        for _ in range(ROUNDS):
            holding = threading.Barrier(WIDTH + 1, timeout=60)
            counted = threading.Barrier(WIDTH + 1, timeout=60)
            addresses = []

            def use():
                address = thread_cache.buffer()
                assert thread_cache.buffer() == address
                addresses.append(address)
                holding.wait()
                counted.wait()

            threads = [threading.Thread(target=use) for _ in range(WIDTH)]
            for thread in threads:
                thread.start()
            holding.wait()
            assert thread_cache.live_buffers() == WIDTH, thread_cache.live_buffers()
            assert len(set(addresses)) == WIDTH
            counted.wait()
            for thread in threads:
                thread.join()
            assert thread_cache.live_buffers() == 0, thread_cache.live_buffers()
        """,
    )


def test_early_release_leaves_nothing_registered(example: Path) -> None:
    run_in(
        example,
        """
        import threading
        import mivra.weave
        import thread_cache

        failures = []

        def release_then_reuse():
            try:
                assert thread_cache.release() is False
                thread_cache.buffer()
                assert thread_cache.release() is True
                assert thread_cache.live_buffers() == 0
                assert mivra.weave.unregister_native_destructor(thread_cache.cell_address()) is False
                assert thread_cache.release() is False
                # A second first use registers again, exactly once.
                thread_cache.buffer()
                assert thread_cache.live_buffers() == 1
            except BaseException as error:
                failures.append(error)

        thread = threading.Thread(target=release_then_reuse)
        thread.start()
        thread.join()
        assert not failures, failures
        assert thread_cache.live_buffers() == 0, thread_cache.live_buffers()
        """,
    )


def test_worker_arenas_are_all_freed_at_every_join(worker_example: Path) -> None:
    # 1,000 std::threads in rounds, none attached to Python; every task goes
    # through its thread's arena, and every arena goes as its thread ends.
    run_in(
        worker_example,
        """
        import worker_scratch

        ROUNDS, WORKERS, TASKS = 10, 100, 5000
        for _ in range(ROUNDS):
            assert worker_scratch.run(WORKERS, TASKS) == TASKS * (TASKS - 1) // 2
            assert worker_scratch.live_arenas() == 0, worker_scratch.live_arenas()
        """,
    )


def test_worker_arenas_of_live_threads_go_in_the_clean_up(worker_example: Path) -> None:
    # The main thread and a parked daemon thread keep their arenas to the end;
    # the module's atexit clean-up must delete both. The check is registered
    # before the import, so it runs after the module's hook.
    out = run_in(
        worker_example,
        """
        import atexit
        import threading

        atexit.register(lambda: print("at exit:", worker_scratch.live_arenas()))
        import worker_scratch

        assert worker_scratch.run_here(100) == 4950
        working = threading.Event()

        def keep_arena() -> None:
            worker_scratch.run_here(10)
            working.set()
            threading.Event().wait()

        threading.Thread(target=keep_arena, daemon=True).start()
        working.wait()
        print("before exit:", worker_scratch.live_arenas())
        """,
    )
    assert out == "before exit: 2\nat exit: 0\n"


def test_worker_module_refuses_to_import_without_the_registry(worker_example: Path) -> None:
    run_in(
        worker_example,
        """
        import sys

        sys.modules["mivra._weave"] = None
        try:
            import worker_scratch
        except ImportError as error:
            cause = error.__cause__
            assert type(cause) is ModuleNotFoundError, repr(cause)
            assert str(cause) == "import of mivra._weave halted; None in sys.modules"
        else:
            raise AssertionError("worker_scratch imported without mivra._weave")
        """,
    )
