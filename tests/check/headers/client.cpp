// Every public name of mivra_weave.hpp, as a client would use it. Compiled,
// never run, at each standard, compiler and C++ library of the header matrix
// (tests/check/headers.sh).
#include "mivra_weave.hpp"

#include <atomic>
#include <functional>

namespace {

struct Counter {
    std::atomic<long> hits{0};
};

// Only a factory can make it: per_thread must not ask for T().
struct Sized {
    explicit Sized(int words) : size(words) {}
    int size;
};

}  // namespace

__attribute__((visibility("default"))) long client_entry();

long client_entry() {
    if (!mivra::import_registry()) {
        return -1;
    }
    auto& counters = *new mivra::per_thread<Counter>;
    auto& sized = *new mivra::per_thread<Sized>{[] { return Sized(64); }};
    mivra::per_thread<int> plain{std::function<int()>{}};
    counters.get().hits.fetch_add(1, std::memory_order_relaxed);
    plain.get() += sized.get().size;
    sized.reset();
    counters.for_each([](Counter& c) { c.hits.store(0, std::memory_order_relaxed); });
    long total = counters.combine(0L, [](long sum, Counter& c) {
        return sum + c.hits.load(std::memory_order_relaxed);
    });
    counters.clear();
    return total + plain.get();
}
