// Stand-ins for the allocator and the POSIX key calls, linked in with
// --wrap: each counts its calls and forwards, unless a test has armed it to
// fail its next call.
#ifndef MIVRA_TESTS_PLATFORM_FAULTS_H
#define MIVRA_TESTS_PLATFORM_FAULTS_H

#include <atomic>

struct platform_call_counts {
    std::atomic<int> key_create;
    std::atomic<int> key_delete;
    std::atomic<int> setspecific;
    std::atomic<int> getspecific;
    std::atomic<int> frees;  // of non-null pointers
};

struct platform_fault_plan {
    std::atomic<bool> malloc_returns_null;
    std::atomic<bool> key_create_hands_out_zero;  // success, key 0, no platform call
    std::atomic<int> key_create_error;            // returned instead of creating
    std::atomic<int> setspecific_error;           // returned instead of storing
};

extern platform_call_counts platform_calls;
// Each armed fault fires once, on the next call, then disarms itself.
extern platform_fault_plan platform_faults;

void reset_platform_calls();

#endif
