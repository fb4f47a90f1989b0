"""Every name that the C headers export has an entry in the site's C reference.

The headers are read as a compiler's reader would skim them (comments out,
top-level declarations only); the reference is the Sphinx C-domain directives
of docs/reference/. Both directions are checked, so neither a new export nor a
stale entry goes unnoticed.
"""

import re
import textwrap
from pathlib import Path

import pytest

pytestmark = pytest.mark.tooling

ROOT = Path(__file__).resolve().parents[1]
HEADERS = [ROOT / "native" / "mivra_weave.h", ROOT / "native" / "mivra_core.h"]
REFERENCE = sorted((ROOT / "docs" / "reference").glob("*.md"))

Names = set[tuple[str, str]]  # (Sphinx C-domain kind, name)

_COMMENT = re.compile(r"/\*.*?\*/|//[^\n]*", re.S)
_DEFINE = re.compile(r"^[ \t]*#[ \t]*define[ \t]+(\w+)", re.M)
_GUARD = re.compile(r"^[ \t]*#[ \t]*ifndef[ \t]+(\w+)[ \t]*\n[ \t]*#[ \t]*define[ \t]+\1\b", re.M)
_TYPEDEF = re.compile(r"^typedef\b((?:[^;{]|\{[^}]*\})*);", re.M)
_STRUCT = re.compile(r"\bstruct[ \t]+(\w+)\s*\{(.*?)\}", re.S)
_FUNCTION = re.compile(r"^(?:\w+_API|static[ \t]+inline)\b[^;{]*?\b(\w+)\s*\(", re.M)
_DIRECTIVE = re.compile(r"^`{3,}\{c:(\w+)\}[ \t]*(.+)$", re.M)
_IDENTIFIER = re.compile(r"[A-Za-z_]\w*")


def declared_name(declaration: str) -> str:
    """The name a C declaration declares: `int (*f)(void)` and `int f(void)` declare f."""
    pointer = re.search(r"\(\s*\*\s*(\w+)\s*\)", declaration)
    if pointer:
        return pointer.group(1)
    head = declaration.split("(", 1)[0] if "(" in declaration else declaration
    return _IDENTIFIER.findall(head)[-1]


def header_names(text: str) -> Names:
    text = _COMMENT.sub("", text)
    guards = set(_GUARD.findall(text))
    names: Names = {("macro", name) for name in _DEFINE.findall(text) if name not in guards}
    for body in _TYPEDEF.findall(text):
        names.add(("type", declared_name(re.sub(r"\{.*\}", "", body, flags=re.S))))
    for tag, members in _STRUCT.findall(text):
        names.add(("struct", tag))
        names |= {("member", declared_name(m)) for m in members.split(";") if m.strip()}
    names |= {("function", name) for name in _FUNCTION.findall(text)}
    return names


def reference_names(text: str) -> Names:
    return {(kind, declared_name(signature)) for kind, signature in _DIRECTIVE.findall(text)}


def test_header_reader_finds_each_kind_of_name() -> None:
    header = textwrap.dedent("""
    #ifndef GUARD_H
    #define GUARD_H
    #define MY_API __attribute__((visibility("default")))
    /* typedef int commented_out_t; */
    typedef unsigned int key_t;
    typedef void (*callback_t)(void*);
    typedef struct pair {
        void (*first)(void** cell, callback_t f);
        int second;
    } pair_t;
    MY_API int exported(key_t key);
    MY_API void*
    split_over_lines(key_t key);
    static inline int inline_helper(pair_t* p) {
        static const char* const local_table[2] = {"a", "b"};
        return call_inside(p);
    }
    #endif
    """)
    assert header_names(header) == {
        ("macro", "MY_API"),
        ("type", "key_t"),
        ("type", "callback_t"),
        ("type", "pair_t"),
        ("struct", "pair"),
        ("member", "first"),
        ("member", "second"),
        ("function", "exported"),
        ("function", "split_over_lines"),
        ("function", "inline_helper"),
    }


@pytest.mark.parametrize(
    ("signature", "name"),
    [
        ("int wvls_key_create(wvls_key_t *key, wvls_destructor_t destructor)", "wvls_key_create"),
        ("void *wvls_get_value(wvls_key_t key)", "wvls_get_value"),
        ("void (*wvls_destructor_t)(void*)", "wvls_destructor_t"),
        ("struct wvls_registry wvls_registry_t", "wvls_registry_t"),
        ("MIVRA_CORE_MOD_GIL", "MIVRA_CORE_MOD_GIL"),
    ],
)
def test_declared_name(signature: str, name: str) -> None:
    assert declared_name(signature) == name


def _documented() -> Names:
    return set().union(*(reference_names(page.read_text()) for page in REFERENCE))


def _exported() -> dict[tuple[str, str], str]:
    return {name: header.name for header in HEADERS for name in header_names(header.read_text())}


def test_every_exported_name_has_a_reference_entry() -> None:
    exported = _exported()
    # The reader must see the headers' API, or the check below proves nothing.
    assert {("function", "_py_import_wvls_registry"), ("type", "wvls_registry_t"),
            ("macro", "MIVRA_CORE_MOD_GIL"), ("function", "ConcurrentTryIncReference")} <= exported.keys()
    missing = sorted(f"{exported[name]}: {name[0]} {name[1]}" for name in exported.keys() - _documented())
    assert not missing, "no entry in docs/reference/ for:\n" + "\n".join(missing)


def test_every_reference_entry_names_an_export() -> None:
    stale = sorted(f"{kind} {name}" for kind, name in _documented() - _exported().keys())
    assert not stale, "entries in docs/reference/ for names the headers lack:\n" + "\n".join(stale)
