/*
 * thread_cache: one native scratch buffer per thread. A thread's buffer is
 * allocated on its first use and freed when the thread ends, by a destructor
 * registered through mivra's registry; release() frees it sooner.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdatomic.h>
#include <stdlib.h>

#include "mivra_weave.h"

#define SCRATCH_SIZE 4096

/* Filled once in the module's exec slot, then only read, by every thread. */
static wvls_registry_t registry;
/* The cell that mivra reads at thread exit: this thread's buffer, or NULL. */
static _Thread_local void* scratch = NULL;
/* Atomic: the destructor changes it on ending threads, without the GIL. */
static atomic_long live_buffers = 0;

/* Runs as the thread terminates, outside the interpreter: no Python here. */
static void free_scratch(void* buffer) {
    free(buffer);
    atomic_fetch_sub(&live_buffers, 1);
}

static PyObject* buffer(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    if (scratch == NULL) {
        void* fresh = calloc(1, SCRATCH_SIZE);
        if (fresh == NULL) {
            return PyErr_NoMemory();
        }
        scratch = fresh;
        registry.register_destructor(&scratch, free_scratch);
        atomic_fetch_add(&live_buffers, 1);
    }
    return PyLong_FromVoidPtr(scratch);
}

static PyObject* release(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    if (scratch == NULL) {
        Py_RETURN_FALSE;
    }
    /* Unregister first, so the destructor cannot run on a freed buffer. */
    registry.unregister_destructor(&scratch);
    free(scratch);
    scratch = NULL;
    atomic_fetch_sub(&live_buffers, 1);
    Py_RETURN_TRUE;
}

static PyObject* live(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    return PyLong_FromLong(atomic_load(&live_buffers));
}

static PyObject* cell_address(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    return PyLong_FromVoidPtr((void*)&scratch);
}

static PyMethodDef thread_cache_methods[] = {
    {"buffer", buffer, METH_NOARGS,
     "Address of this thread's 4096-byte scratch buffer, allocated on first use."},
    {"release", release, METH_NOARGS,
     "Free this thread's buffer now; True if there was one."},
    {"live_buffers", live, METH_NOARGS,
     "Number of buffers not yet freed, over all threads."},
    {"cell_address", cell_address, METH_NOARGS,
     "Address of this thread's cell, as registered with mivra."},
    {NULL, NULL, 0, NULL} /* sentinel */
};

static int exec_thread_cache_module(PyObject* module) {
    (void)module;
    return _py_import_wvls_registry(&registry) == 0 ? 0 : -1;
}

static PyModuleDef_Slot thread_cache_slots[] = {
    {Py_mod_exec, exec_thread_cache_module},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, NULL} /* sentinel */
};

#ifdef Py_TARGET_ABI3T

/* abi3t (one module for every CPython 3.15 and later, with the GIL or
 * without) has no module definition: the export hook gives the same
 * tables, with the ABI the module was built for. */
PyABIInfo_VAR(thread_cache_abi_info);

static PySlot thread_cache_export[] = {
    PySlot_STATIC_DATA(Py_mod_abi, &thread_cache_abi_info),
    PySlot_STATIC_DATA(Py_mod_name, "thread_cache"),
    PySlot_STATIC_DATA(Py_mod_doc, "A per-thread native scratch buffer, freed when its thread ends."),
    PySlot_STATIC_DATA(Py_mod_methods, thread_cache_methods),
    PySlot_STATIC_DATA(Py_mod_slots, thread_cache_slots),
    PySlot_END /* sentinel */
};

PyMODEXPORT_FUNC PyModExport_thread_cache(void) {
    return thread_cache_export;
}

#else

static PyModuleDef thread_cache_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "thread_cache",
    .m_doc = "A per-thread native scratch buffer, freed when its thread ends.",
    .m_size = 0,
    .m_methods = thread_cache_methods,
    .m_slots = thread_cache_slots,
};

PyMODINIT_FUNC PyInit_thread_cache(void) {
    return PyModuleDef_Init(&thread_cache_module);
}

#endif
