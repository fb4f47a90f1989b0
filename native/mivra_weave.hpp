// mivra_weave.hpp: per-thread C++ objects, owned by their per_thread, on the
// registry road of mivra_weave.h.
//
//   if (!mivra::import_registry()) { /* the Python exception is pending */ }
//   mivra::per_thread<Scratch> scratch;            // or scratch{factory}
//   Scratch& mine = scratch.get();                 // from any thread
//
// import_registry() once, with the interpreter attached (typically in the
// module's init); after that get(), reset(), clear() and for_each() work on
// any thread, attached to the interpreter or not. get() before a successful
// import prints one line and aborts.
//
// What deletes a thread's T, whichever comes first:
//  - reset() on that thread;
//  - clear() or the per_thread's destructor, on any thread: every thread's
//    T at once, on the calling thread. The caller guarantees that no other
//    thread uses this object's values meanwhile; a thread that merely ends
//    meanwhile is safe. Nothing runs for those values at their threads' exit.
//  - the thread's exit, in the order its values were made among its other
//    registrations.
// T's destructors never run under this header's lock.
//
// At thread exit a T's destructor runs on the ending thread, outside the
// interpreter and without its lock: it must not touch Python objects. The
// thread's C++ thread_local objects with destructors are gone by then too.
// It may use other per_thread objects: one not yet deleted is still there,
// one already deleted is made again and deleted in a further pass.
//
// A per_thread with static storage is destroyed at process exit, when other
// threads may still be running and using their values: it would delete them
// under their feet. Make such a per_thread one that is never destroyed
// (`auto& scratch = *new mivra::per_thread<Scratch>;`) and call clear() from
// the module's clean-up (m_free, or an atexit hook) once no thread uses it.
// Threads still running at process exit otherwise get no deletion.
//
// The code of T's destructor must stay loaded while any thread may still
// delete a T, as an extension module's does. After fork() the child holds
// copies of every thread's values; clear() deletes them there too. Everything
// here is hidden: each extension module has its own copy and imports the
// registry itself.
#ifndef MIVRA_WEAVE_HPP
#define MIVRA_WEAVE_HPP

#include "mivra_weave.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <utility>

