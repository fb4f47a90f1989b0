// Reference helpers, compiled into every native module of the package.

#include "mivra_core.h"

namespace {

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

}  // namespace

extern "C" {

void ConcurrentRegisterReference(PyObject* /*obj*/) {}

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
