// The bridge with no interpreter: each entry point, in its C and its C++
// copy, must write exactly its one line and abort. The child's whole stderr
// is compared, byte for byte.
#include "mivra_weave.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "abort_output.h"
#include "bridge_c.h"

namespace {

void* cell;

void noop(void*) {}

struct child_outcome {
    int status;
    std::string standard_error;
};

child_outcome run_in_child(void (*body)()) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) {
        return {-1, "pipe failed"};
    }
    // Text still buffered at the fork would exist in both processes and could be written twice.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        dup2(pipe_ends[1], STDERR_FILENO);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        body();
        // Reached only if the body returns. The status is then a normal exit, which fails the
        // WIFSIGNALED check, and the child never runs on into the test framework.
        _exit(0);
    }
    // While the parent holds a write end, read() would never report end of file. If fork failed,
    // this closes the last one, so the loop ends at once and the status stays -1.
    close(pipe_ends[1]);
    child_outcome outcome{-1, {}};
    char buffer[256];
    ssize_t count;
    // Drained before waitpid, since a child blocked on a full pipe would never exit.
    while ((count = read(pipe_ends[0], buffer, sizeof buffer)) > 0) {
        outcome.standard_error.append(buffer, static_cast<size_t>(count));
    }
    close(pipe_ends[0]);
    if (child > 0) {
        waitpid(child, &outcome.status, 0);
    }
    return outcome;
}

struct entry_point_case {
    const char* name;
    void (*call)();
};

const entry_point_case entry_point_cases[] = {
    {"register_from_cxx", [] { (void)_py_register_wvls_destructor(&cell, noop); }},
    {"unregister_from_cxx",
     [] {
         int unregistered = 0;
         (void)_py_unregister_wvls_destructor(&cell, &unregistered);
     }},
    {"register_from_c", [] { (void)bridge_c_register(&cell, noop); }},
    {"unregister_from_c",
     [] {
         int unregistered = 0;
         (void)bridge_c_unregister(&cell, &unregistered);
     }},
};

struct BridgeWithoutInterpreter : testing::TestWithParam<entry_point_case> {};

TEST_P(BridgeWithoutInterpreter, WritesOneLineAndAborts) {
    ASSERT_FALSE(Py_IsInitialized());
    child_outcome outcome = run_in_child(GetParam().call);
    EXPECT_EQ(outcome.standard_error, aborted_with(std::string_view("Python Not Initialized.\n", 24)));
    ASSERT_TRUE(WIFSIGNALED(outcome.status)) << "status " << outcome.status;
    EXPECT_EQ(WTERMSIG(outcome.status), SIGABRT);
}

INSTANTIATE_TEST_SUITE_P(Bridge, BridgeWithoutInterpreter, testing::ValuesIn(entry_point_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
