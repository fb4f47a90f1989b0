// mivra::per_thread under Relacy: the header's own code, instantiated through
// its seam with Relacy's atomics, mutex and thread-local (model_sync), over
// many schedules and the values each memory order lets a load see. Relacy's
// threads are fibers of one OS thread, so a thread's exit is the registry's
// run of that thread's registrations, called at the end of its body.
#include "mivra_weave.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <source_location>
#include <streambuf>
#include <string>

#include <relacy/relacy.hpp>

// Relacy's macros would rewrite this file's and GoogleTest's code; its
// replacements of operator new and delete still see every allocation made
// during a simulation, the header's included.
#undef new
#undef delete
#undef malloc
#undef calloc
#undef realloc
#undef free
#undef memory_order_relaxed
#undef memory_order_consume
#undef memory_order_acquire
#undef memory_order_release
#undef memory_order_acq_rel
#undef memory_order_seq_cst

namespace {

using mivra::detail::site;

// Relacy's histories name the header's lines, not this file's.
rl::debug_info at(const std::source_location& where) {
    return rl::debug_info(where.function_name(), where.file_name(), where.line());
}

rl::memory_order model_order(std::memory_order order) {
    switch (order) {
        case std::memory_order_relaxed: return rl::mo_relaxed;
        case std::memory_order_consume: return rl::mo_consume;
        case std::memory_order_acquire: return rl::mo_acquire;
        case std::memory_order_release: return rl::mo_release;
        case std::memory_order_acq_rel: return rl::mo_acq_rel;
        default: return rl::mo_seq_cst;
    }
}

template <typename U>
class model_atomic {
public:
    using here = std::source_location;
    model_atomic() : atom_(U()) {}
    explicit model_atomic(U initial) : atom_(initial) {}
    U load(std::memory_order order, here where = here::current()) const {
        return atom_(at(where)).load(model_order(order));
    }
    void store(U value, std::memory_order order, here where = here::current()) {
        atom_(at(where)).store(value, model_order(order));
    }
    U exchange(U value, std::memory_order order, here where = here::current()) {
        return atom_(at(where)).exchange(value, model_order(order));
    }
    U fetch_add(U value, std::memory_order order, here where = here::current()) {
        return atom_(at(where)).fetch_add(value, model_order(order));
    }
    U fetch_sub(U value, std::memory_order order, here where = here::current()) {
        return atom_(at(where)).fetch_sub(value, model_order(order));
    }

private:
    mutable rl::atomic<U> atom_;
};

// One line's order weakened for a whole simulation; none outside the cases
// that prove the model tests can fail.
struct weakening {
    site line;
    std::memory_order written;  // what the header must write there
    std::memory_order weakened;
};

std::optional<weakening> weakened;
bool written_elsewise = false;  // the header's order is not the case's

struct model;
model* now = nullptr;  // this iteration's

struct model_sync;
using table = mivra::detail::basic_table<model_sync>;

table* empty_table();

// The thread's table pointer, as the header uses a plain thread_local one:
// each thread's starts at the empty table.
class model_current {
public:
    operator table*() {
        table* t = var_.get($);
        return t != nullptr ? t : empty_table();
    }
    model_current& operator=(table* t) {
        var_.set(t, $);
        return *this;
    }

private:
    rl::thread_local_var<table*> var_;
};

struct model_sync {
    template <typename U>
    using atomic = model_atomic<U>;
    using mutex = rl::mutex;
    static void lock(mutex& m, std::source_location where = std::source_location::current()) {
        m.lock(at(where));
    }
    static void unlock(mutex& m, std::source_location where = std::source_location::current()) {
        m.unlock(at(where));
    }
    static std::memory_order order(site line, std::memory_order written) {
        if (!weakened || weakened->line != line) {
            return written;
        }
        written_elsewise = written_elsewise || written != weakened->written;
        return weakened->weakened;
    }
    static mivra::detail::basic_shared<model_sync>& state();
    static model_current& current();
    static table* no_table() { return empty_table(); }
    static bool fork_handled() { return true; }
};

// The registry, for fibers: each thread's registrations in order, run
// oldest first by its exit, in passes while its destructors register more.
constexpr int max_threads = 3;
constexpr int max_registrations = 8;

struct registration {
    void** cell;
    wvls_destructor_t destructor;
};

struct thread_registrations {
    registration list[max_registrations];
    int count = 0;
};

// Everything one iteration shares: the header's state, the registry, and
// the count of values made and deleted.
struct model {
    mivra::detail::basic_shared<model_sync> shared{};
    table empty{};
    model_current current;
    thread_registrations registrations[max_threads];
    int made = 0;
    int deleted = 0;

