// Reference helpers, compiled into every native module of the package.

#include "mivra_core.h"

// Free-threaded 3.14 and later can try a reference to an object that another
// thread may be releasing; free-threaded 3.13 cannot and runs with the lock.
// abi3t (where Py_GIL_DISABLED is always defined) runs on both builds.
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030E0000
#define MIVRA_CORE_TRY_REFERENCES 1
#include <atomic>
#endif
#ifdef Py_TARGET_ABI3T
#include <dlfcn.h>

#include <cstddef>
#include <cstring>

// Another name only in a test build, which shows an interpreter without it.
#ifndef MIVRA_CORE_TRY_INCREF_NAME
#define MIVRA_CORE_TRY_INCREF_NAME "PyUnstable_TryIncRef"
#endif
#endif

namespace {

#ifdef MIVRA_CORE_TRY_REFERENCES

#ifdef Py_TARGET_ABI3T

// The stable ABI has no way to try a reference, and no lock of the helpers'
// own could stand in for one: the threads that replace and release a slot's
// object never take it. Every CPython from 3.14 on, with the lock or without,
// exports the pair, so they are looked up in the running interpreter, once
// (threads that race to it find the same).
using try_incref_t = int (*)(PyObject*);
using enable_try_incref_t = void (*)(PyObject*);

std::atomic<try_incref_t> found_try_incref{nullptr};
std::atomic<enable_try_incref_t> found_enable_try_incref{nullptr};

int incref_plain(PyObject* obj) {
    Py_IncRef(obj);
    return 1;
}

void mark_nothing(PyObject* /*obj*/) {}

// Its ABI flags say so; what cannot be read counts as free-threaded.
bool running_free_threaded() {
    PyObject* flags = PySys_GetObject("abiflags");
    Py_ssize_t size = 0;
    const char* text = flags != nullptr ? PyUnicode_AsUTF8AndSize(flags, &size) : nullptr;
    return text == nullptr || std::memchr(text, 't', static_cast<std::size_t>(size)) != nullptr;
}

// Without the interpreter's own, only the lock makes the plain reference
// sound: a free-threaded interpreter ends the process rather than have the
// helpers hand out objects that other threads free.
try_incref_t interpreter_try_incref() {
    void* found = dlsym(RTLD_DEFAULT, MIVRA_CORE_TRY_INCREF_NAME);
    if (found != nullptr) {
        return reinterpret_cast<try_incref_t>(found);
    }
    if (running_free_threaded()) {
        Py_FatalError("mivra: this free-threaded CPython has no PyUnstable_TryIncRef, "
                      "without which the reference helpers are not sound");
    }
    return &incref_plain;
}

enable_try_incref_t interpreter_enable_try_incref() {
    void* found = dlsym(RTLD_DEFAULT, "PyUnstable_EnableTryIncRef");
    return found != nullptr ? reinterpret_cast<enable_try_incref_t>(found) : &mark_nothing;
}

template <typename F>
F found_once(std::atomic<F>& cache, F (*find)()) {
    F function = cache.load(std::memory_order_relaxed);
    if (function == nullptr) {
        function = find();
        cache.store(function, std::memory_order_relaxed);
    }
    return function;
}

int try_incref(PyObject* obj) {
    return found_once(found_try_incref, &interpreter_try_incref)(obj);
}

void enable_try_incref(PyObject* obj) {
    found_once(found_enable_try_incref, &interpreter_enable_try_incref)(obj);
}

#else

int try_incref(PyObject* obj) {
    return PyUnstable_TryIncRef(obj);
}

void enable_try_incref(PyObject* obj) {
    PyUnstable_EnableTryIncRef(obj);
}

#endif

PyObject* load_slot(PyObject** obj_ptr) {
    return std::atomic_ref<PyObject*>(*obj_ptr).load(std::memory_order_acquire);
}

// The slot held expected a moment ago. A reference taken now is kept only if
// it still does: otherwise expected may be on its way out, or another object
// now sits at its address.
int try_incref_held(PyObject** obj_ptr, PyObject* expected) {
    if (!try_incref(expected)) {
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
        enable_try_incref(obj);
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
