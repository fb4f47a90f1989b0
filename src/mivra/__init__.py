"""Thread-exit destructors for native thread-local storage cells.

Native code registers, for the address of a pointer-sized cell, a function to
call when the registering thread ends; see :mod:`mivra.weave`.

Extension modules build against the installed headers: :func:`get_include`
gives the directory for the compiler, :func:`get_cmake_dir` the one for
``find_package(mivra CONFIG)``, :func:`get_pkgconfig_dir` the one that holds
``mivra.pc`` for pkg-config and Meson's ``dependency('mivra')``.
``python -m mivra`` prints the same (``--includedir``, ``--cmakedir``,
``--pkgconfigdir``), the compiler flags (``--cflags``) and the version
(``--version``). Cython modules ``cimport mivra`` (the package's
``__init__.pxd``) and pass :func:`get_include` to the C compiler.
"""

from pathlib import Path

__all__ = ["get_cmake_dir", "get_include", "get_pkgconfig_dir"]

_PACKAGE_DIR = Path(__file__).resolve().parent


def get_include() -> str:
    """Return the directory that holds ``mivra_weave.h`` and ``mivra_core.h``."""
    return str(_PACKAGE_DIR / "include")


def get_cmake_dir() -> str:
    """Return the directory that holds ``mivraConfig.cmake`` (a ``mivra_DIR``)."""
    return str(_PACKAGE_DIR / "share" / "cmake" / "mivra")


def get_pkgconfig_dir() -> str:
    """Return the directory that holds ``mivra.pc`` (for ``PKG_CONFIG_PATH``)."""
    return str(_PACKAGE_DIR / "share" / "pkgconfig")
