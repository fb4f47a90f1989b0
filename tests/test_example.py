"""mivra as users get it, and extensions built against it.

mivra goes in as the wheel that build made from the unpacked sdist, which
shows that the sdist carries everything the builds need. The install page's
commands and each guide's run as the pages show them, in fresh venvs, from
copies of the examples outside the source tree, so that only the installed
headers, .pxd files and CMake package can serve them; pip takes mivra and
the build tools from the session's wheelhouse alone.
"""

import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import textwrap
import zipfile
from collections.abc import Callable
from pathlib import Path

import pytest
from support import (
    BUFFER_USES, FREE_THREADED, GUIDES, ROOT, Dists, PageRun, arena_churn, buffer_churn, clean_env,
    page_run, run, run_page, user_shell_env,
)

# A package build, six extension builds and pip installs: slow by design.
pytestmark = [pytest.mark.timeout(900), pytest.mark.builds]


def make_venv(tmp_path_factory: pytest.TempPathFactory, dists: Dists) -> Path:
    """A fresh venv with mivra installed from the sdist's wheel, and build tools."""
    venv = tmp_path_factory.mktemp("venv")
    run([sys.executable, "-m", "venv", venv])
    python = venv / "bin" / "python"
    env = clean_env(venv)
    # Build tools up front so the build needs no isolated environment.
    run([python, "-m", "pip", "install", "-q", "scikit-build-core", "ninja", "cmake"], env)
    # The wheel, not the sdist again: it was built from the unpacked sdist.
    run([python, "-m", "pip", "install", "-q", dists.wheel], env)
    return venv


@pytest.fixture(scope="module")
def installed(tmp_path_factory: pytest.TempPathFactory, wheelhouse: Path) -> Path:
    """A copy of thread_cache whose venv the install page's commands made
    before a release: mivra from ~/mivra/dist, which pip is told of on the
    command line only, then the extension built under build isolation, whose
    own environment finds mivra through PIP_FIND_LINKS."""
    source = tmp_path_factory.mktemp("src") / "thread_cache"
    shutil.copytree(ROOT / "examples" / "thread_cache", source)
    env = user_shell_env(tmp_path_factory.mktemp("home"), wheelhouse, find_links=False)
    install = page_run("install.md", "Install it")
    build = page_run("install.md", "Build an extension against it")
    # One shell, as a user would go on: the venv that install made is active.
    run_page(PageRun(install.commands + build.commands, install.output), source, env)
    return source


@pytest.fixture(scope="module")
def venv(installed: Path) -> Path:
    return installed / ".venv"


@pytest.fixture(scope="module")
def example(build_example: Callable[[str], Path]) -> Path:
    """The venv, with thread_cache built in."""
    return build_example("thread_cache")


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
        "mivra/__init__.pxd",
    ],
)
def test_wheel_carries(dists: Dists, member: str) -> None:
    with zipfile.ZipFile(dists.wheel) as wheel:
        assert member in wheel.namelist()


def test_wheel_is_named_and_built_for_its_tags(dists: Dists, venv: Path) -> None:
    env = clean_env(venv)
    # What tools/check-wheel.sh runs, from the index: no user's step.
    run([venv / "bin" / "python", "-m", "pip", "install", "-q", "auditwheel", "abi3audit"], env)
    # Not repaired: the platform tag is the build machine's.
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    run([ROOT / "tools" / "check-wheel.sh", dists.wheel, platform], env)


def test_sdist_leaves_out_local_builds(dists: Dists) -> None:
    with tarfile.open(dists.sdist) as sdist:
        top = {Path(name).parts[1] for name in sdist.getnames() if len(Path(name).parts) > 1}
    assert top.isdisjoint({".venv", "build", "dist", ".git"})
    assert {"native", "src", "cmake", "CMakeLists.txt", "pyproject.toml"} <= top


def test_selftest_passes_when_installed_from_the_sdists_wheel(venv: Path) -> None:
    run([venv / "bin" / "python", "-m", "mivra.selftest"], clean_env(venv))


def test_extension_built_under_build_isolation_runs_as_the_c_guide_shows(installed: Path) -> None:
    shown = page_run(GUIDES["thread_cache"], "From a fresh venv").output
    assert run([installed / ".venv" / "bin" / "python", "demo.py"], clean_env(installed / ".venv"),
               cwd=installed) == shown


def churn_buffers(venv: Path, name: str) -> None:
    run_in(venv, buffer_churn(name))


@pytest.mark.parametrize("name", list(BUFFER_USES))
def test_buffers_of_ended_threads_are_all_freed(
    build_example: Callable[[str], Path], name: str
) -> None:
    churn_buffers(build_example(name), name)


