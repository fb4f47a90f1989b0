// _mivra_probe: cells and a recording destructor for the Python tests, so they
// can register real native destructors and see what thread exit handed them.
// Built only with the tests and never installed.
//
// The recorder runs on ending threads outside the interpreter, so it touches
// only the mutex and the log. take_log drops the interpreter lock, copies the
// log under the mutex and builds Python objects only after releasing it: no
// thread waits for one lock while holding the other.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace {

constexpr Py_ssize_t cell_count = 4;
constexpr std::size_t log_capacity = 1024;

// Written only by set_cell; the caller keeps writes and thread exits apart.
void* cells[cell_count] = {};
thread_local void* thread_cell = nullptr;

pthread_mutex_t log_mutex = PTHREAD_MUTEX_INITIALIZER;
// Guarded by log_mutex.
std::uintptr_t log_values[log_capacity];
std::size_t log_length = 0;
bool log_overflowed = false;

void record(void* value) {
    pthread_mutex_lock(&log_mutex);
    if (log_length < log_capacity) {
        log_values[log_length++] = reinterpret_cast<std::uintptr_t>(value);
    } else {
        log_overflowed = true;
    }
    pthread_mutex_unlock(&log_mutex);
}

// The cell at address if it is a static cell or the calling thread's own
// thread cell; writes anywhere else are refused.
void** find_cell(void* address) {
    for (void*& cell : cells) {
        if (static_cast<void*>(&cell) == address) {
            return &cell;
        }
    }
    if (static_cast<void*>(&thread_cell) == address) {
        return &thread_cell;
    }
    return nullptr;
}

// Zero is a valid content, so only a pending error marks a failure.
bool as_address(PyObject* object, void** address) {
    *address = PyLong_AsVoidPtr(object);
    return *address != nullptr || !PyErr_Occurred();
}

PyObject* probe_cell_address(PyObject* /*self*/, PyObject* args) {
    Py_ssize_t index = 0;
    if (!PyArg_ParseTuple(args, "n", &index)) {
        return nullptr;
    }
    if (index < 0 || index >= cell_count) {
        PyErr_Format(PyExc_IndexError, "probe cell index out of range (0 to %zd)", cell_count - 1);
        return nullptr;
    }
    return PyLong_FromVoidPtr(static_cast<void*>(&cells[index]));
}

PyObject* probe_thread_cell_address(PyObject* /*self*/, PyObject* /*unused*/) {
    return PyLong_FromVoidPtr(static_cast<void*>(&thread_cell));
}

PyObject* probe_set_cell(PyObject* /*self*/, PyObject* args) {
    PyObject* address_object = nullptr;
    PyObject* value_object = nullptr;
    if (!PyArg_ParseTuple(args, "OO", &address_object, &value_object)) {
        return nullptr;
    }
    void* address = nullptr;
    void* value = nullptr;
    if (!as_address(address_object, &address) || !as_address(value_object, &value)) {
        return nullptr;
    }
    void** cell = find_cell(address);
    if (cell == nullptr) {
        PyErr_SetString(PyExc_ValueError, "not a probe cell of the calling thread");
        return nullptr;
    }
    *cell = value;
    Py_RETURN_NONE;
}

PyObject* probe_recorder_address(PyObject* /*self*/, PyObject* /*unused*/) {
    return PyLong_FromVoidPtr(reinterpret_cast<void*>(record));
}

PyObject* probe_take_log(PyObject* /*self*/, PyObject* /*unused*/) {
    std::uintptr_t values[log_capacity];
    std::size_t length = 0;
    bool overflowed = false;
    Py_BEGIN_ALLOW_THREADS
    pthread_mutex_lock(&log_mutex);
    length = log_length;
    for (std::size_t i = 0; i < length; ++i) {
        values[i] = log_values[i];
    }
    overflowed = log_overflowed;
    log_length = 0;
    log_overflowed = false;
    pthread_mutex_unlock(&log_mutex);
    Py_END_ALLOW_THREADS
    if (overflowed) {
        PyErr_Format(PyExc_RuntimeError, "probe log overflowed: more than %zu records",
                     log_capacity);
        return nullptr;
    }
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(length));
    if (list == nullptr) {
        return nullptr;
    }
    for (std::size_t i = 0; i < length; ++i) {
        PyObject* item = PyLong_FromVoidPtr(reinterpret_cast<void*>(values[i]));
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

PyMethodDef probe_module_methods[] = {
    {"cell_address", probe_cell_address, METH_VARARGS,
     "cell_address(index) -> int: address of a static cell (0 to CELL_COUNT - 1), shared by "
     "all threads."},
    {"thread_cell_address", probe_thread_cell_address, METH_NOARGS,
     "thread_cell_address() -> int: address of the calling thread's own cell."},
    {"set_cell", probe_set_cell, METH_VARARGS,
     "set_cell(address, value): store value (an int, 0 for null) in the probe cell at address."},
    {"recorder_address", probe_recorder_address, METH_NOARGS,
     "recorder_address() -> int: address of a destructor that logs the value it is handed."},
    {"take_log", probe_take_log, METH_NOARGS,
     "take_log() -> list[int]: the values logged so far, oldest first; empties the log."},
    {nullptr, nullptr, 0, nullptr} /* sentinel */
};

int exec_probe_module(PyObject* module) {
    return PyModule_AddIntConstant(module, "CELL_COUNT", cell_count);
}

PyModuleDef_Slot probe_module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_probe_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr} /* sentinel */
};

PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT,
    "_mivra_probe",
    "Test-only storage cells and a recording thread-exit destructor.",
    0,
    probe_module_methods,
    probe_module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__mivra_probe(void) {
    return PyModuleDef_Init(&probe_module);
}
