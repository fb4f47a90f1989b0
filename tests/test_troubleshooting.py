"""The troubleshooting page's messages, produced again as a user meets them.

Each entry's `text` blocks are what the page says the user sees; a case
here makes the same fault happen and checks that every line of the block
was printed, in order. The page's `…` stands for any text, and a line of it
alone for any lines. The abort of mivra::per_thread is the one message
checked against its source instead: the GoogleTest suite makes it happen.
"""

import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import sysconfig
from collections.abc import Callable
from pathlib import Path

import pytest
from support import (
    FREE_THREADED, ROOT, UNDER_TSAN, clean_env, fenced_blocks, page_section, run, user_shell_env,
)

PAGE = "troubleshooting.md"
IMPORT = "`ModuleNotFoundError` naming `mivra` or `mivra._weave`"
NOT_IMPORTED = "`mivra::per_thread used before mivra::import_registry() succeeded`"
ISOLATION = "`No matching distribution found for mivra` while installing build dependencies"
GIL = "`RuntimeWarning: The global interpreter lock (GIL) has been enabled`"
DESTRUCTOR = "A destructor that calls into Python"
ADDRESS_ONE = "A cell address of 1, and a crash at thread exit"

# A sanitizer reports a crash in words of its own, and fails its run for it.
SANITIZED = UNDER_TSAN or "libasan" in os.environ.get("LD_PRELOAD", "")
crashes = pytest.mark.skipif(SANITIZED, reason="a sanitizer reports the crash in its own words")


def shown(heading: str, info: str = "text") -> list[str]:
    return [body for kind, body in fenced_blocks(page_section(PAGE, heading)) if kind == info]


def first_unprinted(block: str, printed: str) -> str | None:
    """The first line of block that printed lacks, in order; None if none."""
    # Trailing blanks are not what a reader sees.
    lines = iter(line.rstrip() for line in printed.splitlines())
    for wanted in block.splitlines():
        if wanted.strip() == "…":
            continue
        pattern = re.compile(".*".join(map(re.escape, wanted.rstrip().split("…"))) + r"\Z")
        if not any(pattern.match(line) for line in lines):
            return wanted
    return None


def assert_shows(block: str, printed: str) -> None:
    wanted = first_unprinted(block, printed)
    assert wanted is None, f"{wanted!r} not printed in order:\n{printed}"


def libc_walks_the_stack() -> bool:
    """Whether the C library has backtrace(), which faulthandler's C stack needs."""
    return hasattr(ctypes.CDLL(None), "backtrace")


def python(*args: str | Path, env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, *map(str, args)], capture_output=True, text=True, env=env, timeout=60)


@pytest.mark.builds
@pytest.mark.parametrize("index, source_tree", [(0, False), (1, True)], ids=["no-mivra", "source-tree"])
def test_import_without_mivras_native_module(
    build_example: Callable[[str], Path], tmp_path: Path, index: int, source_tree: bool
) -> None:
    venv = build_example("thread_cache")
    venv_python = venv / "bin" / "python"
    module = run([venv_python, "-c", "import thread_cache; print(thread_cache.__file__)"], clean_env(venv))
    shutil.copy(module.strip(), tmp_path)
    # -S leaves the venv's site-packages, and with it the installed mivra, out.
    env = clean_env(venv)
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), *([str(ROOT / "src")] if source_tree else [])])
    result = subprocess.run([venv_python, "-S", "-c", "import thread_cache"], capture_output=True,
                            text=True, env=env)
    assert result.returncode == 1
    # From 3.15 on, -S adds a hint of its own, which a user's plain run lacks.
    printed = re.sub(r"\. Site initialization is disabled, .*$", "", result.stderr, flags=re.M)
    assert_shows(shown(IMPORT)[index], printed)


@pytest.mark.tooling
def test_abort_before_import_registry_prints_what_the_header_does() -> None:
    # per_thread_test.cpp holds the header to printing exactly this, and aborting.
    header = (ROOT / "native" / "mivra_weave.hpp").read_text()
    call = re.search(r'not_imported\(\) \{\s*std::fputs\(((?:\s*"[^"]*")+), stderr\);', header)
    assert call is not None
    # Adjacent string literals, as the compiler joins them.
    printed = "".join(re.findall(r'"([^"]*)"', call.group(1)))
    assert printed.endswith("\\n")
    assert shown(NOT_IMPORTED)[0].splitlines()[0] == printed.removesuffix("\\n")


