// mivra::per_thread<T> (mivra_weave.hpp) over the registry built into
// mivra_bench_weave: what one object costs across many threads. get() and
// first use are timed in a loaded module instead (bench_per_thread.cpp).
//
//  - owners/<threads>: clear() of one object whose values 1,000 parked
//    threads hold, and for_each() over them;
//  - cycles: 1,000,000 per_thread objects made, used and destroyed on one
//    thread, and the heap that thread holds afterwards (mallinfo2).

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

template <typename PerThread>
__attribute__((noipa)) counter& get_from(PerThread& object) {
    return object.get();
}

void fill_registries() {
    bench_weave_init();
    const wvls_registry_t road = {register_wvls_destructor, unregister_wvls_destructor};
    mivra::detail::registry = road;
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
    benchmark::RegisterBenchmark("owners/clear", clear_owner)
        ->Arg(kParkedThreads)
        ->Iterations(kOwnersPerRepetition)
        ->Repetitions(kRepetitions);
    benchmark::RegisterBenchmark("owners/for_each", for_each_owner)
        ->Arg(kParkedThreads)
        ->Repetitions(kRepetitions);
    benchmark::RegisterBenchmark("cycles", owner_cycles)->Iterations(1)->Repetitions(3);
}

}  // namespace

int main(int argc, char** argv) {
    fill_registries();
    register_cases();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
