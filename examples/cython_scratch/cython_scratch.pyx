# cython: language_level=3, freethreading_compatible=True
"""A nogil kernel that works in this thread's own scratch buffer.

A thread's buffer is made on its first use, by code running without the GIL,
and registered with mivra there; mivra frees it as the thread ends.
"""

import threading

cimport cython
from libc.stdint cimport uint64_t
from libc.stdlib cimport calloc, free

from mivra cimport _py_import_wvls_registry, wvls_registry_t

cdef extern from *:
    """
    #include <stdatomic.h>
    /* The cell mivra reads at thread exit: this thread's buffer, or NULL. */
    static _Thread_local void* scratch = NULL;
    /* Atomic: ending threads change it, outside the interpreter. */
    static atomic_long live = 0;
    static void count_buffers(long change) { atomic_fetch_add(&live, change); }
    static long live_count(void) { return atomic_load(&live); }
    """
    void* scratch
    void count_buffers(long change) noexcept nogil
    long live_count() noexcept nogil

cdef enum:
    SCRATCH_WORDS = 512

# Filled once here, with the GIL held; read by every thread after.
cdef wvls_registry_t registry
_py_import_wvls_registry(&registry)


cdef void free_scratch(void* buffer) noexcept nogil:
    # Runs as the thread ends, outside the interpreter: no Python here.
    free(buffer)
    count_buffers(-1)


cdef uint64_t* thread_scratch() noexcept nogil:
    # This thread's buffer, made and registered on first use; NULL when
    # there is no memory for it.
    global scratch
    cdef void* fresh
    if scratch == NULL:
        fresh = calloc(SCRATCH_WORDS, sizeof(uint64_t))
        if fresh == NULL:
            return NULL
        scratch = fresh
        registry.register_destructor(&scratch, free_scratch)
        count_buffers(1)
    return <uint64_t*>scratch


@cython.cdivision(True)
cdef int kernel(long calls, uint64_t* total) noexcept nogil:
    # Call n fills part of the buffer with n and reads it back: n again.
    cdef uint64_t* words = thread_scratch()
    cdef long n, i, used
    cdef uint64_t sum
    if words == NULL:
        return -1
    for n in range(calls):
        used = 1 + n % SCRATCH_WORDS
        for i in range(used):
            words[i] = n
        sum = 0
        for i in range(used):
            sum += words[i]
        total[0] += sum // used
    return 0


def work(long calls):
    """Run the kernel's calls 0 to calls - 1 on this thread, without the GIL;
    returns the sum of their results (each call's is its number)."""
    cdef uint64_t total = 0
    cdef int status
    if calls < 0:
        raise ValueError("calls must be at least 0")
    with nogil:
        status = kernel(calls, &total)
    if status != 0:
        raise MemoryError("no memory for this thread's scratch buffer")
    return total


def run(int threads, long calls):
    """Run work(calls) on that many new Python threads; returns the sum of
    their results."""
    if threads < 1 or calls < 0:
        raise ValueError("threads must be at least 1 and calls at least 0")
    results = []
    failures = []

    def target():
        try:
            results.append(work(calls))
        except BaseException as error:
            failures.append(error)

    started = []
    try:
        for _ in range(threads):
            thread = threading.Thread(target=target)
            thread.start()
            started.append(thread)
    finally:
        for thread in started:
            thread.join()
    if failures:
        raise failures[0]
    return sum(results)


def live_buffers():
    """Buffers made and not yet freed, over all threads."""
    return live_count()
