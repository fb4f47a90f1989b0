/* Every public name of the installed C headers, as a client would use them.
 * Compiled, never run, at each standard and compiler of the header matrix
 * (tests/check/headers.sh), as C and as C++. */
#include "mivra_core.h"
#include "mivra_weave.h"

/* Drives the C interface from one entry point: client_entry passes the caller's slot through
   reference_helpers, then runs python_road, which fills a registry table and lends it to
   native_road. The address of cell serves both as the value stored under a key and as the target
   of each destructor registration, so no allocation is needed. Each registration is paired with a
   removal. */
static void* cell;

static void destroy(void* value) {
    (void)value;
}

/* Calls through registry unchecked, so both pointers must be filled first; python_road gets here
   only after the import returns 0. The result stays NULL if key creation fails. */
static void* native_road(wvls_registry_t* registry) {
    wvls_key_t key = 0;
    wvls_destructor_t at_exit = destroy;
    void* value = NULL;
    if (wvls_key_create(&key, at_exit) == 0) {
        (void)wvls_set_value(key, &cell);
        value = wvls_get_value(key);
        (void)wvls_key_delete(key);
    }
    register_wvls_destructor(&cell, at_exit);
    (void)unregister_wvls_destructor(&cell);
    wvls_destructors_invoke(NULL);
    registry->register_destructor(&cell, at_exit);
    (void)registry->unregister_destructor(&cell);
    return value;
}

static int python_road(void) {
    struct wvls_registry registry = {NULL, NULL};
    int removed = 0;
    PyObject* function;
    _py_check_init_interpreter();
    if (_py_import_wvls_registry(&registry) != 0) {
        _py_raise_wvls_import_error("no registry", NULL);
        return 1;
    }
    (void)native_road(&registry);
    function = _py_get_function("mivra.weave", "register_native_destructor");
    Py_XDECREF(function);
    /* Short-circuiting means removal is tried only after registration returned 0. */
    if (_py_register_wvls_destructor(&cell, destroy) != 0 ||
        _py_unregister_wvls_destructor(&cell, &removed) != 0) {
        return 1;
    }
    return removed;
}

static PyObject* reference_helpers(PyObject** slot, PyObject* expected) {
    PyModuleDef_Slot gil = {Py_mod_gil, MIVRA_CORE_MOD_GIL};
    PyObject* taken;
    (void)gil;
    ConcurrentRegisterReference(expected);
    if (ConcurrentTryIncReference(slot, expected)) {
        /* A nonzero result handed over a reference, released here. */
        Py_DECREF(expected);
    }
    taken = ConcurrentXGetNewReference(slot);
    Py_XDECREF(taken);
    /* The caller owns this reference and releases it with Py_XDECREF, which accepts NULL. */
    return ConcurrentGetNewReference(slot);
}

MIVRA_CORE_API int client_entry(PyObject** slot, PyObject* expected);

MIVRA_CORE_API int client_entry(PyObject** slot, PyObject* expected) {
    PyObject* taken = reference_helpers(slot, expected);
    Py_XDECREF(taken);
    return python_road();
}
