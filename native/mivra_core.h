/*
 * mivra_core.h: new references to objects held in slots shared between
 * threads. Every native module of mivra carries and exports its own copy.
 *
 * The caller holds the interpreter lock, and so does every thread that
 * replaces or releases the object in the slot; that is what makes the read
 * and the new reference one step.
 */
#ifndef MIVRA_CORE_H
#define MIVRA_CORE_H

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MIVRA_CORE_API __attribute__((visibility("default")))

/* Does nothing; kept so callers can mark a slot's object as shared. */
MIVRA_CORE_API void ConcurrentRegisterReference(PyObject* obj);
/* A new reference to the slot's object, or NULL (nothing changed) when the
 * slot is empty. */
MIVRA_CORE_API PyObject* ConcurrentGetNewReference(PyObject** obj_ptr);
MIVRA_CORE_API PyObject* ConcurrentXGetNewReference(PyObject** obj_ptr);
/* 1 and a new reference to expected if the slot holds it, else 0. A NULL
 * expected gives 0. */
MIVRA_CORE_API int ConcurrentTryIncReference(PyObject** obj_ptr, PyObject* expected);

#ifdef __cplusplus
}
#endif

#endif /* MIVRA_CORE_H */
