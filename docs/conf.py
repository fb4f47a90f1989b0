"""Sphinx settings for mivra's documentation site (`make docs`)."""

from importlib.metadata import version as _installed_version

project = "mivra"
author = "the mivra developers"
copyright = "the mivra developers"
# The API pages document the installed package, so the site carries its version.
release = _installed_version("mivra")
version = ".".join(release.split(".")[:2])

extensions = ["myst_parser", "sphinx.ext.autodoc", "sphinx.ext.doctest", "sphinx_copybutton"]
source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build"]

# Anchors for headings, so that pages (and the README's included parts) can
# link to a section as GitHub does.
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence", "deflist"]

# The sidebar lists a class's members by their own names.
toc_object_entries_show_parents = "hide"

autodoc_member_order = "bysource"
autodoc_typehints = "signature"

# Names from outside the site: Python's builtins and the C and C++ types of
# the platform, CPython and the standard library that the signatures use.
nitpick_ignore = [
    ("py:class", name)
    for name in ("str", "int", "bool", "object", "None", "collections.abc.Sequence")
] + [
    ("c:identifier", name)
    for name in ("PyObject", "pthread_key_t", "size_t")
] + [
    ("cpp:identifier", name)
    for name in ("std", "std::function", "PyObject")
]

highlight_language = "none"
# Furo: one column on a phone, with the navigation and the page's own
# contents behind buttons; light or dark as the reader's system prefers.
html_theme = "furo"
html_title = f"mivra {release}"
html_show_sourcelink = False
html_static_path = ["_static"]
html_css_files = ["custom.css"]

# The copy button takes a doctest's or a shell session's commands without
# their prompts, and leaves the output out.
copybutton_prompt_text = r">>> |\.\.\. |\$ "
copybutton_prompt_is_regexp = True
