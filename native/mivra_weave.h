/*
 * mivra_weave.h: thread-exit destructors for native thread-local cells.
 *
 * Two ways in:
 *  - link against mivra._weave and call register_wvls_destructor() and
 *    unregister_wvls_destructor() directly;
 *  - or, without linking anything, call the bridge below, which reaches the
 *    registry through the Python module mivra.weave on every call.
 *
 * A registration belongs to the calling thread. When that thread ends, its
 * destructors run oldest first, each with what its cell holds at that moment,
 * outside the interpreter and without its lock. The cell and the destructor's
 * code must stay valid until the registration is removed or the thread ends.
 * Threads still running at process exit get no calls.
 *
 * Compiles as C and as C++.
 */
#ifndef MIVRA_WEAVE_H
#define MIVRA_WEAVE_H

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef pthread_key_t wvls_key_t;
typedef void (*wvls_destructor_t)(void*);

#define WVLS_API __attribute__((visibility("default")))

/* Exported by mivra._weave, for native code that links it. The key value 0
 * stands for "no key": create, delete and set return EINVAL for it, get
 * returns NULL. */
WVLS_API int wvls_key_create(wvls_key_t* key, wvls_destructor_t destructor);
WVLS_API int wvls_key_delete(wvls_key_t key);
WVLS_API int wvls_set_value(wvls_key_t key, void* value);
WVLS_API void* wvls_get_value(wvls_key_t key);

/* Never fail: an error they cannot go on from is printed and aborts. */
WVLS_API void register_wvls_destructor(void** wvls_variable_ptr,
                                       wvls_destructor_t destructor);
/* Removes every registration of the cell on the calling thread; 1 if any. */
WVLS_API int unregister_wvls_destructor(void** wvls_variable_ptr);
/* The key's destructor: runs and frees a list nothing else refers to. */
WVLS_API void wvls_destructors_invoke(void* arg);

/*
 * The bridge. Each including module compiles its own copy; nothing is cached,
 * so a change to mivra.weave takes effect at the next call. Call with the
 * interpreter attached (its lock held). Both return 0 on success and 1 with
 * the interpreter's exception pending; every reference taken is released.
 */

static inline void _py_check_init_interpreter(void) {
    static const char message[] = "Python Not Initialized.\n";
    if (!Py_IsInitialized()) {
        /* The interpreter cannot report this; write past it. */
        ssize_t written = write(STDERR_FILENO, message, sizeof message - 1);
        (void)written;
        abort();
    }
}

static inline PyObject* _py_get_function(const char* module_name,
                                         const char* function_name) {
    PyObject* pName = PyUnicode_FromString(module_name);
    if (pName == NULL) {
        return NULL;
    }
    PyObject* pModule = PyImport_Import(pName);
    Py_DECREF(pName);
    if (pModule == NULL) {
        return NULL;
    }
    PyObject* pFunc = PyObject_GetAttrString(pModule, function_name);
    Py_DECREF(pModule);
    return pFunc;
}

static inline int _py_register_wvls_destructor(void** wvls_var,
                                               wvls_destructor_t wvls_destructor) {
    _py_check_init_interpreter();
    int ret_val = 1;
    PyObject* p_destructor = NULL;
    PyObject* p_func = NULL;
    PyObject* p_args = NULL;
    PyObject* p_result = NULL;
    PyObject* p_var = PyLong_FromVoidPtr((void*)wvls_var);
    if (p_var == NULL) {
        return 1;
    }
    p_destructor = PyLong_FromVoidPtr((void*)wvls_destructor);
    if (p_destructor == NULL) {
        goto cleanup;
    }
    p_func = _py_get_function("mivra.weave", "register_native_destructor");
    if (p_func == NULL) {
        goto cleanup;
    }
    p_args = PyTuple_Pack(2, p_var, p_destructor);
    if (p_args == NULL) {
        goto cleanup;
    }
    p_result = PyObject_CallObject(p_func, p_args);
    if (p_result == NULL) {
        goto cleanup;
    }
    ret_val = 0;
cleanup:
    Py_XDECREF(p_var);
    Py_XDECREF(p_destructor);
    Py_XDECREF(p_func);
    Py_XDECREF(p_args);
    Py_XDECREF(p_result);
    return ret_val;
}

/* unregistered must point at the caller's int; it is written only when the
 * status is 0, so set it before the call. */
static inline int _py_unregister_wvls_destructor(void** wvls_var, int* unregistered) {
    _py_check_init_interpreter();
    int ret_val = 1;
    int truth;
    PyObject* p_func = NULL;
    PyObject* p_args = NULL;
    PyObject* p_result = NULL;
    PyObject* p_var = PyLong_FromVoidPtr((void*)wvls_var);
    if (p_var == NULL) {
        return 1;
    }
    p_func = _py_get_function("mivra.weave", "unregister_native_destructor");
    if (p_func == NULL) {
        goto cleanup;
    }
    p_args = PyTuple_Pack(1, p_var);
    if (p_args == NULL) {
        goto cleanup;
    }
    p_result = PyObject_CallObject(p_func, p_args);
    if (p_result == NULL) {
        goto cleanup;
    }
    truth = PyObject_IsTrue(p_result);
    if (truth < 0) {
        goto cleanup;
    }
    *unregistered = truth;
    ret_val = 0;
cleanup:
    Py_XDECREF(p_var);
    Py_XDECREF(p_func);
    Py_XDECREF(p_args);
    Py_XDECREF(p_result);
    return ret_val;
}

#ifdef __cplusplus
}
#endif

#endif /* MIVRA_WEAVE_H */
