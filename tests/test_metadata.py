"""What a package index and pip read from the wheel: its METADATA, licence and
entry points, as build makes them from the sdist."""

import email.message
import email.parser
import re
import tarfile
import zipfile
from pathlib import Path

import pytest
from support import Dists

# A wheel's venv (make check) has the package, not the tools that build it.
pytest.importorskip("build", reason="builds the sdist and wheel: needs the test extras")
known_classifiers = pytest.importorskip("trove_classifiers").classifiers
SpecifierSet = pytest.importorskip("packaging.specifiers").SpecifierSet

ROOT = Path(__file__).resolve().parent.parent

pytestmark = [pytest.mark.timeout(600), pytest.mark.builds]


def dist_info(wheel: zipfile.ZipFile) -> str:
    (name,) = {Path(member).parts[0] for member in wheel.namelist() if ".dist-info/" in member}
    return name


@pytest.fixture(scope="module")
def wheel(dists: Dists) -> zipfile.ZipFile:
    return zipfile.ZipFile(dists.wheel)


@pytest.fixture(scope="module")
def metadata(wheel: zipfile.ZipFile) -> email.message.Message:
    return email.parser.BytesParser().parsebytes(wheel.read(f"{dist_info(wheel)}/METADATA"))


def test_licence_is_an_spdx_expression_with_its_file(
    metadata: email.message.Message, wheel: zipfile.ZipFile
) -> None:
    # License-Expression needs metadata 2.4, and excludes the legacy forms.
    version = tuple(int(part) for part in metadata["Metadata-Version"].split("."))
    assert version >= (2, 4)
    assert metadata["License-Expression"] == "MIT"
    assert metadata.get_all("License-File") == ["LICENSE"]
    assert metadata["License"] is None
    assert not [c for c in metadata.get_all("Classifier", []) if c.startswith("License ::")]
    shipped = wheel.read(f"{dist_info(wheel)}/licenses/LICENSE")
    assert shipped == (ROOT / "LICENSE").read_bytes()
    assert shipped.startswith(b"MIT License\n\nCopyright (c) 2026 the mivra developers\n")


def test_sdist_carries_the_licence(dists: Dists) -> None:
    with tarfile.open(dists.sdist) as sdist:
        names = {"/".join(Path(name).parts[1:]) for name in sdist.getnames()}
    assert {"LICENSE", "CHANGELOG.md"} <= names


def test_classifiers_are_known_to_the_index(metadata: email.message.Message) -> None:
    # The index refuses an upload with a classifier it does not know.
    unknown = set(metadata.get_all("Classifier", [])) - set(known_classifiers)
    assert not unknown


@pytest.mark.parametrize(
    ("prefix", "expected"),
    [
        ("Development Status :: ", ["4 - Beta"]),
        ("Programming Language :: Python :: Free Threading :: ", ["3 - Stable"]),
        ("Programming Language :: ", ["C", "C++"]),
        ("Programming Language :: Python :: 3.", ["13", "14", "15"]),
    ],
    ids=["development-status", "free-threading", "languages", "pythons"],
)
def test_classifiers_say(
    metadata: email.message.Message, prefix: str, expected: list[str]
) -> None:
    said = [
        c.removeprefix(prefix)
        for c in metadata.get_all("Classifier", [])
        if c.startswith(prefix) and " :: " not in c.removeprefix(prefix)
    ]
    assert sorted(said) == expected


def test_python_classifiers_agree_with_requires_python(metadata: email.message.Message) -> None:
    requires = SpecifierSet(metadata["Requires-Python"])
    versions = [
        match.group(1)
        for c in metadata.get_all("Classifier", [])
        if (match := re.fullmatch(r"Programming Language :: Python :: (3\.\d+)", c))
    ]
    assert versions and all(requires.contains(f"{version}.0") for version in versions)
    assert not requires.contains("3.12.99")


def test_pkg_config_entry_point_names_the_directory_of_mivra_pc(
    wheel: zipfile.ZipFile, metadata: email.message.Message
) -> None:
    text = wheel.read(f"{dist_info(wheel)}/entry_points.txt").decode()
    section = re.search(r"^\[pkg_config\]\n((?:[^\[\n].*\n?)*)", text, re.MULTILINE)
    assert section is not None, text
    entries = dict(line.split(" = ") for line in section.group(1).splitlines() if line)
    assert entries == {"mivra": "mivra.share.pkgconfig"}
    pc = wheel.read(entries["mivra"].replace(".", "/") + "/mivra.pc").decode()
    version = re.search(r"^Version: (.+)$", pc, re.MULTILINE)
    assert version is not None and version[1] == metadata["Version"]
    assert "prefix=${pcfiledir}/../..\n" in pc
