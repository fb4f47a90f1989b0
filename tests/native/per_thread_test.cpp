// mivra::per_thread over the real registry, with no interpreter: the road's
// struct is filled from the registry's own functions, compiled in here.
#include "../../native/_weave.cpp"

#include "mivra_weave.hpp"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <latch>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "abort_output.h"

namespace {

// Counts makings and deletions over all threads; tag tells values apart.
std::atomic<int> made{0};
std::atomic<int> deleted{0};

struct counted {
    int tag;
    explicit counted(int t = 0) : tag(t) { made += 1; }
    counted(const counted&) = delete;
    counted& operator=(const counted&) = delete;
    ~counted() { deleted += 1; }
};

template <typename Body>
void run_on_thread(Body body) {
    std::thread thread(body);
    thread.join();
}

struct PerThread : testing::Test {
    void SetUp() override {
        exec_weave_module(nullptr);
        mivra::detail::registry = {register_wvls_destructor, unregister_wvls_destructor};
        made = 0;
        deleted = 0;
    }
};

TEST_F(PerThread, EachObjectHasItsOwnValueOnEachThread) {
    // More objects than a table starts with, of two types, read back after
    // all were made: a grown table must keep every earlier slot.
    std::vector<std::unique_ptr<mivra::per_thread<counted>>> objects;
    for (int i = 0; i < 20; ++i) {
        objects.push_back(std::make_unique<mivra::per_thread<counted>>());
    }
    mivra::per_thread<std::string> text;
    constexpr int threads = 4;
    std::vector<std::set<const void*>> seen(threads);
    std::vector<int> kept(threads, 1);  // not vector<bool>: its bits share words
    // All alive at once, so no value's memory can be reused by another's.
    std::latch all_made(threads);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                objects[i]->get().tag = t * 100 + i;
                seen[t].insert(&objects[i]->get());
            }
            text.get() = std::to_string(t);
            seen[t].insert(&text.get());
            for (int i = 0; i < 20; ++i) {
                kept[t] = kept[t] && objects[i]->get().tag == t * 100 + i ? 1 : 0;
            }
            kept[t] = kept[t] && text.get() == std::to_string(t) ? 1 : 0;
            all_made.arrive_and_wait();
        });
    }
    for (std::thread& thread : running) {
        thread.join();
    }
    std::set<const void*> all;
    for (int t = 0; t < threads; ++t) {
        EXPECT_TRUE(kept[t]) << "thread " << t;
        EXPECT_EQ(seen[t].size(), 21u) << "thread " << t;
        all.insert(seen[t].begin(), seen[t].end());
    }
    EXPECT_EQ(all.size(), 21u * threads);
    EXPECT_EQ(made, 20 * threads);
    EXPECT_EQ(deleted, 20 * threads);
}

TEST_F(PerThread, FactoryMakesEachThreadsValueOnThatThread) {
    std::atomic<int> calls{0};
    mivra::per_thread<counted> object([&] {
        calls += 1;
        return counted(7);
    });
    std::vector<int> tags;
    for (int t = 0; t < 3; ++t) {
        run_on_thread([&] {
            tags.push_back(object.get().tag);
            tags.push_back(object.get().tag);
        });
    }
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(tags, std::vector<int>(6, 7));
    EXPECT_EQ(deleted, 3);
}

// Only a factory can make one: per_thread must never name T().
struct sized : counted {
    explicit sized(int words) : counted(words) {}
};
static_assert(!std::is_default_constructible_v<sized>);

TEST_F(PerThread, FactoryServesATypeWithoutADefaultConstructor) {
    mivra::per_thread<sized> object([] { return sized(64); });
    int first = 0;
    int after_reset = 0;
    run_on_thread([&] {
        first = object.get().tag;
        object.reset();
        after_reset = object.get().tag;
    });
    EXPECT_EQ(first, 64);
    EXPECT_EQ(after_reset, 64);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(deleted, 2);  // reset's, then the thread's exit's
}

TEST_F(PerThread, EmptyFactoryMakesTOnlyWhereTHasIt) {
    mivra::per_thread<counted> plain{std::function<counted()>{}};
    mivra::per_thread<sized> none{std::function<sized()>{}};
    int tag = -1;
    bool threw = false;
    run_on_thread([&] {
        tag = plain.get().tag;
        try {
            none.get();
        } catch (const std::bad_function_call&) {
            threw = true;
        }
    });
    EXPECT_EQ(tag, 0);
    EXPECT_TRUE(threw);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(deleted, 1);
}

