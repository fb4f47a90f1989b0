// worker_scratch: run(workers, tasks) starts std::threads that never attach
// to Python. Each takes its own scratch arena from mivra::per_thread as it
// starts, works through tasks in it, and ends; the arena is deleted as the
// thread ends, after which live_arenas() no longer counts it. run_here(tasks)
// works in the calling thread's arena, which that thread keeps until it ends.
// At interpreter exit the module's clean-up deletes every arena left, also
// those of threads that are still alive.
//
// The same module as examples/pybind11_scratch, bound here with nanobind: the two
// differ only in their binding lines, outside the anonymous namespace.

#include <nanobind/nanobind.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "mivra_weave.hpp"

namespace binding = nanobind;
using namespace nanobind::literals;

namespace {

constexpr std::size_t arena_words = 8 * 1024;

std::atomic<long> live_arenas{0};

// One thread's arena. Deleted at that thread's exit, outside the
// interpreter: nothing here may touch a Python object.
struct Scratch {
    std::vector<std::uint64_t> words;
    Scratch() : words(arena_words) { live_arenas.fetch_add(1); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { live_arenas.fetch_sub(1); }
};

// Never destroyed: a static per_thread would delete every thread's arena at
// process exit, under threads that may still use them. The clean-up below
// deletes them instead, at a moment it chooses.
mivra::per_thread<Scratch>& scratch = *new mivra::per_thread<Scratch>;

// Held shared while arenas are in use; the clean-up takes it alone, so no
// thread is inside its arena while every arena is deleted. The GIL would not
// do: a free-threaded interpreter has none.
std::shared_mutex arenas_in_use;

// Task n fills part of the arena and reads it back: n again.
std::uint64_t run_task(std::vector<std::uint64_t>& words, std::uint64_t n) {
    const std::size_t used = 1 + n % words.size();
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < used; ++i) {
        words[i] = n;
    }
    for (std::size_t i = 0; i < used; ++i) {
        sum += words[i];
    }
    return sum / used;
}

// Workers take task numbers until none is left; the first failure stops all.
struct pool {
    explicit pool(std::int64_t count) : tasks(count) {}

    const std::int64_t tasks;
    std::atomic<std::int64_t> next{0};
    std::atomic<std::uint64_t> total{0};
    std::once_flag failed;
    std::exception_ptr failure;

    void stop() { next = tasks; }

    void work() {
        try {
            std::vector<std::uint64_t>& words = scratch.get().words;
            std::uint64_t mine = 0;
            for (std::int64_t n; (n = next.fetch_add(1)) < tasks;) {
                mine += run_task(words, static_cast<std::uint64_t>(n));
            }
            total.fetch_add(mine);
        } catch (...) {
            std::call_once(failed, [this] { failure = std::current_exception(); });
            stop();
        }
    }
};

// Every thread started, joined as this goes, also when starting one throws.
struct joined_threads {
    std::vector<std::thread> threads;
    joined_threads() = default;
    joined_threads(const joined_threads&) = delete;
    joined_threads& operator=(const joined_threads&) = delete;
    ~joined_threads() {
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
};

// The sum of the tasks' results, 0 + 1 + ... + (tasks - 1).
std::uint64_t run(int workers, std::int64_t tasks) {
    if (workers < 1 || tasks < 0) {
        throw binding::value_error("workers must be at least 1 and tasks at least 0");
    }
    pool shared(tasks);
    {
        binding::gil_scoped_release unlocked;
        std::shared_lock<std::shared_mutex> in_use(arenas_in_use);
        joined_threads started;
        started.threads.reserve(static_cast<std::size_t>(workers));
        try {
            for (int i = 0; i < workers; ++i) {
                started.threads.emplace_back([&shared] { shared.work(); });
            }
        } catch (...) {
            shared.stop();
            throw;
        }
    }
    if (shared.failure) {
        std::rethrow_exception(shared.failure);
    }
    return shared.total.load();
}

// The sum of the tasks' results, worked through on the calling thread.
std::uint64_t run_here(std::int64_t tasks) {
    if (tasks < 0) {
        throw binding::value_error("tasks must be at least 0");
    }
    binding::gil_scoped_release unlocked;
    std::shared_lock<std::shared_mutex> in_use(arenas_in_use);
    std::vector<std::uint64_t>& words = scratch.get().words;
    std::uint64_t total = 0;
    for (std::int64_t n = 0; n < tasks; ++n) {
        total += run_task(words, static_cast<std::uint64_t>(n));
    }
    return total;
}

// At interpreter exit, once no run() or run_here() is under way: every arena,
// the main thread's and those of threads still alive included.
void clean_up() {
    binding::gil_scoped_release unlocked;
    std::unique_lock<std::shared_mutex> alone(arenas_in_use);
    scratch.clear();
}

}  // namespace

NB_MODULE(worker_scratch, m) {
    // Once, with the GIL held: find the registry for every thread to come.
    if (!mivra::import_registry()) {
        throw nanobind::python_error();
    }
    m.doc() = "std::thread workers with per-thread scratch arenas, freed at thread exit "
              "or at interpreter exit.";
    m.def("run", &run, "workers"_a, "tasks"_a,
          "Run tasks 0 to tasks - 1 on that many new threads without the GIL; returns the "
          "sum of their results (each task's is its number).");
    m.def("run_here", &run_here, "tasks"_a,
          "Run tasks 0 to tasks - 1 on the calling thread, in its own arena, which it keeps "
          "until it ends; returns the sum of their results.");
    // atexit runs it after the interpreter has joined its non-daemon threads.
    nanobind::module_::import_("atexit").attr("register")(nanobind::cpp_function(clean_up));
    m.def("live_arenas", [] { return live_arenas.load(); },
          "Arenas made and not yet deleted, over all threads.");
}
