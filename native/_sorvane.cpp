// _sorvane: the registry exercised end to end. Two cells, three destructors
// that record under a mutex how they were called, and functions to register
// them through the bridge (never by linking _weave) and read the record back.
//
// Destructors run on ending threads outside the interpreter, so they touch
// only the mutex and the record. Python-facing readers drop the interpreter
// lock before taking the mutex and retake it only after releasing it: no
// thread ever waits for one lock while holding the other.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>

#include <cstdint>

#include "mivra_core.h"
#include "mivra_weave.h"

namespace {

pthread_mutex_t destructor_mutex;
pthread_once_t destructor_mutex_once = PTHREAD_ONCE_INIT;
int destructor_mutex_status = 0;

int32_t value1 = 0x12345678;
int32_t value2 = static_cast<int32_t>(0x87654321u);
void* ptr1 = &value1;
void* ptr2 = &value2;

// Guarded by destructor_mutex.
int32_t destructor_called_1 = 0;
int32_t destructor_called_2 = 0;
int32_t tls_check_1 = 0;
int32_t tls_check_2 = 0;

void init_destructor_mutex() {
    destructor_mutex_status = pthread_mutex_init(&destructor_mutex, nullptr);
}

void test_destructor_add_1(void* addr) {
    pthread_mutex_lock(&destructor_mutex);
    if (addr == ptr1) {
        destructor_called_1 += 1;
    } else {
        tls_check_1 = 1;
    }
    pthread_mutex_unlock(&destructor_mutex);
}

void test_destructor_reset_1(void* addr) {
    pthread_mutex_lock(&destructor_mutex);
    if (addr == ptr1) {
        destructor_called_1 = 100;
    } else {
        tls_check_1 = 1;
    }
    pthread_mutex_unlock(&destructor_mutex);
}

void test_destructor_add_2(void* addr) {
    pthread_mutex_lock(&destructor_mutex);
    if (addr == ptr2) {
        destructor_called_2 += 1;
    } else {
        tls_check_2 = 1;
    }
    pthread_mutex_unlock(&destructor_mutex);
}

PyObject* register_cell(void** cell, wvls_destructor_t destructor) {
    if (_py_register_wvls_destructor(cell, destructor) != 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* unregister_cell(void** cell) {
    int unregistered = 0;
    if (_py_unregister_wvls_destructor(cell, &unregistered) != 0) {
        return nullptr;
    }
    return PyLong_FromLong(unregistered);
}

PyObject* read_count(const int32_t* flag, const int32_t* count, const char* message) {
    int32_t value = 0;
    int wrong = 0;
    Py_BEGIN_ALLOW_THREADS
    pthread_mutex_lock(&destructor_mutex);
    wrong = *flag != 0;
    if (!wrong) {
        value = *count;
    }
    pthread_mutex_unlock(&destructor_mutex);
    Py_END_ALLOW_THREADS
    if (wrong) {
        PyErr_SetString(PyExc_RuntimeError, message);
        return nullptr;
    }
    return PyLong_FromLong(value);
}

PyObject* test_reset(PyObject* /*self*/, PyObject* /*args*/) {
    Py_BEGIN_ALLOW_THREADS
    pthread_mutex_lock(&destructor_mutex);
    destructor_called_1 = 0;
    destructor_called_2 = 0;
    tls_check_1 = 0;
    tls_check_2 = 0;
    pthread_mutex_unlock(&destructor_mutex);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject* sorvane_register_destructor_1(PyObject* /*self*/, PyObject* /*unused*/) {
    return register_cell(&ptr1, test_destructor_add_1);
}

PyObject* sorvane_register_destructor_reset_1(PyObject* /*self*/, PyObject* /*unused*/) {
    return register_cell(&ptr1, test_destructor_reset_1);
}

PyObject* sorvane_unregister_destructor_1(PyObject* /*self*/, PyObject* /*unused*/) {
    return unregister_cell(&ptr1);
}

PyObject* sorvane_register_destructor_2(PyObject* /*self*/, PyObject* /*unused*/) {
    return register_cell(&ptr2, test_destructor_add_2);
}

PyObject* sorvane_unregister_destructor_2(PyObject* /*self*/, PyObject* /*unused*/) {
    return unregister_cell(&ptr2);
}

PyObject* sorvane_get_destructor_called_1(PyObject* /*self*/, PyObject* /*unused*/) {
    return read_count(&tls_check_1, &destructor_called_1,
                      "Incorrect call back address for test_destructor_1");
}

PyObject* sorvane_get_destructor_called_2(PyObject* /*self*/, PyObject* /*unused*/) {
    return read_count(&tls_check_2, &destructor_called_2,
                      "Incorrect call back address for test_destructor_2");
}

int exec_sorvane_module(PyObject* /*module*/) {
    // Once per process: re-initialising a mutex another thread may hold is
    // undefined, and every module object shares this one.
    pthread_once(&destructor_mutex_once, init_destructor_mutex);
    return destructor_mutex_status != 0 ? 1 : 0;
}

PyMethodDef sorvane_module_methods[] = {
    {"reset", test_reset, METH_VARARGS, "Reset the destructor test values."},
    {"register_destructor_1", sorvane_register_destructor_1, METH_NOARGS,
     "Register a destructor for a tls 1"},
    {"register_destructor_reset_1", sorvane_register_destructor_reset_1, METH_NOARGS,
     "Register a reset destructor for a tls 1"},
    {"unregister_destructor_1", sorvane_unregister_destructor_1, METH_NOARGS,
     "Unregister a destructor for a tls 1"},
    {"register_destructor_2", sorvane_register_destructor_2, METH_NOARGS,
     "Register a destructor for a tls 2"},
    {"unregister_destructor_2", sorvane_unregister_destructor_2, METH_NOARGS,
     "Unregister a destructor for a tls 2"},
    {"get_destructor_called_1", sorvane_get_destructor_called_1, METH_NOARGS,
     "Get the value of destructor_called_1"},
    {"get_destructor_called_2", sorvane_get_destructor_called_2, METH_NOARGS,
     "Get the value of destructor_called_2"},
    {nullptr, nullptr, 0, nullptr} /* sentinel */
};

// Both forms of the module carry it.
constexpr char sorvane_module_doc[] =
    "The native part of testing weave for managing thread based functionality.";

PyModuleDef_Slot sorvane_module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_sorvane_module)},
    {Py_mod_gil, MIVRA_CORE_MOD_GIL},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr} /* sentinel */
};

