// Native benchmarks: the registry against C++ thread_local objects with
// destructors (glibc's __cxa_thread_atexit_impl list) and against one POSIX
// key per cell.
//
// Each exit_run case starts a thread that makes N registrations and ends.
// Three figures come out of every iteration:
//  - register_ns: the registration loop, timed on the thread;
//  - run_ns: from the first destructor glibc calls at that thread's exit to
//    the last one of the mechanism under test, stamped by two extra
//    registrations placed to run first and last;
//  - the iteration time: create plus join, seen from the starting thread.
// The stamps are there for every N, including 0, so the marginal cost per
// destructor is (case N - case 0) / N. The two stamp figures are medians
// over the iterations of a repetition.
//
// The unregister cases keep a list of L registrations on the benchmarking
// thread and time a registration at the head plus its unregistration, which
// walks the whole list: the line the bench report fits.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "mivra_weave.h"

extern "C" {
void bench_weave_init(void);
wvls_key_t bench_weave_key(void);
}

namespace {

constexpr int kMaxDestructors = 1000;
constexpr int kDestructorCounts[] = {0, 1, 16, 256, 1000};
constexpr int kIterations = 400;
constexpr int kRepetitions = 15;

// Written by the benchmark thread, read by the starting thread after join.
struct thread_stamps {
    int64_t registered_ns;
    int64_t run_begin;
    int64_t run_end;
};

using thread_body = void* (*)(void*);

struct exit_case {
    const char* mechanism;
    int destructors;
    thread_body body;
};

thread_stamps stamps;

// Created before the registry's key and the cell keys: glibc runs key
// destructors in key order, so this one opens every key-based exit run.
pthread_key_t begin_key;
pthread_key_t cell_keys[kMaxDestructors];
pthread_key_t end_key;

// Trivially destructible, so reaching them registers nothing with glibc.
thread_local void* cells[kMaxDestructors + 2];

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sink_destructor(void* value) {
    benchmark::DoNotOptimize(value);
}

void begin_destructor(void* /*value*/) {
    stamps.run_begin = now_ns();
}

void end_destructor(void* /*value*/) {
    stamps.run_end = now_ns();
}

template <std::size_t I>
struct tl_cell {
    void* value;
    ~tl_cell() { sink_destructor(value); }
};

struct tl_begin_stamp {
    int touched;
    ~tl_begin_stamp() { stamps.run_begin = now_ns(); }
};

struct tl_end_stamp {
    int touched;
    ~tl_end_stamp() { stamps.run_end = now_ns(); }
};

// Block-scope thread_locals: each has its own guard and registers its
// destructor when first reached, as C++ code using them does. Namespace-
// scope ones of this file would all register at the first touch of any.
template <std::size_t I>
void touch_tl_cell() {
    thread_local tl_cell<I> cell{nullptr};
    cell.value = &cell;
}

void touch_tl_begin() {
    thread_local tl_begin_stamp stamp{0};
    stamp.touched = 1;
}

void touch_tl_end() {
    thread_local tl_end_stamp stamp{0};
    stamp.touched = 1;
}

// Nearly every thread allocates before it registers anything; the first
// allocation on a thread sets up its malloc arena, which is not what any of
// the mechanisms costs.
void warm_thread_heap() {
    void* block = std::malloc(64);
    benchmark::DoNotOptimize(block);
    std::free(block);
}

void* registry_body(void* arg) {
    const int destructors = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    for (int i = 0; i <= destructors + 1; ++i) {
        cells[i] = &cells[i];
    }
    warm_thread_heap();
    pthread_setspecific(begin_key, &begin_key);
    // The other mechanisms make their first registration (a stamp) before
    // the timed loop; so does this one, to leave the thread's first node
    // out of the loop for all alike.
    register_wvls_destructor(&cells[destructors + 1], sink_destructor);
    const int64_t start = now_ns();
    for (int i = 0; i < destructors; ++i) {
        register_wvls_destructor(&cells[i], sink_destructor);
    }
    stamps.registered_ns = now_ns() - start;
    // Newest, so it runs last.
    register_wvls_destructor(&cells[destructors], end_destructor);
    return nullptr;
}

void* posix_key_body(void* arg) {
    const int destructors = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    for (int i = 0; i < destructors; ++i) {
        cells[i] = &cells[i];
    }
    warm_thread_heap();
    pthread_setspecific(begin_key, &begin_key);
    const int64_t start = now_ns();
    for (int i = 0; i < destructors; ++i) {
        pthread_setspecific(cell_keys[i], cells[i]);
    }
    stamps.registered_ns = now_ns() - start;
    pthread_setspecific(end_key, &end_key);
    return nullptr;
}

template <std::size_t... I>
void touch_tl_cells(std::index_sequence<I...> /*indices*/) {
    (touch_tl_cell<I>(), ...);
}

// glibc runs thread_local destructors newest first: the end stamp is
// registered first and the begin stamp last.
template <std::size_t N>
void* thread_local_body(void* /*arg*/) {
    warm_thread_heap();
    touch_tl_end();
    const int64_t start = now_ns();
    touch_tl_cells(std::make_index_sequence<N>{});
    stamps.registered_ns = now_ns() - start;
    touch_tl_begin();
    return nullptr;
}

void* empty_body(void* /*arg*/) {
    warm_thread_heap();
    return nullptr;
}

thread_body thread_local_body_for(int destructors) {
    switch (destructors) {
        case 0: return thread_local_body<0>;
        case 1: return thread_local_body<1>;
        case 16: return thread_local_body<16>;
        case 256: return thread_local_body<256>;
        case 1000: return thread_local_body<1000>;
        default: std::abort();
    }
}

int64_t median(std::vector<int64_t>& values) {
    if (values.empty()) {
        return 0;
    }
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

void exit_run(benchmark::State& state, exit_case c) {
    // Medians within the repetition: a thread preempted between its stamps
    // would otherwise move a mean by microseconds.
    std::vector<int64_t> registered;
    std::vector<int64_t> run;
    registered.reserve(static_cast<std::size_t>(state.max_iterations));
    run.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        stamps = {};
        pthread_t thread;
        const int64_t start = now_ns();
        if (pthread_create(&thread, nullptr, c.body,
                           reinterpret_cast<void*>(static_cast<intptr_t>(c.destructors))) != 0) {
            state.SkipWithError("pthread_create failed");
            return;
        }
        pthread_join(thread, nullptr);
        const int64_t lifetime = now_ns() - start;
        registered.push_back(stamps.registered_ns);
        run.push_back(stamps.run_end - stamps.run_begin);
        state.SetIterationTime(1e-9 * static_cast<double>(lifetime));
    }
    state.counters["destructors"] = c.destructors;
    state.counters["register_ns"] = static_cast<double>(median(registered));
    state.counters["run_ns"] = static_cast<double>(median(run));
}

void unregister_walk(benchmark::State& state) {
    const int64_t length = state.range(0);
    // One shared cell for the rest of the list, so one pass clears it.
    void* filler = nullptr;
    void* probe = nullptr;
    for (int64_t i = 1; i < length; ++i) {
        register_wvls_destructor(&filler, sink_destructor);
    }
    for (auto _ : state) {
        register_wvls_destructor(&probe, sink_destructor);
        benchmark::DoNotOptimize(unregister_wvls_destructor(&probe));
    }
    unregister_wvls_destructor(&filler);
    state.counters["list_length"] = static_cast<double>(length);
}

void create_keys() {
    if (pthread_key_create(&begin_key, begin_destructor) != 0) {
        std::fputs("cannot create the begin key\n", stderr);
        std::exit(1);
    }
    bench_weave_init();
    for (pthread_key_t& key : cell_keys) {
        if (pthread_key_create(&key, sink_destructor) != 0) {
            std::fputs("cannot create a cell key\n", stderr);
            std::exit(1);
        }
    }
    if (pthread_key_create(&end_key, end_destructor) != 0) {
        std::fputs("cannot create the end key\n", stderr);
        std::exit(1);
    }
    if (!(begin_key < bench_weave_key() && bench_weave_key() < cell_keys[0] &&
          cell_keys[kMaxDestructors - 1] < end_key)) {
        std::fputs("keys are not in creation order; the run stamps would be wrong\n", stderr);
        std::exit(1);
    }
}

void register_benchmarks() {
    auto add = [](exit_case c) {
        const std::string name =
            std::string("exit_run/") + c.mechanism + "/" + std::to_string(c.destructors);
        benchmark::RegisterBenchmark(name.c_str(), exit_run, c)
            ->Iterations(kIterations)
            ->Repetitions(kRepetitions)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    };
    add({"none", 0, empty_body});
    for (int destructors : kDestructorCounts) {
        add({"registry", destructors, registry_body});
        add({"thread_local", destructors, thread_local_body_for(destructors)});
        add({"posix_key", destructors, posix_key_body});
    }
    benchmark::RegisterBenchmark("unregister", unregister_walk)
        ->RangeMultiplier(4)
        ->Range(1, 16384)
        ->Repetitions(10)
        ->MinTime(0.05);
}

}  // namespace

int main(int argc, char** argv) {
    create_keys();
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
