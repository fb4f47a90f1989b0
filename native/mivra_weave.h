/*
 * mivra_weave.h: thread-exit destructors for native thread-local cells.
 *
 * Three ways in:
 *  - the road: _py_import_wvls_registry() once, with the interpreter
 *    attached, fills a wvls_registry_t with mivra._weave's own exported
 *    functions; call them from any thread, attached or not, at native speed.
 *    Nothing is linked. (mivra_weave.hpp wraps this for C++.)
 *  - link against mivra._weave and call register_wvls_destructor() and
 *    unregister_wvls_destructor() directly;
 *  - or call the bridge below, which reaches the registry through the Python
 *    module mivra.weave on every call, with the interpreter attached.
 *
 * A registration belongs to the calling thread. When that thread ends, its
 * destructors run oldest first, each with what its cell holds at that moment,
 * outside the interpreter and without its lock. The cell and the destructor's
 * code must stay valid until the registration is removed or the thread ends.
 * Threads still running at process exit get no calls.
 *
 * Compiles as C and as C++, also with Py_LIMITED_API (3.13 and later).
 */
#ifndef MIVRA_WEAVE_H
#define MIVRA_WEAVE_H

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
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
 * The road. The two functions have exactly the semantics of the exports
 * above; they act on the calling thread, which need not be attached to the
 * interpreter. They stay valid for the life of the process: the interpreter
 * never unloads an extension module.
 */
typedef struct wvls_registry {
    void (*register_destructor)(void** wvls_variable_ptr, wvls_destructor_t destructor);
    int (*unregister_destructor)(void** wvls_variable_ptr);
} wvls_registry_t;

/* ImportError(what) naming mivra._weave, with file as its path (may be NULL). */
static inline void _py_raise_wvls_import_error(const char* what, PyObject* file) {
    PyObject* message = NULL;
    PyObject* name = PyUnicode_FromString("mivra._weave");
    if (name == NULL) {
        return;
    }
    if (file != NULL) {
        message = PyUnicode_FromFormat("%s (%U)", what, file);
    } else {
        message = PyUnicode_FromString(what);
    }
    if (message != NULL) {
        PyErr_SetImportError(message, name, file);
    }
    Py_XDECREF(message);
    Py_DECREF(name);
}

/*
 * Call once with the interpreter attached, typically in the module's
 * execution slot. Imports mivra._weave and finds its two exports in the
 * already-loaded module. Returns 0, or 1 with an exception pending (an
 * ImportError when mivra._weave or one of its exports cannot be found);
 * registry is written only on success, and no reference is kept.
 */
static inline int _py_import_wvls_registry(wvls_registry_t* registry) {
    static const char* const missing_message[2] = {
        "no register_wvls_destructor in mivra._weave",
        "no unregister_wvls_destructor in mivra._weave",
    };
    static const char* const symbol_name[2] = {
        "register_wvls_destructor",
        "unregister_wvls_destructor",
    };
    int ret_val = 1;
    int i;
    void* handle = NULL;
    void* symbol[2] = {NULL, NULL};
    const char* path = NULL;
    PyObject* p_file = NULL;
    PyObject* p_path = NULL;
    PyObject* p_module = PyImport_ImportModule("mivra._weave");
    if (p_module == NULL) {
        return 1;
    }
    p_file = PyModule_GetFilenameObject(p_module);
    if (p_file == NULL) {
        /* Not a module, or one without a file: no exports to find. */
        PyErr_Clear();
        _py_raise_wvls_import_error("mivra._weave has no __file__ to find its exports in",
                                    NULL);
        goto cleanup;
    }
    p_path = PyUnicode_EncodeFSDefault(p_file);
    if (p_path == NULL) {
        goto cleanup;
    }
    path = PyBytes_AsString(p_path);
    if (path == NULL) {
        goto cleanup;
    }
    /* RTLD_NOLOAD: only the copy the interpreter has loaded, never another. */
    handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle == NULL) {
        _py_raise_wvls_import_error("mivra._weave is not a loaded shared object", p_file);
        goto cleanup;
    }
    for (i = 0; i < 2; ++i) {
        symbol[i] = dlsym(handle, symbol_name[i]);
        if (symbol[i] == NULL) {
            _py_raise_wvls_import_error(missing_message[i], p_file);
            goto cleanup;
        }
    }
    /* memcpy: an object pointer may not be cast to a function pointer. */
    memcpy(&registry->register_destructor, &symbol[0], sizeof registry->register_destructor);
    memcpy(&registry->unregister_destructor, &symbol[1], sizeof registry->unregister_destructor);
    ret_val = 0;
cleanup:
    /* The interpreter's own handle keeps the module loaded. */
    if (handle != NULL) {
        dlclose(handle);
    }
    Py_XDECREF(p_module);
    Py_XDECREF(p_file);
    Py_XDECREF(p_path);
    return ret_val;
}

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
    void* destructor_address;
    PyObject* p_destructor = NULL;
    PyObject* p_func = NULL;
    PyObject* p_args = NULL;
    PyObject* p_result = NULL;
    PyObject* p_var = PyLong_FromVoidPtr((void*)wvls_var);
    if (p_var == NULL) {
        return 1;
    }
    /* memcpy: ISO C has no cast from a function pointer to void*. */
    memcpy(&destructor_address, &wvls_destructor, sizeof destructor_address);
    p_destructor = PyLong_FromVoidPtr(destructor_address);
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
