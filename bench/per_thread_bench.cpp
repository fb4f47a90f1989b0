// mivra::per_thread<T> (mivra_weave.hpp) against a plain thread_local in the
// same binary, over the registry built into mivra_bench_weave.
//
//  - get/<kind>: get() of an existing value, through a call that the
//    compiler may neither inline nor see into, alike for both kinds;
//  - first_use/per_thread/<values>: a thread started that makes values of that
//    many per_thread objects and ends, timed from create to join; values 0
//    is the thread alone, so the cost per value is (case N - case 0) / N;
//  - owners/<threads>: clear() of one object whose values 1,000 parked
//    threads hold, and for_each() over them;
//  - cycles: 1,000,000 per_thread objects made, used and destroyed on one
//    thread, and the heap that thread holds afterwards (mallinfo2).
//
// `--count get|first_use <kind> <values> <loops>` instead runs that many
// loops of one case with no timing, for callgrind to count: two counts of
// loops apart give the instructions of one loop.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mivra_weave.hpp"

extern "C" {
void bench_weave_init(void);
}

namespace {

constexpr int kRepetitions = 15;
constexpr int kParkedThreads = 1000;
constexpr int kOwnersPerRepetition = 20;
constexpr int kCycles = 1000000;

struct counter {
    std::int64_t n = 0;
};

thread_local counter plain_counter;

__attribute__((noipa)) counter& get_plain() {
    return plain_counter;
}

template <typename PerThread>
__attribute__((noipa)) counter& get_from(PerThread& object) {
    return object.get();
}

void fill_registries() {
    bench_weave_init();
    const wvls_registry_t road = {register_wvls_destructor, unregister_wvls_destructor};
    mivra::detail::registry = road;
}

void get_plain_thread_local(benchmark::State& state) {
    for (auto _ : state) {
        get_plain().n += 1;
    }
}

template <typename PerThread>
void get_existing(benchmark::State& state) {
    PerThread object;
    get_from(object);
    for (auto _ : state) {
        get_from(object).n += 1;
    }
}

template <typename PerThread>
void first_use_and_exit(benchmark::State& state) {
    const auto values = static_cast<std::size_t>(state.range(0));
    std::vector<std::unique_ptr<PerThread>> objects;
    for (std::size_t i = 0; i < values; ++i) {
        objects.push_back(std::make_unique<PerThread>());
    }
    for (auto _ : state) {
        std::thread thread([&] {
            for (auto& object : objects) {
                get_from(*object).n += 1;
            }
        });
        thread.join();
    }
}

// kParkedThreads threads, each holding a value of every object, parked
// until the case ends.
struct parked {
    std::vector<std::unique_ptr<mivra::per_thread<counter>>> objects;
    std::latch holding{kParkedThreads};
    std::latch go{1};
    std::vector<std::thread> threads;

    explicit parked(int owners) {
        for (int i = 0; i < owners; ++i) {
            objects.push_back(std::make_unique<mivra::per_thread<counter>>());
        }
        for (int t = 0; t < kParkedThreads; ++t) {
            threads.emplace_back([this] {
                for (auto& object : objects) {
                    object->get().n += 1;
                }
                holding.count_down();
                go.wait();
            });
        }
        holding.wait();
    }
    ~parked() {
        go.count_down();
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
};

void clear_owner(benchmark::State& state) {
    parked threads(kOwnersPerRepetition);
    std::size_t next = 0;
    for (auto _ : state) {
        threads.objects[next++]->clear();
    }
}

void for_each_owner(benchmark::State& state) {
    parked threads(1);
    for (auto _ : state) {
        std::int64_t sum = 0;
        threads.objects[0]->for_each([&](counter& value) { sum += value.n; });
        benchmark::DoNotOptimize(sum);
    }
}

void owner_cycles(benchmark::State& state) {
    for (auto _ : state) {
        std::thread thread([&] {
            mivra::per_thread<counter> first;
            get_from(first);
            const std::size_t before = mallinfo2().uordblks;
            for (int i = 0; i < kCycles; ++i) {
                mivra::per_thread<counter> object;
                get_from(object).n += i;
            }
            state.counters["heap_growth_bytes"] =
                static_cast<double>(mallinfo2().uordblks) - static_cast<double>(before);
            state.counters["table_slots"] = static_cast<double>(mivra::detail::current->size);
        });
        thread.join();
    }
}

void register_cases() {
    benchmark::RegisterBenchmark("get/thread_local", get_plain_thread_local)
        ->Repetitions(kRepetitions);
    benchmark::RegisterBenchmark("get/per_thread", get_existing<mivra::per_thread<counter>>)
        ->Repetitions(kRepetitions);
    for (int values : {0, 1, 16}) {
        benchmark::RegisterBenchmark("first_use/per_thread",
                                     first_use_and_exit<mivra::per_thread<counter>>)
            ->Arg(values)
            ->Iterations(2000)
            ->Repetitions(kRepetitions);
    }
    benchmark::RegisterBenchmark("owners/clear", clear_owner)
        ->Arg(kParkedThreads)
        ->Iterations(kOwnersPerRepetition)
        ->Repetitions(kRepetitions);
    benchmark::RegisterBenchmark("owners/for_each", for_each_owner)
        ->Arg(kParkedThreads)
        ->Repetitions(kRepetitions);
    benchmark::RegisterBenchmark("cycles", owner_cycles)->Iterations(1)->Repetitions(3);
}

// The same loop as the plain thread_local's, so that the two differ by
// get() alone.
template <typename PerThread>
void count_get(long loops) {
    PerThread object;
    get_from(object);
    for (long i = 0; i < loops; ++i) {
        get_from(object).n += 1;
    }
}

template <typename PerThread>
void count_first_use(std::size_t values, long loops) {
    std::vector<std::unique_ptr<PerThread>> objects;
    for (std::size_t i = 0; i < values; ++i) {
        objects.push_back(std::make_unique<PerThread>());
    }
    for (long loop = 0; loop < loops; ++loop) {
        std::thread([&] {
            for (auto& object : objects) {
                get_from(*object).n += 1;
            }
        }).join();
    }
}

int count(const std::string& loop, const std::string& kind, std::size_t values, long loops) {
    const bool first_use = loop == "first_use";
    if (kind == "thread_local" && !first_use) {
        for (long i = 0; i < loops; ++i) {
            get_plain().n += 1;
        }
    } else if (kind == "per_thread" && !first_use) {
        count_get<mivra::per_thread<counter>>(loops);
    } else if (kind == "per_thread") {
        count_first_use<mivra::per_thread<counter>>(values, loops);
    } else {
        std::fprintf(stderr, "usage: --count get|first_use thread_local|per_thread VALUES LOOPS\n");
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    fill_registries();
    if (argc == 6 && std::string(argv[1]) == "--count") {
        return count(argv[2], argv[3], std::stoul(argv[4]), std::stol(argv[5]));
    }
    register_cases();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
