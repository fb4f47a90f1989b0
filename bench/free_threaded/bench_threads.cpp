// _bench_threads: the native loops of the free-threaded scaling benchmark.
// Each runs on the calling thread, detached from the interpreter, so that
// threads started from Python run them at once:
//  - road(loops): register/unregister pairs through the wvls_registry_t;
//  - head(loops), head_calls(loops): the same pairs on the thread_local head
//    floors of bench/floors.h, inlined and through two calls;
//  - per_thread_get(loops): mivra::per_thread<T>::get() of a value made on
//    the thread's first call.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "floors.h"
#include "mivra_weave.hpp"

namespace {

wvls_registry_t road = {nullptr, nullptr};
thread_local void* road_cell = nullptr;
// Never destroyed: threads may still use their values at process exit.
auto& counter = *new mivra::per_thread<long>;

void sink_destructor(void* value) {
    __asm__ volatile("" : : "r"(value) : "memory");
}

bool parse_loops(PyObject* arg, Py_ssize_t* loops) {
    *loops = PyLong_AsSsize_t(arg);
    return !(*loops == -1 && PyErr_Occurred());
}

void road_pair() {
    road.register_destructor(&road_cell, sink_destructor);
    road.unregister_destructor(&road_cell);
}

void head_pair() {
    floors::head_pair(floors::opaque(&road_cell), sink_destructor);
}

void head_calls_pair() {
    floors::head_calls.register_destructor(&road_cell, sink_destructor);
    floors::head_calls.unregister_destructor(&road_cell);
}

template <void (*Pair)()>
PyObject* pairs(PyObject* /*self*/, PyObject* arg) {
    Py_ssize_t loops = 0;
    if (!parse_loops(arg, &loops)) {
        return nullptr;
    }
    Py_BEGIN_ALLOW_THREADS
    for (Py_ssize_t i = 0; i < loops; ++i) {
        Pair();
    }
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject* bench_per_thread_get(PyObject* /*self*/, PyObject* arg) {
    Py_ssize_t loops = 0;
    if (!parse_loops(arg, &loops)) {
        return nullptr;
    }
    Py_BEGIN_ALLOW_THREADS
    for (Py_ssize_t i = 0; i < loops; ++i) {
        long& value = counter.get();
        value += 1;
        // Each get() is made afresh, not hoisted out of the loop.
        __asm__ volatile("" : : "r"(&value) : "memory");
    }
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

int exec_bench_threads_module(PyObject* /*module*/) {
    floors::init();
    return _py_import_wvls_registry(&road) == 0 && mivra::import_registry() ? 0 : -1;
}

PyMethodDef bench_threads_module_methods[] = {
    {"road", pairs<road_pair>, METH_O, "road(loops): register/unregister pairs through the road."},
    {"head", pairs<head_pair>, METH_O, "head(loops): the same pairs on a thread_local head."},
    {"head_calls", pairs<head_calls_pair>, METH_O,
     "head_calls(loops): the same pairs on a thread_local head, through two calls."},
    {"per_thread_get", bench_per_thread_get, METH_O,
     "per_thread_get(loops): mivra::per_thread<long>::get() calls."},
    {nullptr, nullptr, 0, nullptr} /* sentinel */
};

PyModuleDef_Slot bench_threads_module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_bench_threads_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr} /* sentinel */
};

PyModuleDef bench_threads_module = {
    PyModuleDef_HEAD_INIT,
    "_bench_threads",
    "Native loops for the free-threaded scaling benchmark.",
    0,
    bench_threads_module_methods,
    bench_threads_module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__bench_threads(void) {
    return PyModuleDef_Init(&bench_threads_module);
}
