"""make check's own bookkeeping (tools/step.sh): a part that cannot run is
never counted as passed, and fails outright under CI."""

import os
import subprocess
from pathlib import Path

import pytest

pytestmark = pytest.mark.tooling

ROOT = Path(__file__).resolve().parent.parent
STEP = ROOT / "tools" / "step.sh"


def step(*args: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [str(STEP), *args], capture_output=True, text=True, cwd=ROOT,
        env={**os.environ, **(env or {})}, timeout=60,
    )


@pytest.fixture
def no_interpreter(tmp_path: Path) -> dict[str, str]:
    """An environment in which no free-threaded or TSan CPython can be had:
    no tarball, an empty cache, and no python3.Xt on PATH."""
    (tmp_path / "tarballs").mkdir()
    path = os.pathsep.join(
        entry for entry in os.environ["PATH"].split(os.pathsep)
        if not any(Path(entry, f"python3.{minor}t").exists() for minor in (14, 15))
    )
    return {
        "CPYTHON_TARBALLS": str(tmp_path / "tarballs"),
        "MIVRA_CPYTHON_CACHE": str(tmp_path / "cache"),
        "MIVRA_CHECK_NOT_RUN": str(tmp_path / "not-run"),
        "PATH": path,
        "CI": "",
    }


KINDS = [
    ("ft", "3.15", "no free-threaded CPython 3.15"),
    ("tsan", "3.15", "no ThreadSanitizer build of free-threaded CPython 3.15"),
    ("ft-aarch64", "3.15", "no free-threaded aarch64 CPython 3.15"),
    ("musl", "3.15t", "no musl CPython 3.15t"),
    ("musl-aarch64", "3.13", "no aarch64 musl CPython 3.13"),
]


@pytest.mark.parametrize(("kind", "version", "why"), KINDS, ids=[kind for kind, _, _ in KINDS])
def test_a_part_without_its_interpreter_fails_under_ci(
    no_interpreter: dict[str, str], kind: str, version: str, why: str
) -> None:
    result = step("with-python", "check-x", kind, version, "true", env={**no_interpreter, "CI": "true"})
    assert result.returncode == 1
    assert f"check-x: cannot run: {why}:" in result.stderr
    assert not Path(no_interpreter["MIVRA_CHECK_NOT_RUN"]).exists()


@pytest.mark.parametrize(("kind", "version", "why"), KINDS, ids=[kind for kind, _, _ in KINDS])
def test_a_part_without_its_interpreter_is_named_by_hand(
    no_interpreter: dict[str, str], kind: str, version: str, why: str
) -> None:
    ran = Path(no_interpreter["MIVRA_CHECK_NOT_RUN"]).parent / "ran"
    result = step("with-python", "check-x", kind, version, "touch", str(ran), env=no_interpreter)
    assert result.returncode == 0, result.stderr
    assert not ran.exists()
    assert f"check-x not run: {why}:" in result.stdout
    assert (Path(no_interpreter["MIVRA_CHECK_NOT_RUN"]) / "check-x").read_text().startswith(why)


@pytest.fixture
def aarch64_marker(tmp_path: Path) -> str:
    """What a complete aarch64 3.15t build of today's recipe says of itself,
    taken from this machine's cache (without a tarball, nothing is built)."""
    empty = tmp_path / "no-tarballs"
    empty.mkdir()
    found = subprocess.run(
        [str(ROOT / "tools" / "cpython.sh"), "ft-aarch64", "3.15"], capture_output=True, text=True,
        env={**os.environ, "CPYTHON_TARBALLS": str(empty)}, timeout=60,
    )
    if found.returncode != 0:
        pytest.skip("no aarch64 CPython 3.15t built on this machine")
    return Path(found.stdout.strip()).parent.parent.joinpath(".complete").read_text()


@pytest.mark.parametrize("root_left", [True, False], ids=["root-there", "root-gone"])
def test_a_cached_aarch64_build_is_used_only_while_its_root_is_there(
    no_interpreter: dict[str, str], aarch64_marker: str, tmp_path: Path, root_left: bool
) -> None:
    build = Path(no_interpreter["MIVRA_CPYTHON_CACHE"]) / "ft-aarch64-000000000000"
    build.joinpath("bin").mkdir(parents=True)
    build.joinpath("bin", "python3.15t").touch()
    build.joinpath(".complete").write_text(aarch64_marker)
    root = tmp_path / "arm64-root"
    if root_left:
        root.mkdir()
    build.joinpath(".arm64-root").write_text(f"{root}\n")
    result = step("with-python", "check-x", "ft-aarch64", "3.15", "echo", "{python}",
                  env={**no_interpreter, "CI": "true"})
    if root_left:
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == str(build / "bin" / "python3.15t-qemu")
    else:
        assert result.returncode == 1
        assert "check-x: cannot run: no free-threaded aarch64 CPython 3.15:" in result.stderr


@pytest.mark.parametrize(
    ("not_run", "last_line"),
    [
        ({}, "==== make check: every part passed ===="),
        (
            {"check-b": "no TSan build"},
            "==== make check: 2 of 3 parts passed; not run: check-b (no TSan build) ====",
        ),
        (
            {"check-a": "no 3.14t", "check-c": "no 3.15t"},
            "==== make check: 1 of 3 parts passed; not run: check-a (no 3.14t); check-c (no 3.15t) ====",
        ),
    ],
)
def test_last_line_says_every_part_passed_only_when_every_part_ran(
    tmp_path: Path, not_run: dict[str, str], last_line: str
) -> None:
    tmp_path.joinpath("not-run").mkdir()
    for part, why in not_run.items():
        tmp_path.joinpath("not-run", part).write_text(why + "\n")
    result = step("summary", str(tmp_path / "not-run"), "check-a", "check-b", "check-c")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == last_line


def test_parts_come_in_number_order_each_with_a_target() -> None:
    lines = step("parts").stdout.splitlines()
    numbers = [int(line.split()[0]) for line in lines]
    targets = [line.split()[1] for line in lines]
    assert numbers == sorted(numbers) and numbers[0] == 1
    assert len(set(targets)) == len(targets)
    assert all(target.startswith("check-") for target in targets)
    assert all(len(line.split(maxsplit=2)) == 3 for line in lines)


def test_headings_are_numbered_from_the_parts_table() -> None:
    assert step("heading", "check-stress").stdout.strip().startswith("==== 3. Stress: ")
    assert step("heading", "check-sanitizers", "ctest").stdout.strip() == "==== 1. Sanitizers: ctest ===="
    assert step("heading", "stress", "ctest").stdout.strip() == "==== stress: ctest ===="
