// _mivra_contention: one writer keeps replacing the object in a slot while
// readers take references from it, through the reference helpers of a loaded
// mivra module, found in it as a client finds them (dlopen RTLD_NOLOAD, then
// dlsym). Built only with the tests and never installed.
//
// Every thread is a native thread attached to the interpreter, so on a
// free-threaded build they all run at once. Each detaches now and then,
// never between reading the slot and trying a reference: that keeps the
// lock-holding build interleaving and the free-threaded one reclaiming.
//
// The objects are tokens that count their own deallocation by serial, so a
// run tells whether each one put in the slot was freed exactly once, and
// whether a reader was ever handed something that was not a live token.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr std::uint64_t token_magic = 0x70C3E5A11FEEDULL;
constexpr int detach_every = 64;
constexpr long max_readers = 64;

using get_reference_t = PyObject* (*)(PyObject**);
using try_reference_t = int (*)(PyObject**, PyObject*);
using mark_reference_t = void (*)(PyObject*);

struct helpers {
    mark_reference_t mark;
    get_reference_t get;
    try_reference_t try_inc;
};

struct run_record;

struct token {
    PyObject_HEAD
    std::uint64_t magic;
    Py_ssize_t serial;
    run_record* run;
};

struct alignas(64) reader_tally {
    long long taken = 0;
    long long refused = 0;
    long long wrong = 0;
};

struct run_record {
    helpers calls;
    PyInterpreterState* interpreter;
    PyTypeObject* token_type;
    PyObject* slot = nullptr;
    std::atomic<bool> done{false};
    // Readers that have taken their first reference.
    std::atomic<std::size_t> readers_in{0};
    bool writer_failed = false;
    // Indexed by serial: 0 is the first token, one more per replacement.
    std::unique_ptr<std::atomic<unsigned char>[]> freed;
    std::vector<reader_tally> tallies;
};

struct contention_state {
    PyTypeObject* token_type;
};

void token_dealloc(PyObject* self) {
    auto* t = reinterpret_cast<token*>(self);
    t->run->freed[t->serial].fetch_add(1, std::memory_order_relaxed);
    t->magic = 0;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot token_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(token_dealloc)},
    {Py_tp_doc, const_cast<char*>("A slot's object that counts its own deallocation.")},
    {0, nullptr} /* sentinel */
};

PyType_Spec token_spec = {
    "_mivra_contention.Token", sizeof(token), 0, Py_TPFLAGS_DEFAULT, token_slots,
};

PyObject* load_slot(PyObject** slot) {
    return std::atomic_ref<PyObject*>(*slot).load(std::memory_order_acquire);
}

PyObject* exchange_slot(run_record* run, PyObject* fresh) {
    return std::atomic_ref<PyObject*>(run->slot).exchange(fresh, std::memory_order_acq_rel);
}

PyObject* new_token(run_record* run, Py_ssize_t serial) {
    token* t = PyObject_New(token, run->token_type);
    if (t == nullptr) {
        return nullptr;
    }
    t->magic = token_magic;
    t->serial = serial;
    t->run = run;
    PyObject* object = reinterpret_cast<PyObject*>(t);
    run->calls.mark(object);
    return object;
}

bool is_live_token(const run_record* run, PyObject* object, Py_ssize_t tokens) {
    if (Py_TYPE(object) != run->token_type) {
        return false;
    }
    const auto* t = reinterpret_cast<const token*>(object);
    return t->magic == token_magic && t->serial >= 0 && t->serial < tokens && t->run == run;
}

// A thread state of the caller's interpreter, attached to this thread.
void attach(const run_record* run) {
    PyEval_RestoreThread(PyThreadState_New(run->interpreter));
}

void detach_for_good() {
    PyThreadState_Clear(PyThreadState_Get());
    PyThreadState_DeleteCurrent();
}

// Lets the others in (lock-holding build) and passes a quiescent point.
void breathe(long long iteration) {
    if (iteration % detach_every == 0) {
        PyEval_RestoreThread(PyEval_SaveThread());
    }
}

