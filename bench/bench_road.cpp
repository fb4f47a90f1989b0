// _bench_road: the register/unregister pair on an empty list, each way
// looped here so that the Python call around a loop is spread thin:
//  - road: the loaded mivra._weave's exports, through the wvls_registry_t
//    that the header's road filled at import;
//  - key, head, head_calls: the floors of floors.h, built into this module;
//  - bridge: the header's bridge, through mivra.weave, interpreter attached.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "floors.h"
#include "mivra_weave.h"

namespace {

wvls_registry_t road = {nullptr, nullptr};
void* road_cell = nullptr;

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

void key_pair() {
    floors::key_register(&road_cell, sink_destructor);
    floors::key_unregister(&road_cell);
}

void head_pair() {
    floors::head_pair(floors::opaque(&road_cell), sink_destructor);
}

void head_calls_pair() {
    floors::head_calls.register_destructor(&road_cell, sink_destructor);
    floors::head_calls.unregister_destructor(&road_cell);
}

// loops(n): n pairs, the pair inlined into the loop.
template <void (*Pair)()>
PyObject* looped(PyObject* /*self*/, PyObject* arg) {
    Py_ssize_t loops = 0;
    if (!parse_loops(arg, &loops)) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < loops; ++i) {
        Pair();
    }
    Py_RETURN_NONE;
}

PyObject* bench_bridge(PyObject* /*self*/, PyObject* arg) {
    Py_ssize_t loops = 0;
    if (!parse_loops(arg, &loops)) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < loops; ++i) {
        int unregistered = 0;
        if (_py_register_wvls_destructor(&road_cell, sink_destructor) != 0 ||
            _py_unregister_wvls_destructor(&road_cell, &unregistered) != 0) {
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

int exec_bench_road_module(PyObject* /*module*/) {
    floors::init();
    return _py_import_wvls_registry(&road) == 0 ? 0 : -1;
}

PyMethodDef bench_road_module_methods[] = {
    {"road", looped<road_pair>, METH_O, "road(loops): register/unregister pairs through the road."},
    {"key", looped<key_pair>, METH_O, "key(loops): the same pairs as the key's bare calls."},
    {"head", looped<head_pair>, METH_O, "head(loops): the same pairs on a thread_local head, inlined."},
    {"head_calls", looped<head_calls_pair>, METH_O,
     "head_calls(loops): the same pairs on a thread_local head, through two calls."},
    {"bridge", bench_bridge, METH_O, "bridge(loops): the same pairs through the bridge."},
    {nullptr, nullptr, 0, nullptr} /* sentinel */
};

PyModuleDef_Slot bench_road_module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_bench_road_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr} /* sentinel */
};

PyModuleDef bench_road_module = {
    PyModuleDef_HEAD_INIT,
    "_bench_road",
    "The register/unregister pair through the road, its floors, and the bridge.",
    0,
    bench_road_module_methods,
    bench_road_module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__bench_road(void) {
    return PyModuleDef_Init(&bench_road_module);
}
