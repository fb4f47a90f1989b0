"""The native registry behind :mod:`mivra.weave`; use that module instead."""

def register_native_destructor(cell: int, destructor: int, /) -> None:
    """Register the C function at address ``destructor`` for the cell at ``cell``.

    See :mod:`mivra.weave` for the ownership and safety rules.
    """

def unregister_native_destructor(cell: int, /) -> bool:
    """Remove the calling thread's registrations of ``cell``; True if any."""
