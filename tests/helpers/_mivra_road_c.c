/* _mivra_road's C half: the road as a C client compiles it, and threads
 * started here that never attach to the interpreter. */
#include "mivra_weave.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>

#include "_mivra_road.h"

#define ROAD_CELLS 4
#define ROAD_UNREGISTRATIONS 4

/* One unattached thread: its cells, what their destructors saw, what its
 * unregistrations returned. Outlives the thread, so the cells stay valid
 * through its exit run. */
struct unattached {
    const wvls_registry_t* registry;
    pthread_t thread;
    void* cells[ROAD_CELLS];
    void* never_registered;
    atomic_int calls[ROAD_CELLS];
    int unregistered[ROAD_UNREGISTRATIONS];
};

static wvls_registry_t c_registry = {NULL, NULL};

/* Each cell holds its own call counter. */
static void count_call(void* counter) {
    atomic_fetch_add((atomic_int*)counter, 1);
}

/* Registers every cell, then unregisters cells 0 and 1, cell 0 once more,
 * and a cell it never registered: 1, 1, 0, 0. Cells 2 and 3 run at exit. */
static void* unattached_body(void* arg) {
    struct unattached* self = (struct unattached*)arg;
    const wvls_registry_t* registry = self->registry;
    int i;
    for (i = 0; i < ROAD_CELLS; ++i) {
        self->cells[i] = &self->calls[i];
        registry->register_destructor(&self->cells[i], count_call);
    }
    self->unregistered[0] = registry->unregister_destructor(&self->cells[0]);
    self->unregistered[1] = registry->unregister_destructor(&self->cells[1]);
    self->unregistered[2] = registry->unregister_destructor(&self->cells[0]);
    self->unregistered[3] = registry->unregister_destructor(&self->never_registered);
    return NULL;
}

/* Starts and joins the threads without the interpreter lock; the number of
 * threads started, which is short of count only if the platform refused. */
static int start_and_join(struct unattached* records, int count) {
    int started = 0;
    int i;
    Py_BEGIN_ALLOW_THREADS
    for (; started < count; ++started) {
        if (pthread_create(&records[started].thread, NULL, unattached_body,
                           &records[started]) != 0) {
            break;
        }
    }
    for (i = 0; i < started; ++i) {
        pthread_join(records[i].thread, NULL);
    }
    Py_END_ALLOW_THREADS
    return started;
}

static PyObject* int_list(const int* values, int count) {
    PyObject* list = PyList_New(count);
    int i;
    if (list == NULL) {
        return NULL;
    }
    for (i = 0; i < count; ++i) {
        PyObject* item = PyLong_FromLong(values[i]);
        if (item == NULL) {
            Py_DECREF(list);
            return NULL;
        }
        PyList_SetItem(list, i, item);
    }
    return list;
}

/* [(calls per cell, unregistration results)] per thread. */
static PyObject* outcomes(const struct unattached* records, int count) {
    PyObject* result = PyList_New(count);
    int i;
    int j;
    if (result == NULL) {
        return NULL;
    }
    for (i = 0; i < count; ++i) {
        int calls[ROAD_CELLS];
        PyObject* outcome;
        for (j = 0; j < ROAD_CELLS; ++j) {
            calls[j] = atomic_load(&records[i].calls[j]);
        }
        outcome = Py_BuildValue("(NN)", int_list(calls, ROAD_CELLS),
                                int_list(records[i].unregistered, ROAD_UNREGISTRATIONS));
        if (outcome == NULL) {
            Py_DECREF(result);
            return NULL;
        }
        PyList_SetItem(result, i, outcome);
    }
    return result;
}

wvls_registry_t* road_c_registry(void) {
    return &c_registry;
}

int road_c_import(void) {
    return _py_import_wvls_registry(&c_registry);
}

PyObject* road_c_run_unattached(const wvls_registry_t* registry, int threads) {
    PyObject* result = NULL;
    int started;
    int i;
    int j;
    struct unattached* records = (struct unattached*)calloc((size_t)threads, sizeof *records);
    if (records == NULL) {
        return PyErr_NoMemory();
    }
    for (i = 0; i < threads; ++i) {
        records[i].registry = registry;
        for (j = 0; j < ROAD_CELLS; ++j) {
            atomic_init(&records[i].calls[j], 0);
        }
    }
    started = start_and_join(records, threads);
    if (started < threads) {
        PyErr_Format(PyExc_RuntimeError, "could start only %d of %d threads", started, threads);
    } else {
        result = outcomes(records, threads);
    }
    free(records);
    return result;
}
