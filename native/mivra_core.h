/*
 * mivra_core.h: new references to objects held in slots shared between
 * threads. Every native module of mivra carries and exports its own copy.
 *
 * A slot is a PyObject* that one thread replaces while others take
 * references from it. The helpers only read it.
 *
 * With the interpreter lock: the caller holds it, and so does every thread
 * that replaces or releases the object in the slot; that is what makes the
 * read and the new reference one step.
 *
 * Free-threaded (3.14 and later), where nothing makes them one step:
 *  - mark an object with ConcurrentRegisterReference(), holding a reference
 *    to it, before it is first stored in a slot that other threads read;
 *  - store into the slot atomically (a release store or stronger), and let
 *    the slot own a reference to what it holds: release the old object only
 *    after its replacement is stored;
 *  - call the helpers attached to the interpreter, and give
 *    ConcurrentTryIncReference an expected that the caller holds a reference
 *    to, or read from the slot without detaching since.
 * The helpers then take a reference only while the object is alive, and
 * keep it only if the slot still holds the object. An object that was not
 * marked may make ConcurrentTryIncReference return 0 although the slot holds
 * it, and the Get functions spin, attached, until the slot holds another.
 *
 * An abi3t module (CPython's stable ABI for both builds, 3.15 and later) has
 * no way to try a reference in that ABI: its helpers look up the running
 * interpreter's own, which every CPython from 3.14 on exports, and keep the
 * rules above on either build. A free-threaded interpreter without it ends
 * the process at the helpers' first use, rather than let them hand out
 * objects that other threads free.
 *
 * Free-threaded 3.13 has no way to try a reference: there the helpers are
 * the plain ones above and need the lock, so mivra's modules declare
 * MIVRA_CORE_MOD_GIL (Py_MOD_GIL_USED there) and importing them enables it.
 * A module that calls the helpers can declare the same.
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

/* The Py_mod_gil value of a module whose reference helpers must be sound. */
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX < 0x030E0000
#define MIVRA_CORE_MOD_GIL Py_MOD_GIL_USED
#else
#define MIVRA_CORE_MOD_GIL Py_MOD_GIL_NOT_USED
#endif

/* Free-threaded 3.14 and later: marks obj so that other threads may take
 * references to it from a slot. Elsewhere, and for NULL, does nothing. */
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