    explicit model(std::size_t first_id) {
        shared.next_id = first_id;
        now = this;
    }
    ~model() {
        std::free(shared.free_ids);
        now = nullptr;
    }
    model(const model&) = delete;
    model& operator=(const model&) = delete;
};

mivra::detail::basic_shared<model_sync>& model_sync::state() {
    return now->shared;
}

model_current& model_sync::current() {
    return now->current;
}

table* empty_table() {
    return &now->empty;
}

thread_registrations& mine() {
    return now->registrations[rl::thread_index()];
}

void register_cell(void** cell, wvls_destructor_t destructor) {
    thread_registrations& r = mine();
    RL_ASSERT(r.count < max_registrations);
    r.list[r.count++] = {cell, destructor};
}

int unregister_cell(void** cell) {
    thread_registrations& r = mine();
    int kept = 0;
    for (int i = 0; i < r.count; ++i) {
        if (r.list[i].cell != cell) {
            r.list[kept++] = r.list[i];
        }
    }
    bool found = kept != r.count;
    r.count = kept;
    return found ? 1 : 0;
}

void exit_thread() {
    thread_registrations& r = mine();
    while (r.count > 0) {
        thread_registrations run = r;
        r.count = 0;
        for (int i = 0; i < run.count; ++i) {
            run.list[i].destructor(*run.list[i].cell);
        }
    }
}

// A thread's value: plain data that Relacy checks for races, written when
// it is made (its thread's index + 1) and when it is deleted (0).
struct value {
    rl::var<int> owner;
    value() {
        owner($) = static_cast<int>(rl::thread_index()) + 1;
        now->made += 1;
    }
    ~value() {
        owner($) = 0;
        now->deleted += 1;
    }
    value(const value&) = delete;
    value& operator=(const value&) = delete;
};

using object = mivra::per_thread<value, model_sync>;

// Every model: an object made before the threads start, deleted after they
// end unless a thread deleted it; no value left behind.
template <typename Derived, int Threads>
struct model_test : rl::test_suite<Derived, Threads> {
    static constexpr std::size_t first_id = 0;
    model state{Derived::first_id};
    std::optional<object> values;

    void before() { values.emplace(); }
    void after() {
        values.reset();
        RL_ASSERT(state.made == state.deleted);
    }
    // for_each() from this thread, which holds a value: it must see its own
    // value once, and the others' each at most once and never deleted.
    void walk() {
        int seen[max_threads + 1] = {};
        values->for_each([&](value& v) {
            int owner = v.owner($);
            RL_ASSERT(owner != 0);
            seen[owner] += 1;
        });
        for (int owner = 1; owner <= max_threads; ++owner) {
            RL_ASSERT(seen[owner] <= 1);
        }
        RL_ASSERT(seen[rl::thread_index() + 1] == 1);
    }
};

// Every thread makes its value, and thread 1 then walks them all while the
// others make theirs and exit. FirstId beyond a table's first slots makes
// each get() grow its table, under the walk.
template <int Threads, std::size_t FirstId>
struct walked : model_test<walked<Threads, FirstId>, Threads> {
    static constexpr std::size_t first_id = FirstId;
    void thread(unsigned index) {
        this->values->get();
        if (index == 1) {
            this->walk();
        }
        exit_thread();
    }
};

// Two threads' exits against for_each() on a third: their tables leave the
// list from either side of the walker's while it walks.
using exit_against_walk = walked<3, 0>;
// get() making a value, and growing its table, while for_each() walks: the
// walk sees it whole or not at all.
using make_against_walk = walked<2, mivra::detail::first_slots>;

// The other thread's use of the object ends before the owner acts, as the
// caller guarantees; its exit does not.
enum class owner_act { clear, destroy };

template <owner_act Act, bool Reset>
struct ending_against_owner : model_test<ending_against_owner<Act, Reset>, 2> {
    rl::atomic<int> used{0};

