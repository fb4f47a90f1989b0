// Reference helpers, compiled into every native module of the package.

#include "mivra_core.h"

// Free-threaded 3.14 and later can try a reference to an object that another
// thread may be releasing; free-threaded 3.13 cannot and runs with the lock.
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030E0000
#define MIVRA_CORE_TRY_REFERENCES 1
#include <atomic>
#endif

namespace {

#ifdef MIVRA_CORE_TRY_REFERENCES

PyObject* load_slot(PyObject** obj_ptr) {
    return std::atomic_ref<PyObject*>(*obj_ptr).load(std::memory_order_acquire);
}

// The slot held expected a moment ago. A reference taken now is kept only if
// it still does: otherwise expected may be on its way out, or another object
// now sits at its address.
int try_incref_held(PyObject** obj_ptr, PyObject* expected) {
    if (!PyUnstable_TryIncRef(expected)) {
        return 0;
    }
    if (load_slot(obj_ptr) != expected) {
        Py_DECREF(expected);
        return 0;
    }
    return 1;
}

// Each failed try means the slot changed meanwhile (for a marked object).
PyObject* _Py_XGetRef(PyObject** obj_ptr) {
    for (;;) {
        PyObject* value = load_slot(obj_ptr);
        if (value == nullptr || try_incref_held(obj_ptr, value)) {
            return value;
        }
    }
}

int _Py_TryIncrefCompare(PyObject** obj_ptr, PyObject* expected) {
    // expected is touched only while the slot holds it.
    if (expected == nullptr || load_slot(obj_ptr) != expected) {
        return 0;
    }
    return try_incref_held(obj_ptr, expected);
}

void mark_for_slots(PyObject* obj) {
    if (obj != nullptr) {
        PyUnstable_EnableTryIncRef(obj);
    }
}

#else

PyObject* _Py_XGetRef(PyObject** obj_ptr) {
    PyObject* ret = *obj_ptr;
    Py_XINCREF(ret);
    return ret;
}

int _Py_TryIncrefCompare(PyObject** obj_ptr, PyObject* expected) {
    if (expected == nullptr || *obj_ptr != expected) {
        return 0;
    }
    Py_INCREF(expected);
    return 1;
}

void mark_for_slots(PyObject* /*obj*/) {}

#endif

}  // namespace

extern "C" {

void ConcurrentRegisterReference(PyObject* obj) {
    mark_for_slots(obj);
}

PyObject* ConcurrentGetNewReference(PyObject** obj_ptr) {
    return _Py_XGetRef(obj_ptr);
}

PyObject* ConcurrentXGetNewReference(PyObject** obj_ptr) {
    return _Py_XGetRef(obj_ptr);
}

int ConcurrentTryIncReference(PyObject** obj_ptr, PyObject* expected) {
    return _Py_TryIncrefCompare(obj_ptr, expected);
}

}  // extern "C"
