"""Thread-exit destructors for native thread-local storage cells.

Native code registers, for the address of a pointer-sized cell, a function to
call when the registering thread ends; see :mod:`mivra.weave`.
"""

__all__: list[str] = []
