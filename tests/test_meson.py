"""thread_cache built with Meson, as a meson-python user builds it.

Each way of finding mivra that the Meson guide shows gets a fresh venv and
a build from a copy of the example outside the tree, with the page's
commands, isolated as a user's build is: Meson finds mivra only through
``dependency('mivra')``, that is through pkg-config and the installed
``mivra.pc``. pip installs from the session's wheelhouse alone, so no other
package named mivra can stand in.
"""

import shutil
import textwrap
from pathlib import Path

import pytest
from support import FREE_THREADED, ROOT, buffer_churn, clean_env, page_run, run, run_page, user_shell_env

# A wheel's venv (make check) has the package, not the tools that build it.
pytest.importorskip("build", reason="builds the sdist and wheel: needs the test extras")
# An interpreter built by an older tools/cpython.sh lacks it.
pytest.importorskip("cProfile", reason="Meson imports cProfile, which needs _lsprof")

# A package build, two venvs, two Meson builds and pip installs.
pytestmark = [pytest.mark.timeout(900), pytest.mark.builds]

# Each way of finding mivra: the guide's section that builds with it.
ROUTES = {"entry-point": "With PyPI's pkgconf", "path": "With a pkg-config of your own"}


@pytest.fixture(scope="module", params=list(ROUTES.values()), ids=list(ROUTES))
def meson_venv(
    request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory, wheelhouse: Path
) -> Path:
    """The venv that the guide's commands for the route made, run as the page
    shows them in the meson/ directory of a copy of the example."""
    source = tmp_path_factory.mktemp("src") / "thread_cache"
    shutil.copytree(ROOT / "examples" / "thread_cache", source)
    env = user_shell_env(tmp_path_factory.mktemp("home"), wheelhouse)
    run_page(page_run("guides/meson.md", request.param), source / "meson", env)
    return source / "meson" / ".venv"


def test_meson_build_frees_every_buffer_of_100_threads(meson_venv: Path) -> None:
    # All 100 alive at once, each with a buffer of its own; all freed by the
    # time they are joined.
    script = buffer_churn("thread_cache", rounds=1, width=100) + textwrap.dedent(
        f"""
        import sys
        assert not ({FREE_THREADED} and sys._is_gil_enabled())
        print(thread_cache.__file__)
        """
    )
    where = run([meson_venv / "bin" / "python", "-c", script], clean_env(meson_venv))
    # The module Meson built and installed, not a copy from elsewhere.
    assert Path(where.strip()).is_relative_to(meson_venv)
