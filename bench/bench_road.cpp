// _bench_road: the register/unregister pair three ways, each looped here so
// that the Python call around a loop is spread thin:
//  - direct: the exports called by name, through the PLT, as a client that
//    links the registry does (mivra_bench_weave, the registry's own source);
//  - road: the same functions of the loaded mivra._weave, through the
//    wvls_registry_t that the header's road filled at import;
//  - bridge: the header's bridge, through mivra.weave, interpreter attached.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "mivra_weave.h"

extern "C" void bench_weave_init(void);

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

PyObject* bench_direct(PyObject* /*self*/, PyObject* arg) {
    Py_ssize_t loops = 0;
    if (!parse_loops(arg, &loops)) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < loops; ++i) {
        register_wvls_destructor(&road_cell, sink_destructor);
        unregister_wvls_destructor(&road_cell);
    }
    Py_RETURN_NONE;
}

PyObject* bench_road(PyObject* /*self*/, PyObject* arg) {
    Py_ssize_t loops = 0;
    if (!parse_loops(arg, &loops)) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < loops; ++i) {
        road.register_destructor(&road_cell, sink_destructor);
        road.unregister_destructor(&road_cell);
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
    bench_weave_init();
    return _py_import_wvls_registry(&road) == 0 ? 0 : -1;
}

PyMethodDef bench_road_module_methods[] = {
    {"direct", bench_direct, METH_O, "direct(loops): register/unregister pairs by the exports' names."},
    {"road", bench_road, METH_O, "road(loops): the same pairs through wvls_registry_t."},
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
    "The register/unregister pair directly, through the road, and through the bridge.",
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
