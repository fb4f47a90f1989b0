"""Which of make dist's wheels pip picks for each interpreter, machine and C
library. The wheels are empty stand-ins under the names of the table of
wheels (tools/wheels.txt), in one find-links directory: pip chooses by name
alone, for the interpreter described by --python-version, --abi and
--platform, as it would on that interpreter."""

import re
import subprocess
import sys
import zipfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

import pytest
from check.wheel_table import wheels
from support import ROOT

pytestmark = pytest.mark.tooling

# The TSan venv has no pip of its own: pip under TSan is not ours to test.
pytest.importorskip("pip", reason="asks this interpreter's pip")

VERSION = "0.1.0"
PLATFORMS = sorted({row.platform for row in wheels()})

# Interpreter (--python-version, --abi) -> the wheel it must get.
CHOICES = {
    "3.13": ("3.13", "cp313", "cp313-abi3"),
    "3.14": ("3.14", "cp314", "cp313-abi3"),
    "3.14t": ("3.14", "cp314t", "cp314-cp314t"),
    "3.15": ("3.15", "cp315", "cp315-abi3.abi3t"),
    "3.15t": ("3.15", "cp315t", "cp315-abi3.abi3t"),
}


def stand_in(directory: Path, tag: str, platform: str) -> None:
    info = f"mivra-{VERSION}.dist-info"
    with zipfile.ZipFile(directory / f"mivra-{VERSION}-{tag}-{platform}.whl", "w") as wheel:
        wheel.writestr(f"{info}/METADATA", f"Metadata-Version: 2.1\nName: mivra\nVersion: {VERSION}\n")
        wheel.writestr(
            f"{info}/WHEEL",
            f"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: false\nTag: {tag}-{platform}\n",
        )
        wheel.writestr(f"{info}/RECORD", "")


@pytest.fixture(scope="module")
def find_links(tmp_path_factory: pytest.TempPathFactory) -> Path:
    directory = tmp_path_factory.mktemp("wheels")
    for row in wheels():
        stand_in(directory, row.tag, row.platform)
    return directory


def pip_knows_abi3t() -> bool:
    """Whether this pip offers abi3t wheels to a free-threaded 3.15: the pip
    that comes with a venv may predate it."""
    result = subprocess.run(
        [sys.executable, "-m", "pip", "debug", "--verbose", "--implementation", "cp",
         "--python-version", "3.15", "--abi", "cp315t", "--platform", PLATFORMS[0]],
        capture_output=True, text=True, check=True,
    )
    return f"cp315-abi3t-{PLATFORMS[0]}" in result.stdout


def pick(find_links: Path, out: Path, python_version: str, abi: str, platform: str) -> list[str]:
    result = subprocess.run(
        [sys.executable, "-m", "pip", "download", "-q", "--no-deps", "--no-index",
         "--find-links", str(find_links), "--only-binary=:all:", "--implementation", "cp",
         "--python-version", python_version, "--abi", abi, "--platform", platform,
         "--dest", str(out), "mivra"],
        capture_output=True, text=True,
    )
    assert result.returncode == 0, result.stderr
    return sorted(path.name for path in out.iterdir())


@pytest.mark.parametrize("platform", PLATFORMS)
@pytest.mark.parametrize(
    "python_version, abi, wheel", CHOICES.values(), ids=CHOICES.keys()
)
def test_pip_picks_the_wheel_for_each_interpreter(
    find_links: Path, tmp_path: Path, python_version: str, abi: str, wheel: str, platform: str
) -> None:
    if "abi3t" in wheel and abi.endswith("t") and not pip_knows_abi3t():
        pytest.skip("this pip predates abi3t")
    assert pick(find_links, tmp_path, python_version, abi, platform) == [
        f"mivra-{VERSION}-{wheel}-{platform}.whl"
    ]


def test_every_platform_has_the_same_wheels() -> None:
    tags = {platform: sorted(row.tag for row in wheels() if row.platform == platform)
            for platform in PLATFORMS}
    assert {tuple(found) for found in tags.values()} == {tuple(sorted(set(CHOICES_TAGS)))}, tags
    assert {platform.split("_", 1)[0] for platform in PLATFORMS} == {"manylinux", "musllinux"}


CHOICES_TAGS = [wheel for _, _, wheel in CHOICES.values()]


@pytest.mark.parametrize("row", wheels(), ids=lambda row: f"{row.tag}-{row.platform}")
def test_the_table_says_what_pip_does(tmp_path: Path, row: Any) -> None:
    """Each wheel's takers are those pip picks it for above; each of its
    refusers, offered it alone, is given nothing."""
    assert set(row.takes) == {name for name, (_, _, wheel) in CHOICES.items() if wheel == row.tag}
    assert not set(row.refuses) & set(row.takes)
    alone = tmp_path / "alone"
    alone.mkdir()
    stand_in(alone, row.tag, row.platform)

    def took(name: str) -> bool:
        python_version, abi, _ = CHOICES[name]
        return subprocess.run(
            [sys.executable, "-m", "pip", "download", "-q", "--no-deps", "--no-index",
             "--find-links", str(alone), "--only-binary=:all:", "--implementation", "cp",
             "--python-version", python_version, "--abi", abi, "--platform", row.platform,
             "--dest", str(tmp_path / name), "mivra"],
            capture_output=True, text=True,
        ).returncode == 0

    with ThreadPoolExecutor() as pool:
        assert [name for name, yes in zip(row.refuses, pool.map(took, row.refuses)) if yes] == []


def test_the_readmes_table_names_the_wheels_of_the_table() -> None:
    """The README's (and so the install page's) wheels are make dist's."""
    section = (ROOT / "README.md").read_text().split("<!-- pythons -->")[1].split("<!-- /pythons -->")[0]
    assert set(re.findall(r"`(cp3\d+-[\w.]+)`", section)) == {row.tag for row in wheels()}
    assert set(re.findall(r"`((?:many|musl)linux_\w+)`", section)) == set(PLATFORMS)
