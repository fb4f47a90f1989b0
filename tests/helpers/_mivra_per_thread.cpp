// _mivra_per_thread: mivra::per_thread<T> driven from Python threads, which
// run it in parallel on a free-threaded build. Only its public get() and
// reset(); the values count their making and their deletion, so a test can
// tell that each was deleted exactly once. Built only with the tests and
// never installed.

#include "mivra_weave.hpp"

#include <atomic>
#include <thread>

namespace {

std::atomic<long long> made{0};
std::atomic<long long> deleted{0};
// get() calls that gave a value made on another thread, or not the same
// value twice running.
std::atomic<long long> mixed_up{0};
thread_local long long made_on_this_thread = 0;

struct tracked {
    std::thread::id owner = std::this_thread::get_id();

    tracked() { count_making(); }
    tracked(const tracked&) { count_making(); }
    tracked& operator=(const tracked&) = delete;
    ~tracked() { deleted.fetch_add(1, std::memory_order_relaxed); }

    static void count_making() {
        made.fetch_add(1, std::memory_order_relaxed);
        made_on_this_thread += 1;
    }
};

// Never destroyed: every value goes at its own thread's exit or reset().
mivra::per_thread<tracked>& plain = *new mivra::per_thread<tracked>;
mivra::per_thread<tracked>& from_factory = *new mivra::per_thread<tracked>([] { return tracked(); });

void use(mivra::per_thread<tracked>& values) {
    tracked& value = values.get();
    if (value.owner != std::this_thread::get_id() || &values.get() != &value) {
        mixed_up.fetch_add(1, std::memory_order_relaxed);
    }
}

// Stays attached throughout: this is where the lock used to serialise.
PyObject* per_thread_cycles(PyObject* /*self*/, PyObject* args) {
    Py_ssize_t rounds = 0;
    if (!PyArg_ParseTuple(args, "n", &rounds)) {
        return nullptr;
    }
    long long before = made_on_this_thread;
    for (Py_ssize_t round = 0; round < rounds; ++round) {
        use(plain);
        use(from_factory);
        if (round % 3 == 2) {
            plain.reset();
        }
        if (round % 5 == 4) {
            from_factory.reset();
        }
    }
    return PyLong_FromLongLong(made_on_this_thread - before);
}

PyObject* per_thread_counts(PyObject* /*self*/, PyObject* /*unused*/) {
    return Py_BuildValue("(LLL)", made.load(), deleted.load(), mixed_up.load());
}

PyMethodDef per_thread_module_methods[] = {
    {"cycles", per_thread_cycles, METH_VARARGS,
     "cycles(rounds) -> int: each round gets this thread's value of two per_thread objects, "
     "resetting the first every third round and the second every fifth; the values made."},
    {"counts", per_thread_counts, METH_NOARGS,
     "counts() -> (made, deleted, mixed_up): values made and deleted so far, and get() calls "
     "that gave another thread's value or a different one twice running."},
    {nullptr, nullptr, 0, nullptr} /* sentinel */
};

int exec_per_thread_module(PyObject* /*module*/) {
    return mivra::import_registry() ? 0 : -1;
}

PyModuleDef_Slot per_thread_module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_per_thread_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr} /* sentinel */
};

PyModuleDef per_thread_module = {
    PyModuleDef_HEAD_INIT,
    "_mivra_per_thread",
    "Test-only: mivra::per_thread values made and deleted from many threads.",
    0,
    per_thread_module_methods,
    per_thread_module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__mivra_per_thread(void) {
    return PyModuleDef_Init(&per_thread_module);
}