@pytest.mark.skipif(
    not FREE_THREADED or sys.version_info < (3, 15), reason="abi3t is built on a free-threaded 3.15"
)
def test_abi3t_thread_cache_frees_every_buffer_with_the_gil_off(
    tmp_path_factory: pytest.TempPathFactory, dists: Dists
) -> None:
    # A venv of its own: the abi3t module has the same name as the other.
    venv = make_venv(tmp_path_factory, dists)
    source = tmp_path_factory.mktemp("src") / "thread_cache"
    shutil.copytree(ROOT / "examples" / "thread_cache", source)
    run([venv / "bin" / "python", "-m", "pip", "install", "-q", "--no-build-isolation",
         "-Cwheel.py-api=cp315t", source], clean_env(venv))
    module = run_in(
        venv,
        """
        import sys, thread_cache
        assert not sys._is_gil_enabled()
        print(thread_cache.__file__)
        """,
    )
    assert module.strip().endswith("/thread_cache.abi3t.so")
    churn_buffers(venv, "thread_cache")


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


@pytest.mark.parametrize("name", ["worker_scratch", "pybind11_scratch"])
def test_worker_arenas_are_all_freed_at_every_join(
    build_example: Callable[[str], Path], name: str
) -> None:
    # 1,000 std::threads in rounds, none attached to Python; every task goes
    # through its thread's arena, and every arena goes as its thread ends.
    run_in(build_example(name), arena_churn(name))


@pytest.mark.parametrize("name", ["worker_scratch", "pybind11_scratch"])
def test_worker_arenas_of_live_threads_go_in_the_clean_up(
    build_example: Callable[[str], Path], name: str
) -> None:
    # The main thread and a parked daemon thread keep their arenas to the end;
    # the module's atexit clean-up must delete both. The check is registered
    # before the import, so it runs after the module's hook.
    out = run_in(
        build_example(name),
        f"""
        import atexit
        import threading

        atexit.register(lambda: print("at exit:", workers.live_arenas()))
        import {name} as workers

        assert workers.run_here(100) == 4950
        working = threading.Event()

        def keep_arena() -> None:
            workers.run_here(10)
            working.set()
            threading.Event().wait()

        threading.Thread(target=keep_arena, daemon=True).start()
        working.wait()
        print("before exit:", workers.live_arenas())
        """,
    )
    assert out == "before exit: 2\nat exit: 0\n"


def test_scratch_examples_differ_only_in_their_binding() -> None:
    # Everything but the binding lines sits in the anonymous namespace, and
    # names the binding library only as `binding`.
    def shared_part(source: Path) -> str:
        text = source.read_text()
        return text[text.index("\nnamespace {\n") : text.index("\n}  // namespace\n")]

    nanobind, pybind11 = (
        shared_part(ROOT / "examples" / name / f"{name}.cpp")
        for name in ("worker_scratch", "pybind11_scratch")
    )
    assert nanobind == pybind11


def test_cython_buffers_are_all_freed_at_every_join(build_example: Callable[[str], Path]) -> None:
    # 1,000 Python threads in rounds, each registering from its nogil kernel.
    run_in(
        build_example("cython_scratch"),
        """
        import cython_scratch

        ROUNDS, THREADS, CALLS = 10, 100, 2000
        for _ in range(ROUNDS):
            assert cython_scratch.run(THREADS, CALLS) == THREADS * CALLS * (CALLS - 1) // 2
            assert cython_scratch.live_buffers() == 0, cython_scratch.live_buffers()
        """,
    )


@pytest.fixture(scope="module")
def setuptools_venv(tmp_path_factory: pytest.TempPathFactory, wheelhouse: Path) -> Path:
    """The venv that the Cython guide's setuptools commands made, in a
    directory holding the two files that the section shows beside the .pyx
    file and demo.py, as the section says."""
    example = ROOT / "examples" / "cython_scratch"
    source = tmp_path_factory.mktemp("src") / "cython_scratch"
    shutil.copytree(example / "setuptools", source)
    for name in ("cython_scratch.pyx", "demo.py"):
        shutil.copy(example / name, source)
    env = user_shell_env(tmp_path_factory.mktemp("home"), wheelhouse)
    run_page(page_run(GUIDES["cython_scratch"], "With setuptools"), source, env)
    return source / ".venv"


def test_cython_setuptools_build_frees_every_buffer(setuptools_venv: Path) -> None:
    # The module that pip installed, not the build directory's.
    where = run_in(setuptools_venv, "import cython_scratch; print(cython_scratch.__file__)")
    assert Path(where.strip()).is_relative_to(setuptools_venv)
    churn_buffers(setuptools_venv, "cython_scratch")


# Every declaration, called in a nogil block: whether Cython lets it run there.
NOGIL_CALLS = [
    ("wvls_key_create(&key, destructor)", True),
    ("wvls_key_delete(key)", True),
    ("wvls_set_value(key, NULL)", True),
    ("wvls_get_value(key)", True),
    ("register_wvls_destructor(&cell, destructor)", True),
    ("unregister_wvls_destructor(&cell)", True),
    ("wvls_destructors_invoke(NULL)", True),
    ("registry.register_destructor(&cell, destructor)", True),
    ("registry.unregister_destructor(&cell)", True),
    ("_py_import_wvls_registry(&registry)", False),
    ("_py_register_wvls_destructor(&cell, destructor)", False),
    ("_py_unregister_wvls_destructor(&cell, &removed)", False),
    # Destructors run outside the interpreter: one that may need it is refused.
    ("register_wvls_destructor(&cell, needs_interpreter)", False),
]

