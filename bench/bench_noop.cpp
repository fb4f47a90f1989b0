// _bench_noop: the floor of the Python call path, and native cells and a
// destructor for benchmarks that register from Python threads.
//
// noop is METH_VARARGS like the registry's functions and takes whatever it
// is given without looking at it: what is left is the interpreter's own
// work for such a call (building the argument tuple, the dispatch, None).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

constexpr Py_ssize_t kCells = 1000;

// Read only by the destructor; any number of threads may register them.
void* cells[kCells];

void noop_destructor(void* value) {
    __asm__ volatile("" : : "r"(value) : "memory");
}

PyObject* bench_noop(PyObject* /*self*/, PyObject* /*args*/) {
    Py_RETURN_NONE;
}

// The registry functions' Python layer without the registry behind it:
// the same parsing and conversions, then nothing.
PyObject* bench_parse_register(PyObject* /*self*/, PyObject* args) {
    PyObject* cell = nullptr;
    PyObject* destructor = nullptr;
    if (!PyArg_ParseTuple(args, "OO", &cell, &destructor)) {
        return nullptr;
    }
    void* cell_ptr = PyLong_AsVoidPtr(cell);
    if (cell_ptr == nullptr && PyErr_Occurred()) {
        return nullptr;
    }
    void* destructor_ptr = PyLong_AsVoidPtr(destructor);
    if (destructor_ptr == nullptr && PyErr_Occurred()) {
        return nullptr;
    }
    __asm__ volatile("" : : "r"(cell_ptr), "r"(destructor_ptr) : "memory");
    Py_RETURN_NONE;
}

PyObject* bench_parse_unregister(PyObject* /*self*/, PyObject* args) {
    PyObject* cell = nullptr;
    if (!PyArg_ParseTuple(args, "O", &cell)) {
        return nullptr;
    }
    void* cell_ptr = PyLong_AsVoidPtr(cell);
    if (cell_ptr == nullptr && PyErr_Occurred()) {
        return nullptr;
    }
    __asm__ volatile("" : : "r"(cell_ptr) : "memory");
    return PyBool_FromLong(0);
}

PyObject* bench_cell_addresses(PyObject* /*self*/, PyObject* /*unused*/) {
    PyObject* addresses = PyList_New(kCells);
    if (addresses == nullptr) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < kCells; ++i) {
        PyObject* address = PyLong_FromVoidPtr(&cells[i]);
        if (address == nullptr) {
            Py_DECREF(addresses);
            return nullptr;
        }
        PyList_SET_ITEM(addresses, i, address);
    }
    return addresses;
}

PyObject* bench_destructor_address(PyObject* /*self*/, PyObject* /*unused*/) {
    return PyLong_FromVoidPtr(reinterpret_cast<void*>(noop_destructor));
}

PyMethodDef bench_noop_module_methods[] = {
    {"noop", bench_noop, METH_VARARGS, "Take any positional arguments; return None."},
    {"parse_register", bench_parse_register, METH_VARARGS,
     "Parse and convert like register_native_destructor; register nothing."},
    {"parse_unregister", bench_parse_unregister, METH_VARARGS,
     "Parse and convert like unregister_native_destructor; remove nothing."},
    {"cell_addresses", bench_cell_addresses, METH_NOARGS,
     "Addresses of the module's 1000 pointer-sized cells."},
    {"destructor_address", bench_destructor_address, METH_NOARGS,
     "Address of a destructor that does nothing."},
    {nullptr, nullptr, 0, nullptr} /* sentinel */
};

PyModuleDef_Slot bench_noop_module_slots[] = {
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr} /* sentinel */
};

PyModuleDef bench_noop_module = {
    PyModuleDef_HEAD_INIT,
    "_bench_noop",
    "Floors and fixtures for the mivra benchmarks.",
    0,
    bench_noop_module_methods,
    bench_noop_module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__bench_noop(void) {
    return PyModuleDef_Init(&bench_noop_module);
}
