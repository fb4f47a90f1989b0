// Memory per registration for one mechanism (the argument), printed as one
// JSON object: the registry, glibc's thread_local destructor list (through
// __cxa_thread_atexit_impl, which every thread_local object with a
// destructor goes through) or POSIX keys. The registrations are made on a
// fresh thread; heap figures are glibc's in-use bytes over all arenas, RSS
// is the process's resident set. One mechanism per process: a later thread
// would reuse the arena, and the pages, an earlier one left behind.

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mivra_weave.h"

extern "C" {
void bench_weave_init(void);
void* bench_weave_head(void);
size_t bench_weave_node_size(void);
int __cxa_thread_atexit_impl(void (*destructor)(void*), void* object, void* dso_symbol);
extern void* __dso_handle __attribute__((visibility("hidden")));
}

namespace {

constexpr long kRegistrations = 1000000;
constexpr int kKeys = 1000;

struct usage {
    long rss;
    long heap;
};

struct measurement {
    long registrations;
    double rss_per_registration;
    double heap_per_registration;
    long usable_size;
};

struct mechanism {
    const char* name;
    void* (*body)(void*);
};

measurement result;
pthread_key_t keys[kKeys];
void* cell = nullptr;

usage current_usage() {
    long pages = 0;
    long resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
        std::abort();
    }
    std::fclose(statm);
    const struct mallinfo2 info = mallinfo2();
    return {resident * sysconf(_SC_PAGESIZE), static_cast<long>(info.uordblks)};
}

measurement per_registration(usage before, usage after, long registrations, long usable_size) {
    return {registrations, static_cast<double>(after.rss - before.rss) / registrations,
            static_cast<double>(after.heap - before.heap) / registrations, usable_size};
}

void sink_destructor(void* value) {
    __asm__ volatile("" : : "r"(value) : "memory");
}

// The first allocation on a thread makes its arena; keep that out of the
// figures.
void warm_arena() {
    void* block = std::malloc(64);
    __asm__ volatile("" : : "r"(block) : "memory");
    std::free(block);
}

void* registry_thread(void* /*arg*/) {
    warm_arena();
    const usage before = current_usage();
    for (long i = 0; i < kRegistrations; ++i) {
        register_wvls_destructor(&cell, sink_destructor);
    }
    const usage after = current_usage();
    void* head = bench_weave_head();
    result = per_registration(before, after, kRegistrations,
                                       static_cast<long>(malloc_usable_size(head)));
    unregister_wvls_destructor(&cell);
    return nullptr;
}

void* thread_local_thread(void* /*arg*/) {
    warm_arena();
    const usage before = current_usage();
    for (long i = 0; i < kRegistrations; ++i) {
        __cxa_thread_atexit_impl(sink_destructor, &cell, &__dso_handle);
    }
    const usage after = current_usage();
    // glibc keeps its list to itself; its entries are calloc(1, 32).
    result = per_registration(before, after, kRegistrations, -1);
    return nullptr;
}

void* posix_key_thread(void* /*arg*/) {
    warm_arena();
    const usage before = current_usage();
    for (pthread_key_t key : keys) {
        pthread_setspecific(key, &cell);
    }
    const usage after = current_usage();
    result = per_registration(before, after, kKeys, -1);
    return nullptr;
}

void run_on_thread(void* (*body)(void*)) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, body, nullptr) != 0 ||
        pthread_join(thread, nullptr) != 0) {
        std::fputs("cannot run a measuring thread\n", stderr);
        std::exit(1);
    }
}

const mechanism mechanisms[] = {
    {"registry", registry_thread},
    {"thread_local", thread_local_thread},
    {"posix_key", posix_key_thread},
};

}  // namespace

int main(int argc, char** argv) {
    const mechanism* chosen = nullptr;
    for (const mechanism& m : mechanisms) {
        if (argc == 2 && std::strcmp(argv[1], m.name) == 0) {
            chosen = &m;
        }
    }
    if (chosen == nullptr) {
        std::fputs("usage: mivra_bench_memory registry|thread_local|posix_key\n", stderr);
        return 2;
    }
    bench_weave_init();
    for (pthread_key_t& key : keys) {
        if (pthread_key_create(&key, sink_destructor) != 0) {
            std::fputs("cannot create a key\n", stderr);
            return 1;
        }
    }
    run_on_thread(chosen->body);
    std::printf(
        "{\"node_size\": %zu, \"registrations\": %ld, \"rss_bytes\": %.2f, "
        "\"heap_bytes\": %.2f, \"usable_size\": %ld}\n",
        bench_weave_node_size(), result.registrations, result.rss_per_registration,
        result.heap_per_registration, result.usable_size);
    return 0;
}