NOGIL_PROBE = """\
from mivra cimport *

cdef void destructor(void* value) noexcept nogil:
    pass

cdef void needs_interpreter(void* value) noexcept:
    pass

def probe():
    cdef wvls_registry_t registry
    cdef wvls_key_t key
    cdef void* cell
    cdef int removed
    with nogil:
"""

# Built against the installed .pxd and headers only; each call raises what
# the C function left pending.
PENDING_PROBE = """\
# cython: freethreading_compatible=True
from mivra cimport *

cdef void* cell

cdef void destructor(void* value) noexcept nogil:
    pass

def import_registry():
    cdef wvls_registry_t registry
    _py_import_wvls_registry(&registry)

def bridge_register():
    _py_register_wvls_destructor(&cell, destructor)

def bridge_unregister():
    cdef int removed = 0
    _py_unregister_wvls_destructor(&cell, &removed)
    return removed
"""


@pytest.fixture(scope="module")
def cython_venv(build_example: Callable[[str], Path]) -> Path:
    """The venv, with Cython (and cython_scratch) in it."""
    return build_example("cython_scratch")


def cythonize(venv: Path, pyx: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [venv / "bin" / "python", "-m", "cython", pyx],
        capture_output=True, text=True, env=clean_env(venv),
    )


def test_cython_declarations_allow_only_the_native_calls_without_the_gil(
    cython_venv: Path, tmp_path: Path
) -> None:
    pyx = tmp_path / "nogil_probe.pyx"
    first_line = NOGIL_PROBE.count("\n") + 1
    pyx.write_text(NOGIL_PROBE + "".join(f"        {call}\n" for call, _ in NOGIL_CALLS))
    result = cythonize(cython_venv, pyx)
    refused = {
        NOGIL_CALLS[int(line) - first_line][0]
        for line in re.findall(rf"^{re.escape(str(pyx))}:(\d+):\d+: ", result.stderr, re.MULTILINE)
    }
    assert refused == {call for call, allowed in NOGIL_CALLS if not allowed}, result.stderr


def test_cython_declarations_raise_what_the_calls_leave_pending(
    cython_venv: Path, tmp_path: Path
) -> None:
    pyx = tmp_path / "pending_probe.pyx"
    pyx.write_text(PENDING_PROBE)
    result = cythonize(cython_venv, pyx)
    assert result.returncode == 0, result.stderr
    include, mivra_include, suffix = run_in(
        cython_venv,
        """
        import sysconfig, mivra
        print(sysconfig.get_paths()["include"], mivra.get_include(), sysconfig.get_config_var("EXT_SUFFIX"))
        """,
    ).split()
    run(["cc", "-shared", "-fPIC", f"-I{include}", f"-I{mivra_include}",
         pyx.with_suffix(".c"), "-o", tmp_path / f"pending_probe{suffix}"])
    run_in(
        cython_venv,
        f"""
        import sys
        import types
        sys.path.insert(0, {str(tmp_path)!r})
        import pending_probe

        pending_probe.bridge_register()
        assert pending_probe.bridge_unregister() == 1

        def refuse(*addresses):
            raise LookupError("refused")

        stand_in = types.ModuleType("mivra.weave")
        stand_in.register_native_destructor = stand_in.unregister_native_destructor = refuse
        sys.modules["mivra.weave"] = stand_in
        for call in (pending_probe.bridge_register, pending_probe.bridge_unregister):
            try:
                call()
            except LookupError as error:
                assert str(error) == "refused"
            else:
                raise AssertionError(f"{{call.__name__}} raised nothing")

        sys.modules["mivra._weave"] = None
        try:
            pending_probe.import_registry()
        except ModuleNotFoundError as error:
            assert str(error) == "import of mivra._weave halted; None in sys.modules"
        else:
            raise AssertionError("import_registry raised nothing")
        """,
    )


@pytest.mark.parametrize("name", list(GUIDES))
def test_example_refuses_to_import_without_the_registry(
    build_example: Callable[[str], Path], name: str
) -> None:
    # Some tools raise the registry's error as it is, others chain it.
    run_in(
        build_example(name),
        f"""
        import sys

        sys.modules["mivra._weave"] = None
        try:
            import {name}
        except ImportError as raised:
            error = raised
            while error is not None and type(error) is not ModuleNotFoundError:
                error = error.__cause__
            assert error is not None, repr(raised)
            assert str(error) == "import of mivra._weave halted; None in sys.modules"
        else:
            raise AssertionError("{name} imported without mivra._weave")
        """,
    )


@pytest.mark.skipif(
    not FREE_THREADED, reason="needs a free-threaded interpreter"
)
@pytest.mark.parametrize("name", list(GUIDES))
def test_example_leaves_the_gil_disabled(build_example: Callable[[str], Path], name: str) -> None:
    run_in(
        build_example(name),
        f"""
        import sys
        import {name}

        assert not sys._is_gil_enabled()
        """,
    )
