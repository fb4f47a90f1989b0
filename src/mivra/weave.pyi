"""Thread-exit destructors for native thread-local storage cells.

Addresses are Python integers from ``-2**63`` to ``2**64 - 1`` (a negative
one is its 64-bit two's complement); zero stands for the null address.
Anything else raises TypeError or OverflowError and changes nothing. Nothing
checks an accepted address: one that is not a live cell or function is as
unsafe as ctypes.
"""

__all__ = ["register_native_destructor", "unregister_native_destructor"]

def register_native_destructor(cell: int, destructor: int, /) -> None:
    """Call ``destructor`` with the content of ``cell`` when this thread ends.

    ``cell`` is the address of a pointer-sized cell (``void**``) that the
    caller owns; ``destructor`` is the address of a C function
    ``void destructor(void*)``. It runs on this thread as the thread
    terminates, without the interpreter lock, after the destructors
    registered before it; it must not call into Python. The cell and the
    function must stay valid until then or until the registration is
    removed. Registering the same cell again adds a second registration.
    """

def unregister_native_destructor(cell: int, /) -> bool:
    """Remove every registration of ``cell`` made by this thread.

    Returns True if there was any; a removed destructor is never called.
    Registrations made by other threads are not touched.
    """
