// _weave: a per-thread list of (cell, destructor) registrations, hung on one
// process-wide POSIX key whose destructor runs the list when the thread ends.
// The list's head lives in a thread_local record; the key's value is that
// record, set once per thread at its first registration only so that the
// key's destructor runs at exit. Registration and unregistration otherwise
// make no platform call.
//
// Promises:
//  - destructors run on the ending thread, oldest registration first, each
//    with its cell's content read just before its call;
//  - a thread only ever sees its own list, so nothing here takes a lock;
//  - the key is created once per process, however often the module is
//    executed (re-imports, subinterpreters), so every registration stays
//    reachable by unregistration.
// Cannot promise:
//  - calls for threads still running at process exit;
//  - more than PTHREAD_DESTRUCTOR_ITERATIONS passes: a destructor that
//    registers during the run gets a further pass, but a chain that keeps
//    registering is cut off by the platform and its nodes stay unfreed;
//  - an unregistration made during the run reaching the list being run (it
//    is already detached; only registrations made since are visible).
// Failures the registry cannot go on from print one line and abort.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "mivra_core.h"
#include "mivra_weave.h"

namespace {

struct wvls_destructor_node {
    void** wvls_variable_ptr;
    wvls_destructor_t destructor;
    wvls_destructor_node* next;
};
using wvls_destructor_node_t = wvls_destructor_node;

// A cache line of its own: two threads' records, or a record and another
// thread's heap node, would otherwise share one and bounce it between cores.
struct alignas(64) wvls_thread_record {
    wvls_destructor_node* head;  // newest registration first
    bool hung;  // the key holds this record, so its destructor runs at exit
};

// 0 until the first execution of the module creates the key.
wvls_key_t wvls_destructors_key = 0;
pthread_once_t wvls_destructors_key_once = PTHREAD_ONCE_INIT;

// Reached through TLS descriptors (cmake/tls-dialect.cmake on x86-64;
// aarch64's default): a few instructions while glibc's static TLS has room,
// and its dynamic path, never a failure, when it has none. Not initial-exec:
// this module is dlopen'd, so static TLS used up by others would fail its
// import, and musl refuses initial-exec in a dlopen'd module outright.
constinit thread_local wvls_thread_record wvls_thread = {nullptr, false};

[[noreturn]] void fail(const char* message) {
    std::fputs(message, stderr);
    std::abort();
}

[[noreturn]] void fail_with(const char* format, int oops) {
    std::fprintf(stderr, format, oops);
    std::abort();
}

// At a thread's first registration, and again at one made during its exit
// run, since the platform clears the key before calling its destructor.
[[gnu::noinline]] void hang_thread_record(wvls_thread_record& record) {
    if (wvls_set_value(wvls_destructors_key, &record) != 0) {
        fail("Failed to set TLS value during insert.\n");
    }
    record.hung = true;
}

void init_wvls_destructor_key() {
    int oops = wvls_key_create(&wvls_destructors_key, wvls_destructors_invoke);
    if (oops != 0) {
        fail_with("Failed to create TLS key: %i.\n", oops);
    }
    oops = wvls_set_value(wvls_destructors_key, nullptr);
    if (oops != 0) {
        fail_with("Failed to set TLS value : %i.\n", oops);
    }
}

}  // namespace

extern "C" {

int wvls_key_create(wvls_key_t* key, wvls_destructor_t destructor) {
    if (key == nullptr) {
        return EINVAL;
    }
    return pthread_key_create(key, destructor);
}

int wvls_key_delete(wvls_key_t key) {
    if (key == 0) {
        return EINVAL;
    }
    return pthread_key_delete(key);
}

int wvls_set_value(wvls_key_t key, void* value) {
    if (key == 0) {
        return EINVAL;
    }
    return pthread_setspecific(key, value);
}

void* wvls_get_value(wvls_key_t key) {
    if (key == 0) {
        return nullptr;
    }
    return pthread_getspecific(key);
}

void register_wvls_destructor(void** wvls_variable_ptr, wvls_destructor_t destructor) {
    wvls_thread_record& record = wvls_thread;
    auto* node = static_cast<wvls_destructor_node*>(std::malloc(sizeof(wvls_destructor_node)));
    if (node == nullptr) {
        fail("Failed to allocate destructor node.\n");
    }
    node->wvls_variable_ptr = wvls_variable_ptr;
    node->destructor = destructor;
    node->next = record.head;
    record.head = node;
    // After the head is stored, so that the record's address is taken once.
    if (!record.hung) [[unlikely]] {
        hang_thread_record(record);
    }
}

int unregister_wvls_destructor(void** wvls_variable_ptr) {
    wvls_destructor_node** link = &wvls_thread.head;
    int found = 0;
    while (*link != nullptr) {
        wvls_destructor_node* current = *link;
        if (current->wvls_variable_ptr != wvls_variable_ptr) {
            link = &current->next;
            continue;
        }
        *link = current->next;
        std::free(current);
        found = 1;
    }
    return found;
}

void wvls_destructors_invoke(void* arg) {
    if (arg == nullptr) {
        return;
    }
    // The platform has cleared the key: detach the list, so that a
    // registration made by a destructor starts a new one and hangs the
    // record again, for a further pass.
    auto* record = static_cast<wvls_thread_record*>(arg);
    wvls_destructor_node* node = record->head;
    record->head = nullptr;
    record->hung = false;
    // Newest-first in the record; run oldest-first. Reverse fully before any
    // call so a destructor never sees a half-turned list.
    wvls_destructor_node* previous = nullptr;
    while (node != nullptr) {
        wvls_destructor_node* next = node->next;
        node->next = previous;
        previous = node;
        node = next;
    }
    node = previous;
    while (node != nullptr) {
        if (node->destructor != nullptr && node->wvls_variable_ptr != nullptr) {
            node->destructor(*node->wvls_variable_ptr);
        }
        wvls_destructor_node* next = node->next;
        std::free(node);
        node = next;
    }
}

}  // extern "C"