TEST_F(PerThread, ThrowingFactoryLeavesNothingBehind) {
    mivra::per_thread<counted> failing([]() -> counted { throw std::runtime_error("no"); });
    mivra::per_thread<counted> working;
    bool threw = false;
    int after = 0;
    run_on_thread([&] {
        try {
            failing.get();
        } catch (const std::runtime_error&) {
            threw = true;
        }
        after = working.get().tag;
    });
    EXPECT_TRUE(threw);
    EXPECT_EQ(after, 0);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(deleted, 1);
}

TEST_F(PerThread, ResetDeletesNowAndOnlyOnce) {
    mivra::per_thread<counted> object;
    int deleted_by_reset = -1;
    int tag_after_reset = -1;
    run_on_thread([&] {
        object.reset();  // nothing to delete yet
        object.get().tag = 5;
        object.reset();
        deleted_by_reset = deleted;
        object.reset();
        tag_after_reset = object.get().tag;
    });
    EXPECT_EQ(deleted_by_reset, 1);
    EXPECT_EQ(tag_after_reset, 0);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(deleted, 2);
}

TEST_F(PerThread, EveryValueIsDeletedExactlyOnceAtItsThreadsExit) {
    mivra::per_thread<counted> a;
    mivra::per_thread<counted> b;
    constexpr int threads = 32;
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            a.get();
            if (t % 2 == 0) {
                b.get();
            }
            if (t % 4 == 0) {
                a.reset();
            }
        });
    }
    for (std::thread& thread : running) {
        thread.join();
    }
    EXPECT_EQ(made, threads + threads / 2);
    EXPECT_EQ(deleted, threads + threads / 2);
}

// What a T's destructor may do at thread exit.
mivra::per_thread<counted>* other = nullptr;
std::vector<int> seen_at_exit;

struct touches_other {
    enum { get_other, reset_other } action;
    ~touches_other() {
        if (action == get_other) {
            seen_at_exit.push_back(other->get().tag);
        } else {
            other->reset();
        }
    }
};

struct exit_case {
    const char* name;
    decltype(touches_other::action) action;
    bool other_first;  // the other value is made first, so deleted first
};

const exit_case exit_cases[] = {
    {"get_pending_value", touches_other::get_other, false},
    {"get_after_its_deletion", touches_other::get_other, true},
    {"reset_pending_value", touches_other::reset_other, false},
    {"reset_after_its_deletion", touches_other::reset_other, true},
};

struct PerThreadAtExit : PerThread, testing::WithParamInterface<exit_case> {};

TEST_P(PerThreadAtExit, DestructorMayUseAnotherPerThread) {
    mivra::per_thread<counted> target([] { return counted(3); });
    mivra::per_thread<touches_other> toucher([] { return touches_other{GetParam().action}; });
    other = &target;
    seen_at_exit.clear();
    run_on_thread([&] {
        if (GetParam().other_first) {
            target.get();
        }
        toucher.get();
        target.get();
    });
    // Every value made, including one remade during the run, is deleted once.
    EXPECT_EQ(made, deleted);
    EXPECT_EQ(made, GetParam().action == touches_other::get_other && GetParam().other_first ? 2 : 1);
    if (GetParam().action == touches_other::get_other) {
        EXPECT_EQ(seen_at_exit, std::vector<int>{3});
    }
}

