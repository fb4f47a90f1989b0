// pybind11_scratch: run(workers, tasks) starts std::threads that never attach
// to Python. Each works through tasks in its own arena from
// mivra::per_thread, which is deleted as the thread ends; live_arenas()
// counts the arenas not yet deleted.

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "mivra_weave.hpp"

namespace py = pybind11;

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
// process exit, under any thread still using one. run() joins its workers,
// so their exits free every arena this module makes.
mivra::per_thread<Scratch>& scratch = *new mivra::per_thread<Scratch>;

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

// The sum of the tasks' results, 0 + 1 + ... + (tasks - 1).
std::uint64_t run(int workers, std::int64_t tasks) {
    if (workers < 1 || tasks < 0) {
        throw py::value_error("workers must be at least 1 and tasks at least 0");
    }
    pool shared(tasks);
    {
        py::gil_scoped_release unlocked;
        // jthreads join as the vector goes, also when starting one throws.
        std::vector<std::jthread> threads;
        threads.reserve(static_cast<std::size_t>(workers));
        try {
            for (int i = 0; i < workers; ++i) {
                threads.emplace_back([&shared] { shared.work(); });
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

}  // namespace

PYBIND11_MODULE(pybind11_scratch, m, py::mod_gil_not_used()) {
    // Once, with the GIL held: find the registry for every thread to come.
    if (!mivra::import_registry()) {
        throw py::error_already_set();
    }
    m.doc() = "std::thread workers with per-thread scratch arenas freed at thread exit.";
    m.def("run", &run, py::arg("workers"), py::arg("tasks"),
          "Run tasks 0 to tasks - 1 on that many new threads without the GIL; returns the "
          "sum of their results (each task's is its number).");
    m.def("live_arenas", [] { return live_arenas.load(); },
          "Arenas made and not yet deleted, over all threads.");
}
