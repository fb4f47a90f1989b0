// The registry's source is compiled into this test so that its internals
// (the key variable, the key's initialisation, the module's execution and
// the node record) can be reached. It comes first: Python.h leads its TU.
#include "../../native/_weave.cpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "abort_output.h"
#include "platform_faults.h"

namespace {

// Storage cells, the values they point at, and what destructors report.
// Statics, so the destructors reach them from an ending thread; read only
// after that thread has been joined.
void* cells[3];
// Only the addresses matter. SetUp points cells[i] at tokens[i]; tests write &tokens[4], [5] or
// [6] into a cell later, so a recorded address tells whether the cell was read before or after
// that write.
int tokens[8];
std::vector<void*> destructor_values;   // in call order
std::vector<int> unregister_results;    // of unregistrations made by destructors

// Lets the case tables name a cell by number; a negative index gives the null cell, which can be
// registered and unregistered like any other.
void** cell(int index) {
    return index < 0 ? nullptr : &cells[index];
}

void record(void* value) {
    destructor_values.push_back(value);
}

// The write shows when the next cell is read: its destructor records &tokens[5] if the read waits
// for its turn, &tokens[1] if all cells were read up front.
void record_then_overwrite_cell_1(void* value) {
    record(value);
    cells[1] = &tokens[5];
}

void record_then_overwrite_cell_0(void* value) {
    record(value);
    cells[0] = &tokens[4];
}

// Cell 2 gets the plain record, which registers nothing, so the chain stops after one further
// pass.
void record_then_register_cell_2(void* value) {
    record(value);
    register_wvls_destructor(&cells[2], record);
}

// The result is stored, not asserted, so that the test can check it after the join.
void record_then_unregister_cell_1(void* value) {
    record(value);
    unregister_results.push_back(unregister_wvls_destructor(&cells[1]));
}

// The calling thread's list, newest registration first.
std::vector<void**> registered_cells() {
    // Must be called on the thread whose list is wanted, since wvls_thread is per thread. It
    // copies the cell pointers, not the nodes, so the result stays usable after the nodes are
    // freed at exit.
    std::vector<void**> found;
    for (wvls_destructor_node* node = wvls_thread.head; node != nullptr; node = node->next) {
        found.push_back(node->wvls_variable_ptr);
    }
    return found;
}

// The join returns only after the thread's key destructors have run. That is what lets callers
// read destructor_values and the counters without a lock, and lets the body capture locals by
// reference.
template <typename Body>
void run_on_thread(Body body) {
    std::thread thread(body);
    thread.join();
}

struct Registry : testing::Test {
    void SetUp() override {
        exec_weave_module(nullptr);
        // A fatal assertion, so the test body is skipped: without a key, a fresh thread's first
        // registration would abort the whole process.
        ASSERT_NE(wvls_destructors_key, 0u);
        for (int i = 0; i < 3; ++i) {
            // Undoes what an earlier test or its destructors wrote into the cells.
            cells[i] = &tokens[i];
        }
        destructor_values.clear();
        unregister_results.clear();
        // Comes last, so that platform calls made by exec_weave_module above are not counted
        // against the test.
        reset_platform_calls();
    }
};

// ---- key primitives ----

struct guard_case {
    const char* name;
    int (*call)();
    int expected;
};

int dummy_value;

// The get case maps its pointer to an int, 0 for null, so that all four cases fit one signature.
const guard_case guard_cases[] = {
    {"create_null_key_pointer", [] { return wvls_key_create(nullptr, record); }, EINVAL},
    {"delete_key_0", [] { return wvls_key_delete(0); }, EINVAL},
    {"set_key_0", [] { return wvls_set_value(0, &dummy_value); }, EINVAL},
    {"get_key_0_is_null", [] { return wvls_get_value(0) == nullptr ? 0 : 1; }, 0},
};

struct KeyGuard : testing::TestWithParam<guard_case> {};

TEST_P(KeyGuard, RefusesWithoutPlatformCall) {
    reset_platform_calls();
    int result = GetParam().call();
    // Counts only go up after the reset, so one sum is enough: it is 0 only if none of the four
    // calls was made.
    int platform_call_count = platform_calls.key_create + platform_calls.key_delete +
                              platform_calls.setspecific + platform_calls.getspecific;
    EXPECT_EQ(result, GetParam().expected);
    EXPECT_EQ(platform_call_count, 0);
}

INSTANTIATE_TEST_SUITE_P(KeyPrimitives, KeyGuard, testing::ValuesIn(guard_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeyPrimitives, ValueRoundTripsPerThread) {
    wvls_key_t key = 0;
    ASSERT_EQ(wvls_key_create(&key, nullptr), 0);
    ASSERT_NE(key, 0u);
    ASSERT_EQ(wvls_set_value(key, &tokens[0]), 0);

    // Starts non-null, so the null expected below can only come from the read on the worker.
    void* worker_initial = &dummy_value;
    int worker_set = -1;
    void* worker_read = nullptr;
    run_on_thread([&] {
        worker_initial = wvls_get_value(key);
        worker_set = wvls_set_value(key, &tokens[1]);
        worker_read = wvls_get_value(key);
    });
    EXPECT_EQ(worker_initial, nullptr);
    EXPECT_EQ(worker_set, 0);
    EXPECT_EQ(worker_read, &tokens[1]);
    // The worker stored &tokens[1] under the same key; this thread's value must be untouched by
    // it.
    EXPECT_EQ(wvls_get_value(key), &tokens[0]);

    EXPECT_EQ(wvls_set_value(key, nullptr), 0);
    EXPECT_EQ(wvls_get_value(key), nullptr);
    EXPECT_EQ(wvls_key_delete(key), 0);
}

TEST(KeyPrimitives, CreateHandsTheDestructorToThePlatform) {
    // This test does not use the Registry fixture, so it must drop what earlier tests recorded.
    destructor_values.clear();
    wvls_key_t key = 0;
    ASSERT_EQ(wvls_key_create(&key, record), 0);
    // The value is left set when the thread ends, which is what makes the platform call record
    // with it. The platform clears the value first and record sets nothing, so there is exactly
    // one call.
    run_on_thread([&] { wvls_set_value(key, &tokens[3]); });
    EXPECT_EQ(destructor_values, std::vector<void*>{&tokens[3]});
    EXPECT_EQ(wvls_key_delete(key), 0);
}

struct platform_error_case {
    const char* name;
    int (*call)();
    int expected;
};

// Gives the number of a key that no longer exists. POSIX leaves the use of such a key undefined;
// the EINVAL expected below relies on the platform detecting it. No other key may be created
// before the number is used, or it could be live again.
wvls_key_t deleted_key() {
    wvls_key_t key = 0;
    wvls_key_create(&key, nullptr);
    wvls_key_delete(key);
    return key;
}

const platform_error_case platform_error_cases[] = {
    {"set_on_deleted_key", [] { return wvls_set_value(deleted_key(), &dummy_value); }, EINVAL},
    {"delete_deleted_key", [] { return wvls_key_delete(deleted_key()); }, EINVAL},
    {"set_out_of_memory",
     [] {
         wvls_key_t key = 0;
         wvls_key_create(&key, nullptr);
         // Armed only once the key exists, so that the one-shot fault hits the set on the next
         // line.
         platform_faults.setspecific_error = ENOMEM;
         int result = wvls_set_value(key, &dummy_value);
         wvls_key_delete(key);
         return result;
     },
     ENOMEM},
    {"create_out_of_keys",
     [] {
         wvls_key_t key = 0;
         // The fault replaces the creation, so there is no key to delete afterwards.
         platform_faults.key_create_error = EAGAIN;
         return wvls_key_create(&key, nullptr);
     },
     EAGAIN},
};

struct KeyPlatformError : testing::TestWithParam<platform_error_case> {};

TEST_P(KeyPlatformError, PassesThroughUnchanged) {
    EXPECT_EQ(GetParam().call(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(KeyPrimitives, KeyPlatformError, testing::ValuesIn(platform_error_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the run at thread exit ----

TEST_F(Registry, ExitRunsOldestFirstWithContentAtExit) {
    run_on_thread([] {
        for (int i = 0; i < 3; ++i) {
            register_wvls_destructor(&cells[i], record);
        }
        // Changed after registration: &tokens[6] in the result, not &tokens[1], proves that a
        // cell's content is read at exit.
        cells[1] = &tokens[6];
        // A cell that holds null still gets its destructor called, with null. Only a null cell or
        // a null destructor is skipped.
        cells[2] = nullptr;
    });
    EXPECT_EQ(destructor_values, (std::vector<void*>{&tokens[0], &tokens[6], nullptr}));
    EXPECT_EQ(platform_calls.frees, 3);
}

TEST_F(Registry, LaterDestructorSeesEarlierDestructorsWrite) {
    run_on_thread([] {
        register_wvls_destructor(&cells[0], record_then_overwrite_cell_1);
        register_wvls_destructor(&cells[1], record);
    });
    EXPECT_EQ(destructor_values, (std::vector<void*>{&tokens[0], &tokens[5]}));
}

// Registrations are not merged. The first call reads &tokens[0] and puts &tokens[4] in the cell,
// and the second call reads that.
TEST_F(Registry, SameCellTwiceRunsTwiceEachWithItsOwnRead) {
    run_on_thread([] {
        register_wvls_destructor(&cells[0], record_then_overwrite_cell_0);
        register_wvls_destructor(&cells[0], record);
    });
    EXPECT_EQ(destructor_values, (std::vector<void*>{&tokens[0], &tokens[4]}));
    EXPECT_EQ(platform_calls.frees, 2);
}

TEST_F(Registry, NullCellOrNullDestructorIsStoredButNeverCalled) {
    std::vector<void**> stored;
    run_on_thread([&] {
        register_wvls_destructor(nullptr, record);
        register_wvls_destructor(&cells[0], nullptr);
        register_wvls_destructor(&cells[1], record);
        stored = registered_cells();
    });
    EXPECT_EQ(stored, (std::vector<void**>{&cells[1], &cells[0], nullptr}));
    EXPECT_EQ(destructor_values, std::vector<void*>{&tokens[1]});
    // Skipped nodes are freed too: one was called, but all three are released.
    EXPECT_EQ(platform_calls.frees, 3);
}

TEST_F(Registry, UnregisteredCellDoesNotRunAtExit) {
    run_on_thread([] {
        register_wvls_destructor(&cells[0], record);
        register_wvls_destructor(&cells[1], record);
        // Cell 0 is the older registration, so this removes the tail of the list and must leave
        // the head in place.
        unregister_wvls_destructor(&cells[0]);
    });
    EXPECT_EQ(destructor_values, std::vector<void*>{&tokens[1]});
}

TEST_F(Registry, RegistrationDuringTheRunGetsAFurtherPass) {
    run_on_thread([] {
        register_wvls_destructor(&cells[0], record_then_register_cell_2);
        register_wvls_destructor(&cells[1], record);
    });
    // Cell 2 is registered while cell 0's destructor runs, yet comes after cell 1: it goes on a
    // new list, which runs only when the current one is done.
    EXPECT_EQ(destructor_values, (std::vector<void*>{&tokens[0], &tokens[1], &tokens[2]}));
    EXPECT_EQ(platform_calls.frees, 3);
}

TEST_F(Registry, UnregistrationDuringTheRunLeavesTheRunningListAlone) {
    run_on_thread([] {
        register_wvls_destructor(&cells[0], record_then_unregister_cell_1);
        register_wvls_destructor(&cells[1], record);
    });
    EXPECT_EQ(destructor_values, (std::vector<void*>{&tokens[0], &tokens[1]}));
    // The result is 0 because the running list is no longer the one that unregistration searches.
    // Cell 1 is not found there, so its destructor still runs.
    EXPECT_EQ(unregister_results, std::vector<int>{0});
}

// However the thread ends, the platform runs the key's destructor: the list
// runs once, whole, on every one of these paths.
struct exit_path_case {
    const char* name;
    void (*end)();  // called after the registrations; may not return
};

const exit_path_case exit_path_cases[] = {
    {"return", [] {}},
    {"pthread_exit", [] { pthread_exit(nullptr); }},
    {"cancellation",
     [] {
         // With the default deferred cancellation this only marks the thread; it ends at the
         // cancellation point on the next line.
         pthread_cancel(pthread_self());
         pthread_testcancel();
     }},
};

struct ExitPath : Registry, testing::WithParamInterface<exit_path_case> {};

// The way to end travels as the thread's single void* argument and is cast back here. The return
// is reached only when that function itself returns.
void* register_two_then_end(void* end) {
    register_wvls_destructor(&cells[0], record);
    register_wvls_destructor(&cells[1], record);
    reinterpret_cast<void (*)()>(end)();
    return nullptr;
}

TEST_P(ExitPath, RunsTheListOnce) {
    pthread_t thread;
    void (*end)() = GetParam().end;
    ASSERT_EQ(pthread_create(&thread, nullptr, register_two_then_end,
                             reinterpret_cast<void*>(end)), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_EQ(destructor_values, (std::vector<void*>{&tokens[0], &tokens[1]}));
    EXPECT_EQ(platform_calls.frees, 2);
}

INSTANTIATE_TEST_SUITE_P(Registry, ExitPath, testing::ValuesIn(exit_path_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Registry, OtherThreadCannotUnregister) {
    int other_result = -1;
    run_on_thread([&] {
        register_wvls_destructor(&cells[0], record);
        // The inner thread runs and ends while the outer one still holds its registration. It
        // searches its own empty list, so it gets 0 and the outer thread's destructor still runs
        // at exit.
        run_on_thread([&] { other_result = unregister_wvls_destructor(&cells[0]); });
    });
    EXPECT_EQ(other_result, 0);
    EXPECT_EQ(destructor_values, std::vector<void*>{&tokens[0]});
}

TEST_F(Registry, ExecutingAgainKeepsTheKeyAndTheList) {
    wvls_key_t key_before = 0;
    wvls_key_t key_after = 0;
    std::vector<void**> list_after;
    run_on_thread([&] {
        key_before = wvls_destructors_key;
        register_wvls_destructor(&cells[0], record);
        // Executed while this thread's list holds a node: a replaced key or an emptied list would
        // show in the values saved below.
        exec_weave_module(nullptr);
        key_after = wvls_destructors_key;
        list_after = registered_cells();
    });
    EXPECT_EQ(key_after, key_before);
    EXPECT_EQ(list_after, std::vector<void**>{&cells[0]});
    EXPECT_EQ(destructor_values, std::vector<void*>{&tokens[0]});
}

// ---- unregistration ----

struct unregister_case {
    const char* name;
    std::vector<int> registered;  // cell indices, oldest first; -1 is the null cell
    int target;
    int expected_result;
    std::vector<int> expected_left;  // newest first
};

// The result is a flag, not a count: "every_node_matches" removes three nodes and still expects 1.
// In "scattered" the list is 0, 2, 0, 1, 0 from the newest, so matches go from head, middle and
// tail, leaving 2, 1.
const unregister_case unregister_cases[] = {
    {"empty_list", {}, 0, 0, {}},
    {"not_registered", {0, 1}, 2, 0, {1, 0}},
    {"only_registration", {0}, 0, 1, {}},
    {"every_node_matches", {0, 0, 0}, 0, 1, {}},
    {"run_at_head", {1, 0, 0}, 0, 1, {1}},
    {"run_in_middle", {0, 1, 1, 2}, 1, 1, {2, 0}},
    {"run_at_tail", {0, 0, 1}, 0, 1, {1}},
    {"scattered", {0, 1, 0, 2, 0}, 0, 1, {2, 1}},
    {"null_cell", {-1, 0, -1}, -1, 1, {0}},
};

struct Unregister : Registry, testing::WithParamInterface<unregister_case> {};

TEST_P(Unregister, RemovesEveryMatchAndKeepsTheRest) {
    const unregister_case& c = GetParam();
    for (int index : c.registered) {
        // Runs on the test's own thread, which does not end between cases, so nothing is cleaned
        // up by a thread exit.
        register_wvls_destructor(cell(index), record);
    }
    reset_platform_calls();
    int result = unregister_wvls_destructor(cell(c.target));
    // Copied before the cleanup below, whose own frees would be added to the count.
    int frees = platform_calls.frees;
    std::vector<void**> left = registered_cells();
    // Leave this thread's list empty for whatever runs next in this process.
    for (int index : c.expected_left) {
        unregister_wvls_destructor(cell(index));
    }

    std::vector<void**> expected_left;
    for (int index : c.expected_left) {
        expected_left.push_back(cell(index));
    }
    EXPECT_EQ(result, c.expected_result);
    EXPECT_EQ(left, expected_left);
    // One free for each node removed: "scattered" registers 5 and keeps 2, so 3.
    EXPECT_EQ(frees, static_cast<int>(c.registered.size() - c.expected_left.size()));
    // A node left here would turn up in the next case's list.
    EXPECT_EQ(wvls_thread.head, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Registry, Unregister, testing::ValuesIn(unregister_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the key: set once per thread, never read ----

struct key_setting_case {
    const char* name;
    void (*body)();  // on a fresh thread, which then ends
    int sets;        // of the key's value, exit included
};

// Emptying the list does not clear the key, so a thread that registers and unregisters three times
// still sets it once.
const key_setting_case key_setting_cases[] = {
    {"one_registration", [] { register_wvls_destructor(&cells[0], record); }, 1},
    {"pairs_on_an_empty_list",
     [] {
         for (int i = 0; i < 3; ++i) {
             register_wvls_destructor(&cells[0], record);
             unregister_wvls_destructor(&cells[0]);
         }
     },
     1},
    {"list_grows_empties_and_grows",
     [] {
         register_wvls_destructor(&cells[0], record);
         register_wvls_destructor(&cells[1], record);
         unregister_wvls_destructor(&cells[1]);
         unregister_wvls_destructor(&cells[0]);
         register_wvls_destructor(&cells[2], record);
     },
     1},
    // The platform clears the key before its destructor runs: the
    // registration made there must set it again for the further pass.
    {"registration_during_the_run",
     [] { register_wvls_destructor(&cells[0], record_then_register_cell_2); }, 2},
};

struct KeySetting : Registry, testing::WithParamInterface<key_setting_case> {};

TEST_P(KeySetting, OncePerThreadAndPass) {
    bool key_holds_record = false;
    run_on_thread([&] {
        GetParam().body();
        // Read on the thread after the body and before its exit. The key must point at the
        // thread's record even when the body has left the list empty.
        key_holds_record = pthread_getspecific(wvls_destructors_key) == &wvls_thread;
    });
    EXPECT_EQ(platform_calls.setspecific, GetParam().sets);
    EXPECT_EQ(platform_calls.getspecific, 1);  // the test's own
    EXPECT_TRUE(key_holds_record);
}

INSTANTIATE_TEST_SUITE_P(Registry, KeySetting, testing::ValuesIn(key_setting_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Unregistration makes no platform call: a set that would fail is never made.
TEST_F(Registry, UnregistrationOfTheHeadCannotFail) {
    int result = -1;
    run_on_thread([&] {
        register_wvls_destructor(&cells[0], record);
        // Armed after the registration has made its set, so it would hit any set made by the
        // unregistration or by the thread's exit.
        platform_faults.setspecific_error = ENOMEM;
        result = unregister_wvls_destructor(&cells[0]);
    });
    // Reads the fault and disarms it in one step. ENOMEM still there means that no set consumed
    // it; left armed, it would fail a set in a later test.
    int unused_fault = platform_faults.setspecific_error.exchange(0);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(unused_fault, ENOMEM);
    EXPECT_EQ(destructor_values, std::vector<void*>{});
}

// ---- aborts ----

struct abort_case {
    const char* name;
    void (*run)();
    const char* message;
};

const abort_case abort_cases[] = {
    {"key_creation_out_of_keys",
     [] {
         pthread_key_t spare;
         // Uses up the process's keys until creation fails with EAGAIN, 11 on Linux. The death
         // test runs this in a child process, so the parent keeps its keys; the same holds for the
         // faults and the zeroed key in the other cases.
         while (pthread_key_create(&spare, nullptr) == 0) {
         }
         init_wvls_destructor_key();
     },
     "Failed to create TLS key: 11.\n"},
    {"key_handed_out_as_0",
     [] {
         // Creation reports success here, so the failure shows one step later: wvls_set_value
         // refuses key 0 with EINVAL, the 22 in the message.
         platform_faults.key_create_hands_out_zero = true;
         init_wvls_destructor_key();
     },
     "Failed to set TLS value : 22.\n"},
    {"key_initial_set_fails",
     [] {
         platform_faults.setspecific_error = ENOMEM;
         init_wvls_destructor_key();
     },
     "Failed to set TLS value : 12.\n"},
    {"node_allocation_fails",
     [] {
         platform_faults.malloc_returns_null = true;
         register_wvls_destructor(&cells[0], record);
     },
     "Failed to allocate destructor node.\n"},
    // The key is set at a thread's first registration: a fresh thread's.
    {"registration_before_key_exists",
     [] {
         // Undoes what SetUp prepared. The first registration then tries to set key 0, which is
         // refused.
         wvls_destructors_key = 0;
         run_on_thread([] { register_wvls_destructor(&cells[0], record); });
     },
     "Failed to set TLS value during insert.\n"},
    {"registration_set_fails",
     [] {
         platform_faults.setspecific_error = ENOMEM;
         // The abort is raised on the worker but ends the whole process, so the death test sees
         // SIGABRT all the same.
         run_on_thread([] { register_wvls_destructor(&cells[0], record); });
     },
     "Failed to set TLS value during insert.\n"},
};

struct RegistryAbort : Registry, testing::WithParamInterface<abort_case> {};

TEST_P(RegistryAbort, PrintsOneLineAndAborts) {
    EXPECT_EXIT(GetParam().run(), testing::KilledBySignal(SIGABRT), exactly_aborted_with(GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(Registry, RegistryAbort, testing::ValuesIn(abort_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Registry, UnregistrationBeforeKeyExistsFindsNothing) {
    wvls_key_t key = wvls_destructors_key;
    // Done in the test process itself, not in a child, so the key is put back before the check for
    // the tests that follow.
    wvls_destructors_key = 0;
    int result = unregister_wvls_destructor(&cells[0]);
    wvls_destructors_key = key;
    EXPECT_EQ(result, 0);
}

}  // namespace