// Every reader holds a reference before the first replacement, so that each
// run contends: on a lock-holding build under load, the writer could
// otherwise finish before a reader ever got the lock.
void wait_for_readers(run_record* run) {
    Py_BEGIN_ALLOW_THREADS
    while (run->readers_in.load(std::memory_order_acquire) < run->tallies.size()) {
        std::this_thread::yield();
    }
    Py_END_ALLOW_THREADS
}

// Puts token 0 in the slot, then each replacement, then empties it. The
// writer makes every token: on a free-threaded build, an object whose owner's
// reference another thread releases is freed only when the owner next merges
// its counts, so a token made by the calling thread could outlive the run.
void write_all(run_record* run, Py_ssize_t replacements) {
    attach(run);
    for (Py_ssize_t serial = 0; serial <= replacements; ++serial) {
        PyObject* fresh = new_token(run, serial);
        if (fresh == nullptr) {
            PyErr_Clear();
            run->writer_failed = true;
            break;
        }
        Py_XDECREF(exchange_slot(run, fresh));
        if (serial == 0) {
            wait_for_readers(run);
        }
        breathe(serial + 1);
    }
    Py_XDECREF(exchange_slot(run, nullptr));
    run->done.store(true, std::memory_order_release);
    detach_for_good();
}

// One reference through the helper under test: ConcurrentGetNewReference, or
// ConcurrentTryIncReference on what the slot was just seen to hold.
PyObject* take_reference(run_record* run, bool use_get, reader_tally* tally) {
    PyObject** slot = &run->slot;
    if (use_get) {
        return run->calls.get(slot);
    }
    PyObject* seen = load_slot(slot);
    if (seen == nullptr) {
        return nullptr;
    }
    if (run->calls.try_inc(slot, seen) == 0) {
        tally->refused += 1;
        return nullptr;
    }
    return seen;
}

void read_all(run_record* run, bool use_get, Py_ssize_t tokens, reader_tally* tally) {
    attach(run);
    for (long long iteration = 1; !run->done.load(std::memory_order_acquire); ++iteration) {
        PyObject* object = take_reference(run, use_get, tally);
        if (object != nullptr) {
            if (++tally->taken == 1) {
                run->readers_in.fetch_add(1, std::memory_order_release);
            }
            if (!is_live_token(run, object, tokens)) {
                tally->wrong += 1;
            }
            Py_DECREF(object);
        }
        breathe(iteration);
    }
    detach_for_good();
}

// Starts the writer and the readers, detached from the calling thread, and
// joins them; false if the platform would not start them all.
bool run_threads(run_record* run, bool use_get, Py_ssize_t replacements) {
    std::vector<std::thread> threads;
    bool started = true;
    Py_BEGIN_ALLOW_THREADS
    try {
        for (reader_tally& tally : run->tallies) {
            threads.emplace_back(read_all, run, use_get, replacements + 1, &tally);
        }
        threads.emplace_back(write_all, run, replacements);
    } catch (const std::system_error&) {
        started = false;
        run->done.store(true, std::memory_order_release);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    Py_END_ALLOW_THREADS
    return started;
}

bool find_helpers(const char* path, helpers* found) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        PyErr_Format(PyExc_ImportError, "%s is not a loaded shared object", path);
        return false;
    }
    void* mark = dlsym(handle, "ConcurrentRegisterReference");
    void* get = dlsym(handle, "ConcurrentGetNewReference");
    void* try_inc = dlsym(handle, "ConcurrentTryIncReference");
    dlclose(handle);  // the interpreter's own handle keeps it loaded
    if (mark == nullptr || get == nullptr || try_inc == nullptr) {
        PyErr_Format(PyExc_ImportError, "%s lacks a reference helper", path);
        return false;
    }
    std::memcpy(&found->mark, &mark, sizeof mark);
    std::memcpy(&found->get, &get, sizeof get);
    std::memcpy(&found->try_inc, &try_inc, sizeof try_inc);
    return true;
}

