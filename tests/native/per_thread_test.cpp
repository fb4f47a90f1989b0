// mivra::per_thread over the real registry, with no interpreter: the road's
// struct is filled from the registry's own functions, compiled in here.
#include "../../native/_weave.cpp"

#include "mivra_weave.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <latch>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

TEST_F(PerThread, ValuesOutliveTheirPerThreadObject) {
    auto object = std::make_unique<mivra::per_thread<counted>>();
    std::atomic<bool> holding{false};
    std::atomic<bool> go{false};
    std::thread worker([&] {
        object->get();
        holding = true;
        while (!go) {
            std::this_thread::yield();
        }
    });
    while (!holding) {
        std::this_thread::yield();
    }
    object.reset();
    int deleted_before_exit = deleted;
    go = true;
    worker.join();
    EXPECT_EQ(deleted_before_exit, 0);
    EXPECT_EQ(deleted, 1);
}

TEST(PerThreadWithoutRegistry, GetAbortsWithOneLine) {
    mivra::detail::registry = {nullptr, nullptr};
    mivra::per_thread<int> object;
    EXPECT_EXIT(object.get(), testing::KilledBySignal(SIGABRT),
                "^mivra::per_thread used before mivra::import_registry\\(\\) succeeded\n$");
}

}  // namespace
