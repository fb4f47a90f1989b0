# Cython declarations for mivra_weave.h: `cimport mivra`, or
# `from mivra cimport wvls_registry_t, _py_import_wvls_registry`, and pass
# mivra.get_include() to the C compiler as an include directory.
#
# nogil marks what may run on a thread that is not attached to the
# interpreter: the registry's exports and the road's two functions. Both the
# road's import and the bridge need the interpreter; they return 1 with the
# Python exception pending, which `except 1` raises.
#
# A destructor runs at thread exit, outside the interpreter, so it is a
# `cdef void f(void* value) noexcept nogil` function that touches no Python
# object.

cdef extern from "mivra_weave.h" nogil:
    ctypedef unsigned int wvls_key_t
    ctypedef void (*wvls_destructor_t)(void*) noexcept nogil

    # Exported by mivra._weave, for modules that link it.
    int wvls_key_create(wvls_key_t* key, wvls_destructor_t destructor) noexcept
    int wvls_key_delete(wvls_key_t key) noexcept
    int wvls_set_value(wvls_key_t key, void* value) noexcept
    void* wvls_get_value(wvls_key_t key) noexcept
    # Never fails: an error it cannot go on from is printed and aborts.
    void register_wvls_destructor(void** wvls_variable_ptr,
                                  wvls_destructor_t destructor) noexcept
    # 1 if any registration of the cell on the calling thread was removed.
    int unregister_wvls_destructor(void** wvls_variable_ptr) noexcept
    void wvls_destructors_invoke(void* arg) noexcept

    # The road: the two exports above, found at run time, nothing linked.
    ctypedef struct wvls_registry_t:
        void (*register_destructor)(void** wvls_variable_ptr,
                                    wvls_destructor_t destructor) noexcept nogil
        int (*unregister_destructor)(void** wvls_variable_ptr) noexcept nogil


cdef extern from "mivra_weave.h":
    # Once, with the interpreter attached (at module level); registry is
    # written only on success.
    int _py_import_wvls_registry(wvls_registry_t* registry) except 1

    # The bridge: through mivra.weave, on every call. unregistered is
    # written only on success.
    int _py_register_wvls_destructor(void** wvls_var,
                                     wvls_destructor_t wvls_destructor) except 1
    int _py_unregister_wvls_destructor(void** wvls_var, int* unregistered) except 1