INSTANTIATE_TEST_SUITE_P(PerThread, PerThreadAtExit, testing::ValuesIn(exit_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Threads that each make their values, then stay parked until release()
// or the object goes out of scope; each may do more on the way out.
class parked_threads {
public:
    template <typename Body>
    parked_threads(int count, Body body) : holding_(count) {
        for (int t = 0; t < count; ++t) {
            threads_.emplace_back([this, body, t] {
                body(t);
                holding_.count_down();
                go_.wait();
                after_(t);
            });
        }
        holding_.wait();
    }
    template <typename After>
    void release(After after) {
        after_ = after;
        go_.count_down();
        for (std::thread& thread : threads_) {
            thread.join();
        }
        threads_.clear();
    }
    void release() {
        release([](int) {});
    }
    ~parked_threads() {
        if (!threads_.empty()) {
            release();
        }
    }

private:
    std::latch holding_;
    std::latch go_{1};
    std::function<void(int)> after_;
    std::vector<std::thread> threads_;
};

// Deletions made on the thread that started the test.
std::thread::id test_thread;
std::atomic<int> deleted_on_test_thread{0};

struct traced : counted {
    using counted::counted;
    ~traced() {
        if (std::this_thread::get_id() == test_thread) {
            deleted_on_test_thread += 1;
        }
    }
};

struct PerThreadOwner : PerThread {
    void SetUp() override {
        PerThread::SetUp();
        test_thread = std::this_thread::get_id();
        deleted_on_test_thread = 0;
    }
};

struct owner_case {
    const char* name;
    bool destroy;  // else clear()
};

const owner_case owner_cases[] = {{"destroyed", true}, {"cleared", false}};

struct PerThreadOwnerEnds : PerThreadOwner, testing::WithParamInterface<owner_case> {};

TEST_P(PerThreadOwnerEnds, DeletesEveryThreadsValueAtOnceAndNothingAtExit) {
    constexpr int threads = 32;
    auto object = std::make_unique<mivra::per_thread<traced>>();
    std::vector<int> fresh(threads, -1);
    parked_threads parked(threads, [&](int t) { object->get().tag = t + 1; });
    if (GetParam().destroy) {
        object.reset();
        // Its id comes back: a new object must not see the old values.
        object = std::make_unique<mivra::per_thread<traced>>();
    } else {
        object->clear();
    }
    EXPECT_EQ(deleted, threads);
    EXPECT_EQ(deleted_on_test_thread, threads);
    parked.release([&](int t) { fresh[t] = object->get().tag; });
    EXPECT_EQ(fresh, std::vector<int>(threads, 0));
    // The fresh values went at exit; the first ones only once.
    EXPECT_EQ(made, 2 * threads);
    EXPECT_EQ(deleted, 2 * threads);
    EXPECT_EQ(deleted_on_test_thread, threads);
}

INSTANTIATE_TEST_SUITE_P(PerThreadOwner, PerThreadOwnerEnds, testing::ValuesIn(owner_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PerThreadOwner, DeletesOnlyItsOwnValues) {
    constexpr int threads = 8;
    auto doomed = std::make_unique<mivra::per_thread<counted>>();
    mivra::per_thread<std::string> text;
    mivra::per_thread<std::vector<int>> numbers;
    std::vector<int> kept(threads, 0);  // not vector<bool>: its bits share words
    {
        parked_threads parked(threads, [&](int t) {
            text.get() = std::to_string(t);
            doomed->get().tag = t;
            numbers.get().assign(100, t);
        });
        doomed.reset();
        EXPECT_EQ(deleted, threads);
        parked.release([&](int t) {
            kept[t] = text.get() == std::to_string(t) &&
                      numbers.get() == std::vector<int>(100, t) ? 1 : 0;
        });
    }
    EXPECT_EQ(kept, std::vector<int>(threads, 1));
    EXPECT_EQ(made, threads);
}

TEST_F(PerThreadOwner, SurvivesThreadsEndingWhileItIsDestroyed) {
    // Each round, 64 threads end while their values' owner is destroyed,
    // and while a long-lived one is cleared (even rounds) or walked by
    // for_each (odd rounds): each value must go exactly once, whichever side
    // takes it, and never while the walk reads it.
    constexpr int rounds = 100;
    constexpr int threads = 64;
    mivra::per_thread<counted> kept;
    for (int round = 0; round < rounds; ++round) {
        auto owner = std::make_unique<mivra::per_thread<counted>>();
        std::latch holding(threads);
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t) {
            running.emplace_back([&] {
                owner->get();
                kept.get().tag = 1;
                holding.count_down();
            });
        }
        holding.wait();
        owner.reset();
        if (round % 2 == 0) {
            kept.clear();
        } else {
            int tags = 0;
            kept.for_each([&](counted& value) { tags += value.tag; });
            ASSERT_LE(tags, threads);
        }
        for (std::thread& thread : running) {
            thread.join();
        }
        ASSERT_EQ(made, deleted) << "round " << round;
    }
    EXPECT_EQ(made, 2 * rounds * threads);
}

TEST_F(PerThreadOwner, ReusedIdsKeepALongLivedThreadBounded) {
    constexpr int cycles = 1000000;
    std::size_t ids_before = mivra::detail::shared.next_id;
    std::size_t slots = 0;
    std::size_t entries = 0;
    run_on_thread([&] {
        mivra::per_thread<counted> held_throughout;
        held_throughout.get();
        for (int i = 0; i < cycles; ++i) {
            mivra::per_thread<counted> object;
            object.get().tag = i;
        }
        slots = mivra::detail::current->size;
        entries = mivra::detail::current->entries;
    });
    // Only ids alive at once count, not the cycles.
    EXPECT_LE(slots, std::max<std::size_t>(8, 2 * mivra::detail::shared.next_id));
    EXPECT_LE(entries, 2u);  // held_throughout's and the last object's, left empty
    EXPECT_LE(mivra::detail::shared.next_id - ids_before, 2u);
    EXPECT_EQ(made, cycles + 1);
    EXPECT_EQ(deleted, cycles + 1);
}

TEST_F(PerThreadOwner, ForEachSeesEachLiveValueOnce) {
    // Odd threads reset theirs: no value left to see. The test thread's own
    // value counts like any other.
    constexpr int threads = 16;
    mivra::per_thread<counted> object([] { return counted(-1); });
    object.get().tag = 1000;
    parked_threads parked(threads, [&](int t) {
        object.get().tag = t;
        if (t % 2 == 1) {
            object.reset();
        }
    });
    std::multiset<int> seen;
    object.for_each([&](counted& value) { seen.insert(value.tag); });
    std::multiset<int> expected{1000};
    for (int t = 0; t < threads; t += 2) {
        expected.insert(t);
    }
    EXPECT_EQ(seen, expected);
    int sum = object.combine(0, [](int total, const counted& value) { return total + value.tag; });
    EXPECT_EQ(sum, 1000 + 56);  // 0 + 2 + ... + 14
    object.clear();
    int after_clear = 0;
    object.for_each([&](counted&) { after_clear += 1; });
    EXPECT_EQ(after_clear, 0);
}

TEST_F(PerThreadOwner, ForkedChildDoesNotInheritTheLock) {
    // A thread holds the lock in for_each when the test thread forks: the
    // child, which lacks that thread, must still be able to make a value.
    mivra::per_thread<counted> object;
    object.get();
    std::atomic<bool> inside{false};
    std::thread holder([&] {
        object.for_each([&](counted&) {
            inside = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        });
    });
    while (!inside) {
        std::this_thread::yield();
    }
    // Success is a byte on the pipe: the child leaves with no exit checks,
    // which would judge its copy of the holder thread.
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    pid_t child = fork();
    if (child == 0) {
        alarm(10);  // a child stuck on the lock dies instead of hanging
        {
            mivra::per_thread<counted> fresh;
            fresh.get();
            fresh.clear();
        }
        char made_one = 'y';
        ssize_t written = write(pipe_ends[1], &made_one, 1);
        (void)written;
        syscall(SYS_exit_group, 0);  // past the sanitizers' exit checks
    }
    close(pipe_ends[1]);
    holder.join();
    ASSERT_GT(child, 0);
    char answer = 'n';
    ssize_t got = read(pipe_ends[0], &answer, 1);
    close(pipe_ends[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(answer, 'y');
}

TEST(PerThreadWithoutRegistry, GetAbortsWithOneLine) {
    mivra::detail::registry = {nullptr, nullptr};
    mivra::per_thread<int> object;
    EXPECT_EXIT(object.get(), testing::KilledBySignal(SIGABRT),
                exactly_aborted_with(
                    "mivra::per_thread used before mivra::import_registry() succeeded: call it "
                    "in this module's exec slot, since each module keeps its own copy\n"));
}

// The invariants that the header asserts, broken on purpose: each must stop
// the test build at once, which shows its asserts are live there.
struct broken_invariant {
    const char* name;
    void (*breach)();
    const char* assertion;
};

const broken_invariant broken_invariants[] = {
    {"table_released_off_its_thread",
     [] {
         mivra::detail::table* mine = mivra::detail::this_table();
         mivra::detail::current = nullptr;  // as if on another thread
         mivra::detail::release_table(mine);
     },
     "t == mine"},
    {"spare_entry_retired",
     [] {
         mivra::detail::current = nullptr;  // a fresh table, with no entry of earlier tests
         mivra::detail::table* mine = mivra::detail::this_table();
         mivra::detail::retire_entry(mine, mine->spare);
     },
     "t->entries > 0"},
    {"exit_call_on_another_table",
     [] {
         mivra::detail::entry* e = mivra::detail::new_entry(mivra::detail::this_table(), 0);
         mivra::detail::current = nullptr;  // as if on another thread
         mivra::detail::this_table();
         mivra::detail::exit_entry(e->cell);
     },
     "e->owner == mine"},
};

struct PerThreadInvariant : testing::TestWithParam<broken_invariant> {};

TEST_P(PerThreadInvariant, StopsTheTestBuild) {
    EXPECT_DEATH(GetParam().breach(),
                 std::string("Assertion `") + GetParam().assertion + "' failed");
}

INSTANTIATE_TEST_SUITE_P(PerThread, PerThreadInvariant, testing::ValuesIn(broken_invariants),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