@pytest.mark.builds
def test_isolated_build_without_mivra_on_the_links(
    build_example: Callable[[str], Path], wheelhouse: Path, tmp_path: Path
) -> None:
    venv = build_example("thread_cache")
    links = tmp_path / "links"
    links.mkdir()
    for wheel in wheelhouse.iterdir():
        if not wheel.name.startswith("mivra-"):
            (links / wheel.name).symlink_to(wheel)
    source = tmp_path / "thread_cache"
    shutil.copytree(ROOT / "examples" / "thread_cache", source)
    env = user_shell_env(tmp_path / "home", wheelhouse, find_links=False)
    env.pop("PIP_QUIET")
    env["PIP_FIND_LINKS"] = str(links)
    result = subprocess.run([venv / "bin" / "python", "-m", "pip", "install", "."], cwd=source,
                            capture_output=True, text=True, env=env)
    assert result.returncode == 1
    assert_shows(shown(ISOLATION)[0], result.stderr)


@pytest.mark.builds
@pytest.mark.skipif(not FREE_THREADED, reason="the GIL can be turned on only where it is off")
def test_module_without_its_gil_slot_turns_the_gil_on(tmp_path: Path) -> None:
    import mivra

    source = (ROOT / "examples" / "thread_cache" / "thread_cache.c").read_text()
    slot = "    {Py_mod_gil, Py_MOD_GIL_NOT_USED},\n"
    assert slot in source
    (tmp_path / "thread_cache.c").write_text(source.replace(slot, ""))
    run(["cc", "-shared", "-fPIC", f"-I{sysconfig.get_paths()['include']}", f"-I{mivra.get_include()}",
         tmp_path / "thread_cache.c", "-o", tmp_path / f"thread_cache{sysconfig.get_config_var('EXT_SUFFIX')}",
         "-ldl"])
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    result = python("-c", "import sys, thread_cache; print(sys._is_gil_enabled())", env=env)
    assert result.stdout == "True\n", result.stderr
    # The frozen module's line number differs between versions.
    (warning,) = shown(GIL)
    assert result.stderr.split(": ", 1)[1] == warning.split(": ", 1)[1]


@crashes
def test_destructor_calling_into_python_is_fatal() -> None:
    # PyThreadState_Get as the destructor: the thread state it asks for is gone.
    script = """
import ctypes, threading
import mivra.weave

cell = ctypes.c_void_p()
get_state = ctypes.cast(ctypes.pythonapi.PyThreadState_Get, ctypes.c_void_p).value
thread = threading.Thread(
    target=mivra.weave.register_native_destructor, args=(ctypes.addressof(cell), get_state))
thread.start()
thread.join()
"""
    result = python("-c", script)
    assert result.returncode == -signal.SIGABRT
    # Releases word it one way or the other, not by version alone: sid's 3.14
    # as 3.13 does.
    wordings = shown(DESTRUCTOR)
    assert any(first_unprinted(block, result.stderr) is None for block in wordings), result.stderr


@crashes
def test_cell_address_of_one_crashes_at_thread_exit(tmp_path: Path) -> None:
    (script,) = shown(ADDRESS_ONE, "python")
    (tmp_path / "crash.py").write_text(script)
    # After the shell's one line: Python 3.13's traceback, or later ones' C
    # stack, or where the C library cannot walk it (musl), the words for that.
    block = shown(ADDRESS_ONE)[1 if sys.version_info < (3, 14) else
                               2 if libc_walks_the_stack() else 3]
    # Every run must crash so. But faulthandler reads the main thread's
    # frames without a lock while that thread goes on: now and then it faults
    # itself (SIGBUS, its report cut short), or catches the main thread
    # between start() and join(), outside threading.py. Neither says
    # anything of mivra, so the page's report is looked for in a few runs.
    for _ in range(5):
        result = python("-X", "faulthandler", tmp_path / "crash.py")
        if result.returncode == -signal.SIGBUS:
            continue
        assert result.returncode == -signal.SIGSEGV, result.stderr
        if first_unprinted(block, result.stderr) is None:
            break
    assert_shows(block, result.stderr)
