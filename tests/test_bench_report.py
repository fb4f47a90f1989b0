"""The check that docs/benchmarks.md describes the code it measured: a report
that a later change to the measured code left behind, or that was measured
on uncommitted code, must fail it, and one whose code is unchanged pass."""

import importlib.util
import shutil
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path
from types import ModuleType

import pytest

# A wheel's venv in a chroot may have no git, whose repositories these make.
pytestmark = [pytest.mark.tooling, pytest.mark.skipif(shutil.which("git") is None, reason="needs git")]

CHECK = Path(__file__).resolve().parent / "check" / "bench_report.py"


def load_check() -> ModuleType:
    found = importlib.util.spec_from_file_location("bench_report", CHECK)
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


check = load_check()


def git(repo: Path, *args: str) -> str:
    return subprocess.run(["git", "-C", str(repo), "-c", "user.name=t", "-c", "user.email=t@t",
                           *args], capture_output=True, text=True, check=True).stdout.strip()


def report(commit: str) -> str:
    return f"# Benchmarks\n\n| What | This run |\n|---|---|\n| Commit measured | {commit} |\n"


def commit_all(repo: Path, message: str) -> str:
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", message)
    return git(repo, "rev-parse", "--short", "HEAD")


@pytest.fixture
def measured(tmp_path: Path) -> tuple[Path, str]:
    """A repository whose report names the commit of its code, and is
    committed after it, as make bench leaves it once its output is committed."""
    repo = tmp_path / "repo"
    for name, text in [("native/registry.cpp", "int x;\n"), ("bench/run.py", "pass\n"),
                       ("CMakeLists.txt", "project(p)\n"), ("docs/index.md", "# p\n"),
                       ("README.md", "p\n")]:
        (repo / name).parent.mkdir(parents=True, exist_ok=True)
        (repo / name).write_text(text)
    git(tmp_path, "init", "-q", str(repo))
    commit = commit_all(repo, "code")
    (repo / "docs" / "benchmarks.md").write_text(report(commit))
    commit_all(repo, "report")
    return repo, commit


def edit(path: str, text: str = "changed\n") -> Callable[[Path], None]:
    def apply(repo: Path) -> None:
        (repo / path).parent.mkdir(parents=True, exist_ok=True)
        (repo / path).write_text(text)
    return apply


def together(*changes: Callable[[Path], None]) -> Callable[[Path], None]:
    def apply(repo: Path) -> None:
        for change in changes:
            change(repo)
    return apply


def committed(*changes: Callable[[Path], None]) -> Callable[[Path], None]:
    def apply(repo: Path) -> None:
        together(*changes)(repo)
        commit_all(repo, "later")
    return apply


def names(commit: str) -> Callable[[Path], None]:
    return lambda repo: (repo / "docs" / "benchmarks.md").write_text(report(commit))


# What happens after the report, and the words of the check's answer (None: it passes).
CASES = {
    "nothing": (lambda repo: None, None),
    "docs-and-readme-committed": (committed(edit("docs/index.md"), edit("README.md")), None),
    "native-committed": (committed(edit("native/registry.cpp")), "native/registry.cpp changed"),
    "cmake-committed": (committed(edit("CMakeLists.txt")), "CMakeLists.txt changed"),
    "bench-uncommitted": (edit("bench/run.py"), "bench/run.py changed"),
    "new-bench-file-untracked": (edit("bench/new.py"), "bench/new.py changed"),
    "ignored-file-in-bench": (together(edit(".gitignore", "*.pyc\n"), edit("bench/run.pyc")), None),
    "measured-with-uncommitted-changes": (names("abc1234 with uncommitted changes"),
                                          "with uncommitted changes, on code that no commit holds"),
    "questions-of-two-commits": (names("abc1234; the other questions at 4321cba"),
                                 "not on one commit"),
    "commit-unknown-to-bench": (names("unknown"), "not on one commit"),
    "unknown-commit": (names("1234567"), "is not in this repository"),
    "no-commit-row": (lambda repo: (repo / "docs" / "benchmarks.md").write_text("# B\n"),
                      "names no commit measured"),
}


@pytest.mark.parametrize("case", CASES)
def test_report_is_fresh_only_while_its_code_is_unchanged(
    measured: tuple[Path, str], case: str
) -> None:
    repo, _ = measured
    change, words = CASES[case]
    change(repo)
    why = check.stale(repo)
    if words is None:
        assert why is None
    else:
        assert why is not None and words in why


@pytest.mark.parametrize(("depth", "words"), [(1, "this clone is shallow"), (2, None)],
                         ids=["without-the-commit", "with-the-commit"])
def test_shallow_clone_fails_unless_it_holds_the_commit(
    measured: tuple[Path, str], tmp_path: Path, depth: int, words: str | None
) -> None:
    repo, _ = measured
    clone = tmp_path / "clone"
    git(tmp_path, "clone", "-q", f"--depth={depth}", repo.as_uri(), str(clone))
    why = check.stale(clone)
    if words is None:
        assert why is None
    else:
        assert why is not None and words in why


def test_command_line_says_to_run_make_bench(measured: tuple[Path, str]) -> None:
    repo, _ = measured
    edit("native/registry.cpp")(repo)
    done = subprocess.run([sys.executable, str(CHECK), str(repo)], capture_output=True, text=True)
    assert done.returncode == 1
    assert done.stderr.endswith("Run make bench, and commit what it writes.\n")