namespace {

PyObject* wvlspy_register_destructor(PyObject* /*self*/, PyObject* args) {
    PyObject* wvls_var = nullptr;
    PyObject* wvls_destructor = nullptr;
    if (!PyArg_ParseTuple(args, "OO", &wvls_var, &wvls_destructor)) {
        return nullptr;
    }
    void* var_ptr = PyLong_AsVoidPtr(wvls_var);
    if (var_ptr == nullptr && PyErr_Occurred()) {
        return nullptr;
    }
    void* destruct_ptr = PyLong_AsVoidPtr(wvls_destructor);
    if (destruct_ptr == nullptr && PyErr_Occurred()) {
        return nullptr;
    }
    register_wvls_destructor(static_cast<void**>(var_ptr),
                             reinterpret_cast<wvls_destructor_t>(destruct_ptr));
    Py_RETURN_NONE;
}

PyObject* wvlspy_unregister_destructor(PyObject* /*self*/, PyObject* args) {
    PyObject* wvls_var = nullptr;
    if (!PyArg_ParseTuple(args, "O", &wvls_var)) {
        return nullptr;
    }
    void* var_ptr = PyLong_AsVoidPtr(wvls_var);
    if (var_ptr == nullptr && PyErr_Occurred()) {
        return nullptr;
    }
    return PyBool_FromLong(unregister_wvls_destructor(static_cast<void**>(var_ptr)));
}

int exec_weave_module(PyObject* /*module*/) {
    // Every execution after the first reuses the key: a new key per import
    // would strand earlier registrations and exhaust the platform's keys.
    pthread_once(&wvls_destructors_key_once, init_wvls_destructor_key);
    return 0;
}

PyMethodDef weave_module_methods[] = {
    {"register_native_destructor", wvlspy_register_destructor, METH_VARARGS,
     "Register a native C ABI destructor for native thread local storage."},
    {"unregister_native_destructor", wvlspy_unregister_destructor, METH_VARARGS,
     "Unregister any destructors for the storage pointed to by the argument, "
     "returning true if any were removed."},
    {nullptr, nullptr, 0, nullptr} /* sentinel */
};

// Both forms of the module carry it.
constexpr char weave_module_doc[] =
    "The native part of weave for managing thread based functionality.";

PyModuleDef_Slot weave_module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_weave_module)},
    {Py_mod_gil, MIVRA_CORE_MOD_GIL},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr} /* sentinel */
};

#ifdef Py_TARGET_ABI3T

// abi3t has no module definition: the export hook hands over the same
// tables, with the ABI the module was built for.
PyABIInfo_VAR(weave_abi_info);

PySlot weave_module_export[] = {
    PySlot_PTR_STATIC(Py_mod_abi, &weave_abi_info),
    PySlot_PTR_STATIC(Py_mod_name, "_weave"),
    PySlot_PTR_STATIC(Py_mod_doc, weave_module_doc),
    PySlot_PTR_STATIC(Py_mod_methods, weave_module_methods),
    PySlot_PTR_STATIC(Py_mod_slots, weave_module_slots),
    {0, 0, {0}, {nullptr}} /* sentinel */
};

#else

PyModuleDef weave_module = {
    PyModuleDef_HEAD_INIT,
    "_weave",
    weave_module_doc,
    0,
    weave_module_methods,
    weave_module_slots,
    nullptr,
    nullptr,
    nullptr,
};

#endif

}  // namespace

#ifdef Py_TARGET_ABI3T

PyMODEXPORT_FUNC PyModExport__weave(void) {
    return weave_module_export;
}

#else

PyMODINIT_FUNC PyInit__weave(void) {
    return PyModuleDef_Init(&weave_module);
}

#endif
