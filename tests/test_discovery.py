"""Where the installed package tells compilers, CMake and pkg-config to look."""

import re
import shutil
import subprocess
import sys
from collections.abc import Callable
from importlib.metadata import version as installed_version
from pathlib import Path

import pytest

import mivra

pytestmark = pytest.mark.tooling


def run_mivra(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "mivra", *args], capture_output=True, text=True
    )


@pytest.mark.parametrize(
    ("flag", "locate", "files"),
    [
        ("--includedir", mivra.get_include, ["mivra_weave.h", "mivra_weave.hpp", "mivra_core.h"]),
        ("--cmakedir", mivra.get_cmake_dir, ["mivraConfig.cmake", "mivraConfigVersion.cmake"]),
        ("--pkgconfigdir", mivra.get_pkgconfig_dir, ["mivra.pc"]),
    ],
    ids=["includedir", "cmakedir", "pkgconfigdir"],
)
def test_printed_directory_holds_the_installed_files(
    flag: str, locate: Callable[[], str], files: list[str]
) -> None:
    result = run_mivra(flag)
    assert result.returncode == 0, result.stderr
    assert result.stdout == locate() + "\n"
    directory = Path(locate())
    assert directory.is_relative_to(Path(mivra.__file__).parent)
    for name in files:
        assert (directory / name).is_file(), name


@pytest.mark.parametrize(
    ("flag", "expected"),
    [
        ("--cflags", lambda: f"-I{mivra.get_include()}"),
        ("--version", lambda: installed_version("mivra")),
    ],
    ids=["cflags", "version"],
)
def test_prints_flags_and_version(flag: str, expected: Callable[[], str]) -> None:
    result = run_mivra(flag)
    assert result.returncode == 0, result.stderr
    assert result.stdout == expected() + "\n"


def test_pkg_config_file_names_the_installed_headers_and_version() -> None:
    # Read as pkg-config would, with ${pcfiledir} standing for its directory.
    directory = Path(mivra.get_pkgconfig_dir())
    variables = {"pcfiledir": str(directory)}
    fields = {}
    for line in (directory / "mivra.pc").read_text().splitlines():
        line = re.sub(r"\$\{(\w+)\}", lambda match: variables[match[1]], line)
        if match := re.fullmatch(r"(\w+)=(.*)", line):
            variables[match[1]] = match[2]
        elif match := re.fullmatch(r"([\w.]+): (.*)", line):
            fields[match[1]] = match[2]
    assert fields["Version"] == installed_version("mivra")
    assert fields["Cflags"].startswith("-I")
    assert Path(fields["Cflags"][2:]).resolve() == Path(mivra.get_include())


@pytest.mark.parametrize(
    ("args", "error"),
    [
        ([], "one of the arguments --includedir --cflags --cmakedir --pkgconfigdir --version"
             " is required"),
        (["--includedir", "--cmakedir"],
         "argument --cmakedir: not allowed with argument --includedir"),
        (["--version", "--cflags"], "argument --cflags: not allowed with argument --version"),
        (["--no-such-option"], "unrecognized arguments: --no-such-option"),
        (["--cflags", "--libdir"], "unrecognized arguments: --libdir"),
        (["includedir"], "unrecognized arguments: includedir"),
    ],
    ids=["none", "two-dirs", "version-and-cflags", "unknown", "known-and-unknown", "bare-word"],
)
def test_command_line_refuses_anything_but_one_flag(args: list[str], error: str) -> None:
    result = run_mivra(*args)
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr.startswith("usage: python -m mivra")
    assert result.stderr.endswith(f"python -m mivra: error: {error}\n")


CONSUMER = """\
cmake_minimum_required(VERSION 3.26)
project(consumer LANGUAGES NONE)
find_package(mivra {version} CONFIG REQUIRED)
get_target_property(dirs mivra::weave INTERFACE_INCLUDE_DIRECTORIES)
message(STATUS "mivra include: ${{dirs}}")
"""


# What a consumer asks for, relative to the installed major.minor.
REQUESTS: dict[str, tuple[Callable[[int, int], str], bool]] = {
    "any": (lambda major, minor: "", True),
    "same-minor": (lambda major, minor: f"{major}.{minor}", True),
    "newer-minor": (lambda major, minor: f"{major}.{minor + 1}", False),
    "newer-major": (lambda major, minor: f"{major + 1}.0", False),
}


@pytest.mark.parametrize("request_name", REQUESTS)
def test_find_package_gives_target_with_include_dir(tmp_path: Path, request_name: str) -> None:
    make_request, found = REQUESTS[request_name]
    major, minor = (int(part) for part in installed_version("mivra").split(".")[:2])
    version = make_request(major, minor)
    # The venv's cmake, as the package build uses; else whatever is on PATH.
    cmake = shutil.which("cmake", path=str(Path(sys.executable).parent)) or shutil.which("cmake")
    assert cmake is not None
    (tmp_path / "CMakeLists.txt").write_text(CONSUMER.format(version=version))
    result = subprocess.run(
        [cmake, "-S", str(tmp_path), "-B", str(tmp_path / "build"),
         f"-Dmivra_DIR={mivra.get_cmake_dir()}"],
        capture_output=True,
        text=True,
    )
    if found:
        assert result.returncode == 0, result.stderr
        assert f"-- mivra include: {mivra.get_include()}\n" in result.stdout
    else:
        assert result.returncode != 0
        assert f"version: {installed_version('mivra')}" in result.stderr
        assert "not compatible with the version requested" in result.stderr