namespace mivra __attribute__((visibility("hidden"))) {
namespace detail {

inline wvls_registry_t registry = {nullptr, nullptr};

// One value. next links values detached together for deletion.
struct box {
    box* next;
    void (*destroy)(box*);
};

template <typename T>
void destroy_box(box* b);

template <typename T>
struct box_of : box {
    T value;
    box_of() : box{nullptr, destroy_box<T>}, value() {}
    explicit box_of(const std::function<T()>& make) : box{nullptr, destroy_box<T>}, value(make()) {}
};

template <typename T>
void destroy_box(box* b) {
    delete static_cast<box_of<T>*>(b);
}

struct table;

// One registration with the registry. Its cell holds the entry itself, and
// only the exit run or its own thread frees it: another thread's clear()
// leaves it, empty, for that thread's exit to free.
struct entry {
    void* cell;
    table* owner;
    std::size_t id;
    bool registered;
};

// value is atomic: clear() on another thread takes it, under the lock.
struct slot {
    std::atomic<box*> value{nullptr};
    entry* registration = nullptr;  // only ever touched by the owning thread
};

// One thread's values by id. It goes with its last entry, so it outlives
// every entry whatever order the exit run takes. Only its thread writes
// slots and size, under the lock, since clear() and for_each() read them.
struct table {
    slot* slots;
    std::size_t size;
    std::size_t entries;
    table* previous;
    table* next;
};

// Every live table, and the ids. Plain memory, never destroyed: threads may
// still end after static destructors have run.
struct shared_state {
    pthread_mutex_t lock;
    table* tables;
    std::size_t* free_ids;  // room for every id ever handed out
    std::size_t free_count;
    std::size_t next_id;
};

inline shared_state shared = {PTHREAD_MUTEX_INITIALIZER, nullptr, nullptr, 0, 0};

// A plain pointer: glibc destroys thread_local objects that have destructors
// before the registry's run at thread exit.
inline thread_local table* current = nullptr;

struct held {
    held() { pthread_mutex_lock(&shared.lock); }
    ~held() { pthread_mutex_unlock(&shared.lock); }
    held(const held&) = delete;
    held& operator=(const held&) = delete;
};

[[noreturn]] inline void not_imported() {
    std::fputs("mivra::per_thread used before mivra::import_registry() succeeded\n", stderr);
    std::abort();
}

// A child of fork() must not inherit the lock held by a thread it lacks.
inline void lock_for_fork() {
    pthread_mutex_lock(&shared.lock);
}

inline void unlock_after_fork() {
    pthread_mutex_unlock(&shared.lock);
}

inline std::size_t take_id() {
    static const bool fork_handled =
        pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork) == 0;
    if (!fork_handled) {
        throw std::bad_alloc();
    }
    held h;
    if (shared.free_count > 0) {
        shared.free_count -= 1;
        return shared.free_ids[shared.free_count];
    }
    // Reused ids keep this small; growing it here lets give_back_id never fail.
    void* grown = std::realloc(shared.free_ids, (shared.next_id + 1) * sizeof(std::size_t));
    if (grown == nullptr) {
        throw std::bad_alloc();
    }
    shared.free_ids = static_cast<std::size_t*>(grown);
    return shared.next_id++;
}

// Under the lock.
inline void give_back_id(std::size_t id) {
    shared.free_ids[shared.free_count] = id;
    shared.free_count += 1;
}

inline void release_table(table* t) {
    if (t->entries != 0) {
        return;
    }
    {
        held h;
        (t->previous != nullptr ? t->previous->next : shared.tables) = t->next;
        if (t->next != nullptr) {
            t->next->previous = t->previous;
        }
    }
    delete[] t->slots;
    delete t;
    current = nullptr;
}

inline table* this_table() {
    if (current == nullptr) {
        table* t = new table{nullptr, 0, 0, nullptr, nullptr};
        held h;
        t->next = shared.tables;
        if (t->next != nullptr) {
            t->next->previous = t;
        }
        shared.tables = t;
        current = t;
    }
    return current;
}

inline void grow(table* t, std::size_t id) {
    std::size_t size = std::max({id + 1, 2 * t->size, std::size_t{8}});
    slot* grown = new slot[size];
    slot* old = t->slots;
    {
        held h;
        for (std::size_t i = 0; i < t->size; ++i) {
            grown[i].value.store(old[i].value.load(std::memory_order_relaxed),
                                 std::memory_order_relaxed);
            grown[i].registration = old[i].registration;
        }
        t->slots = grown;
        t->size = size;
    }
    delete[] old;
}

// Removes the slot's registration if the registry still holds it for this
// thread; one that the exit run under way is still to call stays. The
// caller counts the entry out.
inline bool drop_registration(table* t, std::size_t id) {
    entry* e = t->slots[id].registration;
    if (e == nullptr || registry.unregister_destructor(&e->cell) == 0) {
        return false;
    }
    t->slots[id].registration = nullptr;
    delete e;
    return true;
}

// This thread's table with slot id empty and an entry for it: a new one,
// not yet registered, or one whose exit call is still to come.
inline table* reserve_slot(std::size_t id) {
    table* t = this_table();
    try {
        if (id >= t->size) {
            grow(t, id);
        }
        if (drop_registration(t, id)) {
            t->entries -= 1;
        }
        if (t->slots[id].registration == nullptr) {
            t->slots[id].registration = new entry{nullptr, t, id, false};
            t->slots[id].registration->cell = t->slots[id].registration;
            t->entries += 1;
        }
    } catch (...) {
        release_table(t);
        throw;
    }
    return t;
}

// Undoes reserve_slot after the value could not be made.
inline void abandon_slot(table* t, std::size_t id) {
    entry* e = t->slots[id].registration;
    if (!e->registered) {
        t->slots[id].registration = nullptr;
        t->entries -= 1;
        delete e;
    }
    release_table(t);
}

inline box* take_value(table* t, std::size_t id) {
    held h;
    return t->slots[id].value.exchange(nullptr, std::memory_order_relaxed);
}

// Registered for every entry: runs at its thread's exit. The entry goes
// first, so a T's destructor that calls get() on this same per_thread gets
// a fresh value with a registration of its own.
inline void exit_entry(void* cell) {
    entry* e = static_cast<entry*>(cell);
    table* t = e->owner;
    std::size_t id = e->id;
    t->slots[id].registration = nullptr;
    delete e;
    box* b = take_value(t, id);
    if (b != nullptr) {
        b->destroy(b);
    }
    t->entries -= 1;
    release_table(t);
}

inline void publish(table* t, std::size_t id, box* b) {
    {
        held h;
        t->slots[id].value.store(b, std::memory_order_relaxed);
    }
    entry* e = t->slots[id].registration;
    if (!e->registered) {
        e->registered = true;
        registry.register_destructor(&e->cell, exit_entry);
    }
}

// Under the lock: every thread's value for id, linked for delete_boxes.
inline box* detach_all(std::size_t id) {
    box* detached = nullptr;
    for (table* t = shared.tables; t != nullptr; t = t->next) {
        if (id < t->size) {
            box* b = t->slots[id].value.exchange(nullptr, std::memory_order_relaxed);
            if (b != nullptr) {
                b->next = detached;
                detached = b;
            }
        }
    }
    return detached;
}

inline void delete_boxes(box* b) {
    while (b != nullptr) {
        box* next = b->next;
        b->destroy(b);
        b = next;
    }
}

}  // namespace detail

