// _bench_floor: the steps the bridge in mivra_weave.h must take on every
// call, written out once with nothing else: make the name, import
// mivra.weave, fetch the function, make the address integers and the tuple,
// call, take the truth value (unregistration), release everything.
//
// It calls the real mivra.weave functions, not a no-op: the registry's work
// behind the call is part of what every bridge call must do, so the floor
// pays it too and the ratio shows only what the bridge adds of its own. The
// path without the bridge is measured beside it (mivra.weave called from
// Python), which shows what the required steps cost.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The name, import and fetch steps are the header's own.
#include "mivra_weave.h"

namespace {

void* floor_cell = nullptr;

void floor_destructor(void* value) {
    __asm__ volatile("" : : "r"(value) : "memory");
}

PyObject* bench_register_steps(PyObject* /*self*/, PyObject* /*unused*/) {
    PyObject* cell = nullptr;
    PyObject* destructor = nullptr;
    PyObject* function = nullptr;
    PyObject* args = nullptr;
    PyObject* result = nullptr;
    if ((cell = PyLong_FromVoidPtr(&floor_cell)) == nullptr ||
        (destructor = PyLong_FromVoidPtr(reinterpret_cast<void*>(floor_destructor))) == nullptr ||
        (function = _py_get_function("mivra.weave", "register_native_destructor")) == nullptr ||
        (args = PyTuple_Pack(2, cell, destructor)) == nullptr) {
        goto done;
    }
    result = PyObject_CallObject(function, args);
done:
    Py_XDECREF(cell);
    Py_XDECREF(destructor);
    Py_XDECREF(function);
    Py_XDECREF(args);
    if (result == nullptr) {
        return nullptr;
    }
    Py_DECREF(result);
    Py_RETURN_NONE;
}

PyObject* bench_unregister_steps(PyObject* /*self*/, PyObject* /*unused*/) {
    PyObject* cell = nullptr;
    PyObject* function = nullptr;
    PyObject* args = nullptr;
    PyObject* result = nullptr;
    int truth = -1;
    if ((cell = PyLong_FromVoidPtr(&floor_cell)) == nullptr ||
        (function = _py_get_function("mivra.weave", "unregister_native_destructor")) == nullptr ||
        (args = PyTuple_Pack(1, cell)) == nullptr ||
        (result = PyObject_CallObject(function, args)) == nullptr) {
        goto done;
    }
    truth = PyObject_IsTrue(result);
done:
    Py_XDECREF(cell);
    Py_XDECREF(function);
    Py_XDECREF(args);
    Py_XDECREF(result);
    if (truth < 0) {
        return nullptr;
    }
    return PyLong_FromLong(truth);
}

PyMethodDef bench_floor_module_methods[] = {
    {"register_steps", bench_register_steps, METH_NOARGS,
     "Register a cell through mivra.weave the way the bridge must."},
    {"unregister_steps", bench_unregister_steps, METH_NOARGS,
     "Unregister that cell through mivra.weave the way the bridge must."},
    {nullptr, nullptr, 0, nullptr} /* sentinel */
};

PyModuleDef_Slot bench_floor_module_slots[] = {
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr} /* sentinel */
};

PyModuleDef bench_floor_module = {
    PyModuleDef_HEAD_INIT,
    "_bench_floor",
    "The bridge's required steps, timed as its floor.",
    0,
    bench_floor_module_methods,
    bench_floor_module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__bench_floor(void) {
    return PyModuleDef_Init(&bench_floor_module);
}