#ifdef Py_TARGET_ABI3T

// abi3t has no module definition: the export hook hands over the same
// tables, with the ABI the module was built for.
PyABIInfo_VAR(sorvane_abi_info);

PySlot sorvane_module_export[] = {
    PySlot_PTR_STATIC(Py_mod_abi, &sorvane_abi_info),
    PySlot_PTR_STATIC(Py_mod_name, "_sorvane"),
    PySlot_PTR_STATIC(Py_mod_doc, sorvane_module_doc),
    PySlot_PTR_STATIC(Py_mod_methods, sorvane_module_methods),
    PySlot_PTR_STATIC(Py_mod_slots, sorvane_module_slots),
    {0, 0, {0}, {nullptr}} /* sentinel */
};

#else

PyModuleDef sorvane_module = {
    PyModuleDef_HEAD_INIT,
    "_sorvane",
    sorvane_module_doc,
    0,
    sorvane_module_methods,
    sorvane_module_slots,
    nullptr,
    nullptr,
    nullptr,
};

#endif

}  // namespace

#ifdef Py_TARGET_ABI3T

PyMODEXPORT_FUNC PyModExport__sorvane(void) {
    return sorvane_module_export;
}

#else

PyMODINIT_FUNC PyInit__sorvane(void) {
    return PyModuleDef_Init(&sorvane_module);
}

#endif
