// _mivra_road: the registry road for the Python tests, in the three copies a
// client can compile: the header's function from C, the same from C++, and
// mivra::import_registry() of mivra_weave.hpp. Built with the limited API,
// as an abi3 client is, and never installed.
//
// It also exports a stand-in register_wvls_destructor and no unregister, so
// that pointing mivra._weave at this module shows a half-found registry.

#include "mivra_weave.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "_mivra_road.h"

namespace {

// Both pointers start null, which is the state imported() takes as not yet imported. The table
// below hands out this object's address, so an import and later calls work on the same copy.
wvls_registry_t cxx_registry = {nullptr, nullptr};

struct language_entry {
    const char* name;
    wvls_registry_t* (*registry)();
    // True means the registry was filled. False must come with a Python exception pending, because
    // road_import_registry then returns null without setting one.
    bool (*import)();
};

// The two header copies report success as 0, so their lambdas compare with 0 to give true. The
// lambdas capture nothing, which lets them convert to plain function pointers.
const language_entry languages[] = {
    {"c", road_c_registry, [] { return road_c_import() == 0; }},
    {"c++", [] { return &cxx_registry; }, [] { return _py_import_wvls_registry(&cxx_registry) == 0; }},
    {"hpp", [] { return &mivra::detail::registry; }, mivra::import_registry},
};

const language_entry* find_language(const char* name) {
    for (const language_entry& entry : languages) {
        // The match is exact: "c++" finds the second entry, while "C" or "cpp" falls through to
        // the ValueError.
        if (std::strcmp(entry.name, name) == 0) {
            return &entry;
        }
    }
    PyErr_Format(PyExc_ValueError, "no such road: %s (c, c++ or hpp)", name);
    return nullptr;
}

// The language's registry, refused while it is not imported.
wvls_registry_t* imported(const char* name) {
    const language_entry* entry = find_language(name);
    if (entry == nullptr) {
        return nullptr;
    }
    wvls_registry_t* registry = entry->registry();
    // Without this check, road_register on an unfilled copy would call through a null pointer.
    if (registry->register_destructor == nullptr) {
        PyErr_Format(PyExc_RuntimeError, "the %s road is not imported", name);
        return nullptr;
    }
    return registry;
}

// PyLong_AsVoidPtr returns null both for the integer 0 and on failure, so only a pending exception
// tells them apart: 0 gives a null address and true, a non-integer gives false. No exception may
// be pending on entry, or a valid 0 would look like a failure.
bool as_address(PyObject* object, void** address) {
    *address = PyLong_AsVoidPtr(object);
    return *address != nullptr || !PyErr_Occurred();
}

PyObject* road_import_registry(PyObject* /*self*/, PyObject* args) {
    const char* name = nullptr;
    if (!PyArg_ParseTuple(args, "s", &name)) {
        return nullptr;
    }
    const language_entry* entry = find_language(name);
    // Either failure has already set its exception: ValueError for an unknown name, or whatever
    // the import left.
    if (entry == nullptr || !entry->import()) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* road_registry(PyObject* /*self*/, PyObject* args) {
    const char* name = nullptr;
    if (!PyArg_ParseTuple(args, "s", &name)) {
        return nullptr;
    }
    const language_entry* entry = find_language(name);
    if (entry == nullptr) {
        return nullptr;
    }
    // Read directly and not through imported(), so that an unfilled copy answers (0, 0) instead of
    // raising.
    wvls_registry_t* registry = entry->registry();
    void* functions[2];
    // Copying the bits avoids a cast between function and object pointers, which C++ supports only
    // conditionally. It relies on both kinds having the same size.
    std::memcpy(&functions[0], &registry->register_destructor, sizeof functions[0]);
    std::memcpy(&functions[1], &registry->unregister_destructor, sizeof functions[1]);
    // "N" hands both new integers over to the tuple, so nothing is released here. If either could
    // not be made, the call fails and its exception goes on to the caller.
    return Py_BuildValue("(NN)", PyLong_FromVoidPtr(functions[0]),
                         PyLong_FromVoidPtr(functions[1]));
}

PyObject* road_register(PyObject* /*self*/, PyObject* args) {
    const char* name = nullptr;
    PyObject* cell_object = nullptr;
    PyObject* destructor_object = nullptr;
    if (!PyArg_ParseTuple(args, "sOO", &name, &cell_object, &destructor_object)) {
        return nullptr;
    }
    void* cell = nullptr;
    void* destructor = nullptr;
    wvls_registry_t* registry = imported(name);
    // The order stops at the first failure, so as_address never runs with an exception already
    // pending.
    if (registry == nullptr || !as_address(cell_object, &cell) ||
        !as_address(destructor_object, &destructor)) {
        return nullptr;
    }
    wvls_destructor_t function;
    std::memcpy(&function, &destructor, sizeof function);
    // The cell is a raw address and no reference is taken to whatever owns it. The caller has to
    // keep that memory valid until the cell is unregistered or the thread's exit run is over.
    registry->register_destructor(static_cast<void**>(cell), function);
    Py_RETURN_NONE;
}

PyObject* road_unregister(PyObject* /*self*/, PyObject* args) {
    const char* name = nullptr;
    PyObject* cell_object = nullptr;
    if (!PyArg_ParseTuple(args, "sO", &name, &cell_object)) {
        return nullptr;
    }
    void* cell = nullptr;
    wvls_registry_t* registry = imported(name);
    if (registry == nullptr || !as_address(cell_object, &cell)) {
        return nullptr;
    }
    // Any nonzero result becomes True; a cell that is not registered on this thread gives 0, hence
    // False.
    return PyBool_FromLong(registry->unregister_destructor(static_cast<void**>(cell)));
}

PyObject* road_run_unattached(PyObject* /*self*/, PyObject* args) {
    const char* name = nullptr;
    int threads = 0;
    if (!PyArg_ParseTuple(args, "si", &name, &threads)) {
        return nullptr;
    }
    // Looked up before the range check, so an unimported road raises RuntimeError even when
    // threads is 0.
    wvls_registry_t* registry = imported(name);
    if (registry == nullptr) {
        return nullptr;
    }
    // The C half casts the count to size_t for calloc, where -1 would turn into the largest
    // possible size.
    if (threads < 1 || threads > 1024) {
        PyErr_SetString(PyExc_ValueError, "threads must be from 1 to 1024");
        return nullptr;
    }
    // Returns one tuple per thread. With a working registry each is ([0, 0, 1, 1], [1, 1, 0, 0]):
    // cells 0 and 1 were unregistered in time, cells 2 and 3 ran at thread exit.
    return road_c_run_unattached(registry, threads);
}

PyMethodDef road_module_methods[] = {
    {"import_registry", road_import_registry, METH_VARARGS,
     "import_registry(language): fill that copy's registry through the road; raises what it "
     "left pending."},
    {"registry", road_registry, METH_VARARGS,
     "registry(language) -> (int, int): the addresses that copy's registry holds, 0 if unset."},
    {"register", road_register, METH_VARARGS,
     "register(language, cell, destructor): register on the calling thread through that road."},
    {"unregister", road_unregister, METH_VARARGS,
     "unregister(language, cell) -> bool: unregister on the calling thread through that road."},
    {"run_unattached", road_run_unattached, METH_VARARGS,
     "run_unattached(language, threads) -> [(calls, unregistered)]: threads started from C "
     "without the interpreter lock, never attaching, each registering 4 cells through that road "
     "and unregistering cells 0 and 1, then 0 again and one it never registered."},
    {nullptr, nullptr, 0, nullptr} /* sentinel */
};

PyModuleDef_Slot road_module_slots[] = {
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr} /* sentinel */
};

// The size of 0 means no per-module state; the registries are statics of the process.
// Initialization through slots requires a size that is not negative.
PyModuleDef road_module = {
    PyModuleDef_HEAD_INIT,
    "_mivra_road",
    "Test-only: the registry road in its C, C++ and mivra_weave.hpp copies.",
    0,
    road_module_methods,
    road_module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" {

// Found by the road's dlsym when mivra._weave is pointed at this module.
void register_wvls_destructor(void** /*wvls_variable_ptr*/, wvls_destructor_t /*destructor*/) {
    // Aborting makes a call that lands here end the process visibly, instead of passing for a
    // registration.
    std::fputs("_mivra_road: the stand-in register_wvls_destructor was called\n", stderr);
    std::abort();
}

}  // extern "C"

PyMODINIT_FUNC PyInit__mivra_road(void) {
    // Returns the definition, not a module: the import machinery creates the module from it and
    // applies the slots.
    return PyModuleDef_Init(&road_module);
}