PyObject* outcome(const run_record* run, Py_ssize_t tokens) {
    Py_ssize_t freed_once = 0;
    Py_ssize_t never_freed = 0;
    Py_ssize_t freed_again = 0;
    for (Py_ssize_t serial = 0; serial < tokens; ++serial) {
        unsigned char count = run->freed[serial].load(std::memory_order_relaxed);
        freed_once += count == 1;
        never_freed += count == 0;
        freed_again += count > 1;
    }
    reader_tally sum;
    for (const reader_tally& tally : run->tallies) {
        sum.taken += tally.taken;
        sum.refused += tally.refused;
        sum.wrong += tally.wrong;
    }
    return Py_BuildValue("{s:n,s:n,s:n,s:n,s:L,s:L,s:L}", "tokens", tokens, "freed_once",
                         freed_once, "never_freed", never_freed, "freed_again", freed_again,
                         "taken", sum.taken, "refused", sum.refused, "wrong", sum.wrong);
}

PyObject* contention_contend(PyObject* module, PyObject* args) {
    const char* path = nullptr;
    const char* helper = nullptr;
    long readers = 0;
    Py_ssize_t replacements = 0;
    if (!PyArg_ParseTuple(args, "ssln", &path, &helper, &readers, &replacements)) {
        return nullptr;
    }
    bool use_get = std::strcmp(helper, "get") == 0;
    if (!use_get && std::strcmp(helper, "try_inc") != 0) {
        PyErr_Format(PyExc_ValueError, "no such helper: %s (get or try_inc)", helper);
        return nullptr;
    }
    if (readers < 1 || readers > max_readers || replacements < 0) {
        PyErr_Format(PyExc_ValueError, "readers must be from 1 to %ld, replacements at least 0",
                     max_readers);
        return nullptr;
    }
    auto run = std::make_unique<run_record>();
    if (!find_helpers(path, &run->calls)) {
        return nullptr;
    }
    Py_ssize_t tokens = replacements + 1;
    run->interpreter = PyInterpreterState_Get();
    run->token_type = static_cast<contention_state*>(PyModule_GetState(module))->token_type;
    run->freed = std::make_unique<std::atomic<unsigned char>[]>(static_cast<std::size_t>(tokens));
    run->tallies.resize(static_cast<std::size_t>(readers));
    if (!run_threads(run.get(), use_get, replacements)) {
        PyErr_SetString(PyExc_RuntimeError, "could not start every thread");
        return nullptr;
    }
    if (run->writer_failed) {
        PyErr_SetString(PyExc_MemoryError, "the writer could not make a token");
        return nullptr;
    }
    return outcome(run.get(), tokens);
}

PyMethodDef contention_module_methods[] = {
    {"contend", contention_contend, METH_VARARGS,
     "contend(module_file, helper, readers, replacements) -> dict: one writer replaces the "
     "slot's token that many times while the readers take references through the helper "
     "(get or try_inc) exported by that loaded module; how the tokens were freed and what "
     "the readers saw."},
    {nullptr, nullptr, 0, nullptr} /* sentinel */
};

int exec_contention_module(PyObject* module) {
    PyObject* type = PyType_FromModuleAndSpec(module, &token_spec, nullptr);
    if (type == nullptr) {
        return -1;
    }
    static_cast<contention_state*>(PyModule_GetState(module))->token_type =
        reinterpret_cast<PyTypeObject*>(type);
    return 0;
}

int contention_traverse(PyObject* module, visitproc visit, void* arg) {
    auto* state = static_cast<contention_state*>(PyModule_GetState(module));
    Py_VISIT(state->token_type);
    return 0;
}

int contention_clear(PyObject* module) {
    auto* state = static_cast<contention_state*>(PyModule_GetState(module));
    Py_CLEAR(state->token_type);
    return 0;
}

void contention_free(void* module) {
    contention_clear(static_cast<PyObject*>(module));
}

PyModuleDef_Slot contention_module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_contention_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr} /* sentinel */
};

PyModuleDef contention_module = {
    PyModuleDef_HEAD_INIT,
    "_mivra_contention",
    "Test-only: a writer and readers contending for one object slot.",
    sizeof(contention_state),
    contention_module_methods,
    contention_module_slots,
    contention_traverse,
    contention_clear,
    contention_free,
};

}  // namespace

PyMODINIT_FUNC PyInit__mivra_contention(void) {
    return PyModuleDef_Init(&contention_module);
}
