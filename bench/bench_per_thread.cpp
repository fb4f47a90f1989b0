// _bench_per_thread: mivra::per_thread<T> as its users build it, into an
// extension module that the interpreter loads (-fPIC, the compiler's default
// TLS model), over the loaded mivra._weave; against a plain thread_local in
// this same module. Each loop runs here, so the Python call around it is
// spread thin:
//  - get_thread_local(loops), get_per_thread(loops): get() of an existing
//    value, through a call that the compiler may neither inline nor see
//    into, alike for both;
//  - first_use_<N>(loops): a thread started that makes values of N per_thread
//    objects and ends, joined; N = 0 is the thread alone.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <thread>

#include "mivra_weave.hpp"

namespace {

struct counter {
    std::int64_t n = 0;
};

constexpr int kMostValues = 16;

thread_local counter plain_counter;
// Never destroyed: threads Python never sees may still end at process exit.
mivra::per_thread<counter>* const objects = new mivra::per_thread<counter>[kMostValues];

__attribute__((noipa)) counter& get_plain() {
    return plain_counter;
}

__attribute__((noipa)) counter& get_from(mivra::per_thread<counter>& object) {
    return object.get();
}

bool parse_loops(PyObject* arg, Py_ssize_t* loops) {
    *loops = PyLong_AsSsize_t(arg);
    return !(*loops == -1 && PyErr_Occurred());
}

void plain_get() {
    get_plain().n += 1;
}

void per_thread_get() {
    get_from(objects[0]).n += 1;
}

template <int Values>
void first_use() {
    std::thread([] {
        for (int i = 0; i < Values; ++i) {
            get_from(objects[i]).n += 1;
        }
    }).join();
}

template <void (*Loop)()>
PyObject* looped(PyObject* /*self*/, PyObject* arg) {
    Py_ssize_t loops = 0;
    if (!parse_loops(arg, &loops)) {
        return nullptr;
    }
    Py_BEGIN_ALLOW_THREADS
    for (Py_ssize_t i = 0; i < loops; ++i) {
        Loop();
    }
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

int exec_bench_per_thread_module(PyObject* /*module*/) {
    if (!mivra::import_registry()) {
        return -1;
    }
    get_from(objects[0]);
    return 0;
}

PyMethodDef bench_per_thread_module_methods[] = {
    {"get_thread_local", looped<plain_get>, METH_O, "get_thread_local(loops): plain reads."},
    {"get_per_thread", looped<per_thread_get>, METH_O, "get_per_thread(loops): get() calls."},
    {"first_use_0", looped<first_use<0>>, METH_O, "first_use_0(loops): threads alone."},
    {"first_use_1", looped<first_use<1>>, METH_O, "first_use_1(loops): threads of 1 value."},
    {"first_use_16", looped<first_use<kMostValues>>, METH_O,
     "first_use_16(loops): threads of 16 values."},
    {nullptr, nullptr, 0, nullptr} /* sentinel */
};

PyModuleDef_Slot bench_per_thread_module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_bench_per_thread_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr} /* sentinel */
};

PyModuleDef bench_per_thread_module = {
    PyModuleDef_HEAD_INIT,
    "_bench_per_thread",
    "mivra::per_thread<T> against a plain thread_local, in a loaded module.",
    0,
    bench_per_thread_module_methods,
    bench_per_thread_module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__bench_per_thread(void) {
    return PyModuleDef_Init(&bench_per_thread_module);
}
