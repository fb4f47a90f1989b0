/*
 * Counts the key calls and the frees of non-null pointers, then passes each call on to the real
 * function unless an armed fault answers it first. The linker's --wrap option turns a call to
 * malloc into __wrap_malloc and keeps the original reachable as __real_malloc, likewise for the
 * others. The counters and faults are global atomics, so calls from an exiting thread count too.
 */
#include "platform_faults.h"

#include <pthread.h>

#include <cstddef>

platform_call_counts platform_calls;
platform_fault_plan platform_faults;

// Clears the counters only; a fault still armed stays armed.
void reset_platform_calls() {
    platform_calls.key_create = 0;
    platform_calls.key_delete = 0;
    platform_calls.setspecific = 0;
    platform_calls.getspecific = 0;
    platform_calls.frees = 0;
}

extern "C" {

void* __real_malloc(std::size_t size);
void __real_free(void* pointer);
int __real_pthread_key_create(pthread_key_t* key, void (*destructor)(void*));
int __real_pthread_key_delete(pthread_key_t key);
int __real_pthread_setspecific(pthread_key_t key, const void* value);
void* __real_pthread_getspecific(pthread_key_t key);

void* __wrap_malloc(std::size_t size) {
    // The exchange reads and disarms in one step, so two racing threads cannot both get the null.
    if (platform_faults.malloc_returns_null.exchange(false)) {
        return nullptr;
    }
    return __real_malloc(size);
}

void __wrap_free(void* pointer) {
    if (pointer != nullptr) {
        ++platform_calls.frees;
    }
    __real_free(pointer);
}

int __wrap_pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
    ++platform_calls.key_create;
    // Tested before the error: with both armed, this call yields key 0 and the error waits for the
    // next.
    if (platform_faults.key_create_hands_out_zero.exchange(false)) {
        *key = 0;
        return 0;
    }
    if (int error = platform_faults.key_create_error.exchange(0); error != 0) {
        return error;
    }
    return __real_pthread_key_create(key, destructor);
}

int __wrap_pthread_key_delete(pthread_key_t key) {
    ++platform_calls.key_delete;
    return __real_pthread_key_delete(key);
}

int __wrap_pthread_setspecific(pthread_key_t key, const void* value) {
    ++platform_calls.setspecific;
    if (int error = platform_faults.setspecific_error.exchange(0); error != 0) {
        return error;
    }
    return __real_pthread_setspecific(key, value);
}

void* __wrap_pthread_getspecific(pthread_key_t key) {
    ++platform_calls.getspecific;
    return __real_pthread_getspecific(key);
}

}  // extern "C"