    void thread(unsigned index) {
        if (index == 0) {
            this->values->get();
            used($).store(1, rl::mo_release);
            if constexpr (Reset) {
                this->values->reset();
            }
        } else if (used($).load(rl::mo_acquire) == 1) {
            if constexpr (Act == owner_act::clear) {
                this->values->clear();
            } else {
                this->values.reset();
            }
        }
        exit_thread();
    }
};

using exit_against_clear = ending_against_owner<owner_act::clear, false>;
using exit_against_destruction = ending_against_owner<owner_act::destroy, false>;
using reset_against_clear = ending_against_owner<owner_act::clear, true>;

// Schedules a model explores; under a second each. A weakened order fails
// within the first few hundred.
constexpr int iterations = 200000;

struct outcome {
    bool expected;  // as the suite expects: success
    rl::test_result_e result;
    std::string report;
};

// Relacy writes its report from inside a simulation, where its operator
// new and delete take only its own memory: into fixed memory, then, not a
// growing string. What does not fit is dropped.
class fixed_report : public std::streambuf {
public:
    fixed_report() { rewind(); }
    void rewind() { setp(text_, text_ + sizeof text_); }
    std::string text() const { return std::string(pbase(), pptr()); }

private:
    int overflow(int c) override { return c; }
    char text_[1 << 16];
};

template <typename Suite>
outcome simulate(int iterations_to_run) {
    mivra::detail::registry = {register_cell, unregister_cell};
    static fixed_report buffer;
    buffer.rewind();
    std::ostream report(&buffer);
    rl::test_params params;
    params.iteration_count = iterations_to_run;
    params.output_stream = &report;
    params.progress_stream = &report;
    bool expected = rl::simulate<Suite>(params);
    return {expected, params.test_result, buffer.text()};
}

struct protocol {
    const char* name;
    outcome (*run)(int iterations);
};

const protocol protocols[] = {
    {"exit_against_for_each", simulate<exit_against_walk>},
    {"get_making_against_for_each", simulate<make_against_walk>},
    {"exit_against_clear", simulate<exit_against_clear>},
    {"exit_against_destruction", simulate<exit_against_destruction>},
    {"reset_against_clear", simulate<reset_against_clear>},
};

struct PerThreadModel : testing::TestWithParam<protocol> {};

TEST_P(PerThreadModel, HoldsInEverySchedule) {
    outcome o = GetParam().run(iterations);
    EXPECT_TRUE(o.expected) << rl::test_result_str(o.result) << "\n" << o.report;
}

INSTANTIATE_TEST_SUITE_P(PerThread, PerThreadModel, testing::ValuesIn(protocols),
                         [](const auto& info) { return std::string(info.param.name); });

// Each order the protocol rests on, weakened alone to the strongest order
// below it: the model must then fail within the same iterations.
struct weakened_case {
    const char* name;
    weakening line;
    outcome (*run)(int iterations);
};

constexpr auto seq_cst = std::memory_order_seq_cst;
constexpr auto acq_rel = std::memory_order_acq_rel;
constexpr auto acquire = std::memory_order_acquire;
constexpr auto release = std::memory_order_release;
constexpr auto relaxed = std::memory_order_relaxed;

const weakened_case weakened_cases[] = {
    {"take_exchange_acq_rel", {site::take_exchange, seq_cst, acq_rel}, simulate<exit_against_walk>},
    {"take_walkers_acquire", {site::take_walkers, seq_cst, acquire}, simulate<exit_against_walk>},
    {"walk_enter_acq_rel", {site::walk_enter, seq_cst, acq_rel}, simulate<exit_against_walk>},
    {"walk_load_acquire", {site::walk_load, seq_cst, acquire}, simulate<exit_against_walk>},
    {"walk_leave_relaxed", {site::walk_leave, release, relaxed}, simulate<exit_against_walk>},
    {"publish_relaxed", {site::publish, release, relaxed}, simulate<make_against_walk>},
};

struct PerThreadModelWeakened : testing::TestWithParam<weakened_case> {
    void SetUp() override {
        weakened = GetParam().line;
        written_elsewise = false;
    }
    void TearDown() override { weakened.reset(); }
};

TEST_P(PerThreadModelWeakened, Fails) {
    outcome o = GetParam().run(iterations);
    EXPECT_FALSE(written_elsewise) << "the header no longer writes this order there";
    EXPECT_FALSE(o.expected) << "passed " << iterations << " iterations with the order weakened";
}

INSTANTIATE_TEST_SUITE_P(PerThread, PerThreadModelWeakened, testing::ValuesIn(weakened_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