// False with the Python exception pending; call with the interpreter attached.
inline bool import_registry() {
    return _py_import_wvls_registry(&detail::registry) == 0;
}

template <typename T>
class per_thread {
public:
    per_thread() = default;
    // factory makes each thread's T, on that thread.
    explicit per_thread(std::function<T()> factory) : factory_(std::move(factory)) {}
    per_thread(const per_thread&) = delete;
    per_thread& operator=(const per_thread&) = delete;

    // Deletes every thread's T, as clear() does, and frees the id for reuse.
    ~per_thread() {
        detail::box* detached = nullptr;
        {
            detail::held h;
            detached = detail::detach_all(id_);
            detail::give_back_id(id_);
        }
        detail::delete_boxes(detached);
    }

    // This thread's T, made on first use. Throws what making it throws.
    T& get() {
        detail::table* t = detail::current;
        if (t != nullptr && id_ < t->size) {
            detail::box* b = t->slots[id_].value.load(std::memory_order_relaxed);
            if (b != nullptr) {
                return static_cast<detail::box_of<T>*>(b)->value;
            }
        }
        return make();
    }

    // Deletes this thread's T now, if it has one. Called from a T's
    // destructor during the thread's exit, it leaves a T that this run is
    // still to delete to the run.
    void reset() {
        detail::table* t = detail::current;
        if (t == nullptr || id_ >= t->size ||
            t->slots[id_].value.load(std::memory_order_relaxed) == nullptr) {
            return;
        }
        if (!detail::drop_registration(t, id_)) {
            return;  // its registration is in the exit run under way
        }
        if (detail::box* b = detail::take_value(t, id_)) {
            b->destroy(b);
        }
        // Counted out only now: T's destructor may still use the table.
        t->entries -= 1;
        detail::release_table(t);
    }

    // Deletes every thread's T now, on the calling thread, under the same
    // guarantee as the destructor's; each thread's next get() makes a new one.
    void clear() {
        detail::box* detached = nullptr;
        {
            detail::held h;
            detached = detail::detach_all(id_);
        }
        detail::delete_boxes(detached);
    }

    // Calls f(T&) on every thread's T, under a lock that keeps values from
    // being made or deleted meanwhile, and so threads holding one from
    // ending. The values of running threads are in use by them: f reads or
    // writes only what T makes safe to share (atomics, T's own lock). f must
    // not make, reset or clear values of any per_thread, construct or destroy
    // one, nor wait for a thread that may do so: that would deadlock.
    template <typename F>
    void for_each(F&& f) {
        detail::held h;
        for (detail::table* t = detail::shared.tables; t != nullptr; t = t->next) {
            if (id_ < t->size) {
                detail::box* b = t->slots[id_].value.load(std::memory_order_relaxed);
                if (b != nullptr) {
                    f(static_cast<detail::box_of<T>*>(b)->value);
                }
            }
        }
    }

    // op(R, T&) folded over every thread's T from init, as for_each() does.
    template <typename R, typename Op>
    R combine(R init, Op op) {
        for_each([&](T& value) { init = op(std::move(init), value); });
        return init;
    }

private:
    // Out of line, so that get()'s path to an existing value stays short
    // wherever it is inlined.
    [[gnu::noinline, gnu::cold]] T& make() {
        if (detail::registry.register_destructor == nullptr) {
            detail::not_imported();
        }
        detail::table* t = detail::reserve_slot(id_);
        detail::box_of<T>* b = nullptr;
        try {
            b = factory_ ? new detail::box_of<T>(factory_) : new detail::box_of<T>();
        } catch (...) {
            detail::abandon_slot(t, id_);
            throw;
        }
        detail::publish(t, id_, b);
        return b->value;
    }

    std::size_t id_ = detail::take_id();
    std::function<T()> factory_;
};

}  // namespace mivra

#endif  // MIVRA_WEAVE_HPP
