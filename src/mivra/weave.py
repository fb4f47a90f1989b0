"""Thread-exit destructors for native thread-local storage cells.

Both functions act on the calling thread only and take addresses as Python
integers, zero standing for the null address. An address is an ``int`` (a
``bool`` or an ``int`` subclass too) from ``-2**63`` to ``2**64 - 1``; a
negative one stands for its 64-bit two's complement, so ``-1`` and
``2**64 - 1`` name the same address. Everything else is refused before
anything is registered or removed: a non-integer (also one that only defines
``__index__``) with TypeError, an integer outside that range with
OverflowError, a wrong number of arguments or any keyword argument with
TypeError. Arguments are positional only:

register_native_destructor(cell, destructor)
    ``cell`` is the address of a pointer-sized storage cell (a ``void**``)
    that the caller owns; ``destructor`` is the address of a C function
    ``void destructor(void*)``. When the calling thread ends, the function is
    called with what the cell holds at that moment. A thread's destructors
    run oldest registration first, on that thread, after the interpreter has
    let go of it: they must not call into Python. Registering the same cell
    again adds a second registration. Returns None.

unregister_native_destructor(cell)
    Removes every registration of ``cell`` made by the calling thread and
    returns True if there was any, False otherwise. Registrations made by
    other threads are never touched.

The cell and the function must stay valid until the registration is removed
or its thread has ended; threads still running at process exit get no calls.
Nothing checks the addresses: handing in an address that is not a live cell
or function is as unsafe as calling it through ctypes.

Native extensions reach these functions through the header ``mivra_weave.h``
without linking the native module.
"""

from mivra._weave import register_native_destructor, unregister_native_destructor

__all__ = ["register_native_destructor", "unregister_native_destructor"]
