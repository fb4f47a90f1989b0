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
    ``cell`` is the address of a pointer-sized storage cell (a ``void**``,
    typically a C ``thread_local void*``); ``destructor`` is the address of a
    C function ``void destructor(void*)``. When the calling thread ends, the
    function is called with what the cell holds at that moment. Registering
    the same cell again adds a second registration. Returns None.

unregister_native_destructor(cell)
    Removes every registration of ``cell`` made by the calling thread and
    returns True if there was any, False otherwise. A removed destructor is
    never called. Registrations made by other threads are never touched.

Ownership: the caller owns the cell, whatever the cell points to, and the
function's code. mivra keeps only the two addresses and reads the cell once,
at thread exit; it never writes or frees it. The cell and the function must
stay valid until the registration is removed or its thread has ended.

When destructors run: as the operating-system thread terminates, after the
interpreter has let go of it. A thread's destructors run on that thread,
oldest registration first, without the interpreter lock: they must not call
into Python. Threads still running at process exit get no calls.

Nothing checks the addresses: handing in an address that is not a live cell
or a live function of that type is as unsafe as calling it through ctypes,
and crashes or corrupts the process when the thread ends.

Native extensions reach these functions through the header ``mivra_weave.h``
(see :func:`mivra.get_include`) without linking the native module.
"""

# Re-exported as they are: the bridge calls them on every registration.
from mivra._weave import register_native_destructor, unregister_native_destructor

__all__ = ["register_native_destructor", "unregister_native_destructor"]
