// mivra_weave.hpp: per-thread C++ objects, owned by their per_thread, on the
// registry road of mivra_weave.h.
//
//   if (!mivra::import_registry()) { /* the Python exception is pending */ }
//   auto& scratch = *new mivra::per_thread<Scratch>;   // or {factory}; never
//   Scratch& mine = scratch.get();                     // destroyed: see below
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
//    A T's destructor run here must not use the object being destroyed.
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

// One error, not a cascade of them: nothing below is read without C++17.
#if !defined(__cplusplus) || __cplusplus < 201703L
#error "mivra_weave.hpp needs C++17 or later: build with -std=c++17 (CMAKE_CXX_STANDARD 17)"
#else

#include "mivra_weave.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

// constinit where the standard has it; before C++20 the compilers' own words
// for it, so that a dynamic initialiser still fails to compile. Constant
// initialisation spares every access to a thread_local a call to its
// initialisation wrapper.
#if defined(__cpp_constinit)
#define MIVRA_WEAVE_CONSTINIT constinit
#elif defined(__has_cpp_attribute) && defined(__clang__)
#if __has_cpp_attribute(clang::require_constant_initialization)
#define MIVRA_WEAVE_CONSTINIT [[clang::require_constant_initialization]]
#endif
#elif defined(__GNUC__) && __GNUC__ >= 10
#define MIVRA_WEAVE_CONSTINIT __constinit
#endif
#ifndef MIVRA_WEAVE_CONSTINIT
#define MIVRA_WEAVE_CONSTINIT
#endif

// How it works. Each per_thread takes an id, handed back for reuse when it
// is destroyed. A thread's first get() makes its table, linked into the list
// of every live table; until then the thread points at an empty one. By id,
// a table holds its slots: the thread's value, first in a box, and its
// entry, the slot's registration with the registry, whose call at thread
// exit deletes the value. get() is a thread-local load, a size check and an
// indexed load, and takes no lock. One mutex guards the ids, the list of
// tables, and each table's slots and size for the walks of other threads:
// taken to hand out or back an id, to link, unlink or grow a table, by
// clear() and the destructor while they empty every table's slot, and by
// for_each() for its whole walk; reset() and the exit call take it only to
// wait for a walk under way. T's constructors and destructors run outside it.
//
// Who owns what, and who frees it:
//  - box: the slot that points at it. Whichever of reset(), the exit call,
//    clear() and the destructor exchanges it out of the slot deletes it, off
//    the lock; the exchange lets only one of them have it.
//  - slot: its table's values and registrations arrays, the table's own
//    first ones or those grow() made; grow() frees the arrays it replaces,
//    release_table the last.
//  - entry: its table's chunks, which go with the table. In use from a first
//    use of its slot until its exit call or reset(), which retire it to the
//    spares; a first use after clear() registers it anew. Only its thread
//    retires it: clear() on another thread empties slots, and no more.
//  - table: its thread, through current, while an entry of it is in use;
//    retiring the last one frees it, on that thread (release_table).
//  - shared state: the process. Never freed, since threads may end after
//    static destructors have run.
//
// Model-checked, the atomics and their orders: tests/native/per_thread_model.cpp
// runs this code, through its Sync seam, under Relacy, which explores
// schedules and the values each memory order lets a load see: a thread's
// exit against for_each(), clear() and the owner's destruction, get() making
// a value (and growing its table) while for_each() walks, and reset() against
// clear(), each with no box used after it is freed, freed twice or leaked, no
// race on a value, and every live value seen by for_each() once. Each order
// at a Sync::order() site, weakened alone, makes them fail. `ctest --test-dir
// build/tests -L model` runs them after make test. Not model-checked: the
// plain fields under the lock (the list of tables, the ids, a table's slots
// and size as walks read them), which the model does not watch for races, so
// that dropping the lock around a table's unlink passes it. ThreadSanitizer
// checks those, in make check.
namespace mivra __attribute__((visibility("hidden"))) {
namespace detail {

inline wvls_registry_t registry = {nullptr, nullptr};

// One value, first in its box: a slot's pointer is the value's address, as
// get() returns it. next links boxes detached together for deletion. Slots
// hold void*: code that knows T casts, and the exit call deletes through
// its entry's destroy.
template <typename T>
struct box_of {
    T value;
    box_of* next = nullptr;
    box_of() : value() {}
    explicit box_of(const std::function<T()>& make) : value(make()) {}
};

template <typename T>
void destroy_box(void* b) {
    delete static_cast<box_of<T>*>(b);
}

// The lines whose orders the protocol rests on. Each line writes its order;
// Sync::order() hands it back unchanged, except in the model tests, which
// weaken one at a time to show that each is needed.
enum class site { take_exchange, take_walkers, walk_enter, walk_load, walk_leave, publish };

// The seam: every atomic, the lock and the thread's table pointer go through
// Sync. native_sync is std::atomic, a pthread mutex and a plain thread_local;
// the model tests instantiate the same code with Relacy's.
template <typename Sync>
struct basic_table;

// One registration with the registry. Its cell holds the entry itself, so
// that the exit call finds its table and slot.
template <typename Sync>
struct basic_entry {
    void* cell;
    basic_table<Sync>* owner;
    std::size_t id;
    bool registered;
    union {
        basic_entry* next_spare;  // while spare
        void (*destroy)(void*);   // while in use: its slot's value's, set with it
    };
};

// Entries come from chunks that go with their table: one allocation for
// many first uses, and none at a value's deletion.
constexpr std::size_t entries_per_chunk = 8;

template <typename Sync>
struct basic_chunk {
    basic_chunk* next;
    basic_entry<Sync> entries[entries_per_chunk];
};

// The first slots and entries live in the table itself: a thread's first
// values then cost it one allocation of its own, not three.
constexpr std::size_t first_slots = 8;

// One thread's values by id. It goes with its last entry, so it outlives
// every entry whatever order the exit run takes. Only its thread writes
// values, registrations and size, under the lock, since clear() and
// for_each() read them. A value is atomic: clear() and for_each() on other
// threads read it under the lock, while its own thread takes it out for
// deletion (take_value). get() reads size and values first: its whole path
// is the thread-local load, the size check and the indexed load.
template <typename Sync>
struct basic_table {
    typename Sync::template atomic<void*>* values;
    std::size_t size;
    basic_entry<Sync>** registrations;  // only ever touched by the owning thread
    std::size_t entries;  // in use, not spare
    basic_entry<Sync>* spare;
    basic_chunk<Sync>* chunks;  // beyond the first
    basic_table* previous;
    basic_table* next;
    typename Sync::template atomic<void*> first_values[first_slots];
    basic_entry<Sync>* first_registrations[first_slots];
    basic_chunk<Sync> first_chunk;
};

// Every live table, and the ids.
template <typename Sync>
struct basic_shared {
    typename Sync::mutex lock;
    basic_table<Sync>* tables;
    std::size_t* free_ids;  // room for every id ever handed out
    std::size_t free_count;
    std::size_t next_id;
    // for_each() calls under way, under the lock
    typename Sync::template atomic<std::size_t> walkers;
};

// The production seam. state() and current() hand out the variables below.
struct native_sync {
    template <typename U>
    using atomic = std::atomic<U>;
    using mutex = pthread_mutex_t;
    static void lock(mutex& m) { pthread_mutex_lock(&m); }
    static void unlock(mutex& m) { pthread_mutex_unlock(&m); }
    static constexpr std::memory_order order(site, std::memory_order written) { return written; }
    static basic_shared<native_sync>& state();
    // The calling thread's table: read, compared and assigned like a pointer.
    static basic_table<native_sync>*& current();
    // Where current() points while the thread has no table.
    static basic_table<native_sync>* no_table();
    static bool fork_handled();
};

using entry = basic_entry<native_sync>;
using entry_chunk = basic_chunk<native_sync>;
using table = basic_table<native_sync>;
using shared_state = basic_shared<native_sync>;

// Plain memory, never destroyed: threads may still end after static
// destructors have run.
inline shared_state shared = {PTHREAD_MUTEX_INITIALIZER, nullptr, nullptr, 0, 0, {0}};

// Every thread's table until it makes one: no slots, so get() needs no
// check for a missing table.
MIVRA_WEAVE_CONSTINIT inline table empty_table{};

// A plain pointer: glibc destroys thread_local objects that have destructors
// before the registry's run at thread exit.
MIVRA_WEAVE_CONSTINIT inline thread_local table* current = &empty_table;

inline shared_state& native_sync::state() {
    return shared;
}

inline table*& native_sync::current() {
    return detail::current;
}

inline table* native_sync::no_table() {
    return &empty_table;
}

// A child of fork() must not inherit the lock held by a thread it lacks.
inline void lock_for_fork() {
    pthread_mutex_lock(&shared.lock);
}

inline void unlock_after_fork() {
    pthread_mutex_unlock(&shared.lock);
}

inline bool native_sync::fork_handled() {
    static const bool handled =
        pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork) == 0;
    return handled;
}

// The lock, held for a scope. What must run under it takes a const held&,
// so a call without the lock does not compile.
template <typename Sync>
struct held {
    held() { Sync::lock(Sync::state().lock); }
    ~held() { Sync::unlock(Sync::state().lock); }
    held(const held&) = delete;
    held& operator=(const held&) = delete;
};

[[noreturn]] inline void not_imported() {
    std::fputs("mivra::per_thread used before mivra::import_registry() succeeded: call it in "
               "this module's exec slot, since each module keeps its own copy\n", stderr);
    std::abort();
}

template <typename Sync>
std::size_t take_id() {
    if (!Sync::fork_handled()) {
        throw std::bad_alloc();
    }
    auto& state = Sync::state();
    held<Sync> h;
    if (state.free_count > 0) {
        state.free_count -= 1;
        return state.free_ids[state.free_count];
    }
    // Reused ids keep this small; growing it here lets give_back_id never fail.
    void* grown = std::realloc(state.free_ids, (state.next_id + 1) * sizeof(std::size_t));
    if (grown == nullptr) {
        throw std::bad_alloc();
    }
    state.free_ids = static_cast<std::size_t*>(grown);
    return state.next_id++;
}

template <typename Sync>
void give_back_id(const held<Sync>&, std::size_t id) {
    auto& state = Sync::state();
    assert(state.free_count < state.next_id);
    state.free_ids[state.free_count] = id;
    state.free_count += 1;
}

// Frees this thread's table once no entry of it is in use.
template <typename Sync>
void release_table(basic_table<Sync>* t) {
    auto& mine = Sync::current();
    assert(t == mine);
    if (t->entries != 0) {
        return;
    }
    {
        held<Sync> h;
        (t->previous != nullptr ? t->previous->next : Sync::state().tables) = t->next;
        if (t->next != nullptr) {
            t->next->previous = t->previous;
        }
    }
    while (t->chunks != nullptr) {
        basic_chunk<Sync>* next = t->chunks->next;
        delete t->chunks;
        t->chunks = next;
    }
    if (t->values != t->first_values) {
        delete[] t->values;
        delete[] t->registrations;
    }
    delete t;
    mine = Sync::no_table();
}

template <typename Sync>
void add_spares(basic_table<Sync>* t, basic_chunk<Sync>* chunk) {
    for (basic_entry<Sync>& e : chunk->entries) {
        e.next_spare = t->spare;
        t->spare = &e;
    }
}

template <typename Sync = native_sync>
basic_table<Sync>* this_table() {
    auto& mine = Sync::current();
    if (mine == nullptr || mine == Sync::no_table()) {
        auto* t = new basic_table<Sync>();
        t->values = t->first_values;
        t->registrations = t->first_registrations;
        t->size = first_slots;
        add_spares(t, &t->first_chunk);
        held<Sync> h;
        auto& state = Sync::state();
        t->next = state.tables;
        if (t->next != nullptr) {
            t->next->previous = t;
        }
        state.tables = t;
        mine = t;
    }
    return mine;
}

template <typename Sync>
void grow(basic_table<Sync>* t, std::size_t id) {
    [[maybe_unused]] auto& mine = Sync::current();
    assert(t == mine);
    std::size_t size = std::max(id + 1, 2 * t->size);
    auto* values = new typename Sync::template atomic<void*>[size]();
    basic_entry<Sync>** registrations = nullptr;
    try {
        registrations = new basic_entry<Sync>*[size]();
    } catch (...) {
        delete[] values;
        throw;
    }
    auto* old_values = t->values;
    basic_entry<Sync>** old_registrations = t->registrations;
    {
        held<Sync> h;
        // Relaxed: only this thread writes its values, and walks wait for the lock.
        for (std::size_t i = 0; i < t->size; ++i) {
            values[i].store(old_values[i].load(std::memory_order_relaxed),
                            std::memory_order_relaxed);
            registrations[i] = old_registrations[i];
        }
        t->values = values;
        t->registrations = registrations;
        t->size = size;
    }
    if (old_values != t->first_values) {
        delete[] old_values;
        delete[] old_registrations;
    }
}

template <typename Sync>
basic_entry<Sync>* new_entry(basic_table<Sync>* t, std::size_t id) {
    [[maybe_unused]] auto& mine = Sync::current();
    assert(t == mine);
    if (t->spare == nullptr) {
        auto* chunk = new basic_chunk<Sync>;
        chunk->next = t->chunks;
        t->chunks = chunk;
        add_spares(t, chunk);
    }
    basic_entry<Sync>* e = t->spare;
    t->spare = e->next_spare;
    *e = basic_entry<Sync>{e, t, id, false, {nullptr}};
    t->entries += 1;
    return e;
}

// Makes an entry that its slot no longer holds a spare again, and frees the
// table with the last entry in use.
template <typename Sync>
void retire_entry(basic_table<Sync>* t, basic_entry<Sync>* e) {
    [[maybe_unused]] auto& mine = Sync::current();
    assert(t->entries > 0);
    assert(t == mine);
    assert(e->owner == mine);
    e->next_spare = t->spare;
    t->spare = e;
    t->entries -= 1;
    release_table(t);
}

// Takes the slot's registration away, if the registry still holds it for
// this thread; one that the exit run under way is still to call stays. The
// caller retires or reuses the entry it gets.
template <typename Sync>
[[nodiscard]] basic_entry<Sync>* drop_registration(basic_table<Sync>* t, std::size_t id) {
    basic_entry<Sync>* e = t->registrations[id];
    if (e == nullptr || registry.unregister_destructor(&e->cell) == 0) {
        return nullptr;
    }
    t->registrations[id] = nullptr;
    return e;
}

// This thread's table with slot id empty and an entry for it: a new one,
// not yet registered, or one whose exit call is still to come.
template <typename Sync>
basic_table<Sync>* reserve_slot(std::size_t id) {
    basic_table<Sync>* t = this_table<Sync>();
    try {
        if (id >= t->size) {
            grow(t, id);
        }
        if (basic_entry<Sync>* stale = drop_registration(t, id)) {
            // Registered anew when its value is made, after the thread's others.
            *stale = basic_entry<Sync>{stale, t, id, false, {nullptr}};
            t->registrations[id] = stale;
        }
        if (t->registrations[id] == nullptr) {
            t->registrations[id] = new_entry(t, id);
        }
    } catch (...) {
        release_table(t);
        throw;
    }
    return t;
}

// Undoes reserve_slot after the value could not be made.
template <typename Sync>
void abandon_slot(basic_table<Sync>* t, std::size_t id) {
    basic_entry<Sync>* e = t->registrations[id];
    if (!e->registered) {
        t->registrations[id] = nullptr;
        retire_entry(t, e);
    }
}

// This thread's value out of its slot, for deletion. No lock unless a walk
// is under way: a walk that starts after the exchange finds the slot empty,
// and one that may hold the value holds the lock until it is done with it.
// The exchange and the walkers load here, with walking's fetch_add and
// for_each()'s load of the value, are a store-buffering handshake: each side
// writes its variable, then reads the other's. It needs seq_cst on all four:
// with any one of them weaker, even acquire or release, both sides may read
// the old value, this one no walk and the walk the box, deleted under its f.
template <typename Sync>
void* take_value(basic_table<Sync>* t, std::size_t id) {
    [[maybe_unused]] auto& mine = Sync::current();
    assert(t == mine);
    void* b = t->values[id].exchange(
        nullptr, Sync::order(site::take_exchange, std::memory_order_seq_cst));  // handshake
    if (b == nullptr) {
        return nullptr;
    }
    auto& walkers = Sync::state().walkers;
    // handshake
    if (walkers.load(Sync::order(site::take_walkers, std::memory_order_seq_cst)) != 0) {
        held<Sync> h;  // waits for the walk
    }
    return b;
}

// Counts a for_each() in, with the lock held. The increment is the walk's
// write in take_value's handshake. The decrement releases: a take_value that
// reads the lowered count skips the lock, so only this release puts the
// walk's use of a box before that box's deletion. Nothing needs it seq_cst.
template <typename Sync>
struct walking {
    explicit walking(const held<Sync>&) {
        Sync::state().walkers.fetch_add(
            1, Sync::order(site::walk_enter, std::memory_order_seq_cst));  // handshake
    }
    ~walking() {
        auto order = Sync::order(site::walk_leave, std::memory_order_release);
        Sync::state().walkers.fetch_sub(1, order);
    }
    walking(const walking&) = delete;
    walking& operator=(const walking&) = delete;
};

// Registered for every entry: runs at its thread's exit. The entry leaves
// its slot first, so a T's destructor that calls get() on this same
// per_thread gets a fresh value with a registration of its own; it is freed
// only after, since the table must outlive T's destructor.
template <typename Sync = native_sync>
void exit_entry(void* cell) {
    auto* e = static_cast<basic_entry<Sync>*>(cell);
    [[maybe_unused]] auto& mine = Sync::current();
    assert(e->owner == mine);
    basic_table<Sync>* t = e->owner;
    t->registrations[e->id] = nullptr;
    if (void* b = take_value(t, e->id)) {
        e->destroy(b);
    }
    retire_entry(t, e);
}

// No lock: only this thread writes a value in, and the release pairs with
// the acquire of a clear() or for_each() that finds it.
template <typename Sync>
void publish(basic_table<Sync>* t, std::size_t id, void* b, void (*destroy)(void*)) {
    [[maybe_unused]] auto& mine = Sync::current();
    assert(t == mine);
    basic_entry<Sync>* e = t->registrations[id];
    e->destroy = destroy;
    t->values[id].store(b, Sync::order(site::publish, std::memory_order_release));
    if (!e->registered) {
        e->registered = true;
        registry.register_destructor(&e->cell, exit_entry<Sync>);
    }
}

// Every thread's value for id, linked for delete_boxes.
template <typename T, typename Sync>
box_of<T>* detach_all(const held<Sync>&, std::size_t id) {
    box_of<T>* detached = nullptr;
    for (basic_table<Sync>* t = Sync::state().tables; t != nullptr; t = t->next) {
        if (id < t->size) {
            // Pairs with publish()'s release. The caller's guarantee already
            // puts a value's making before clear(), and the model passes
            // without it; it keeps a value made in breach of that whole.
            auto* b = static_cast<box_of<T>*>(
                t->values[id].exchange(nullptr, std::memory_order_acquire));
            if (b != nullptr) {
                b->next = detached;
                detached = b;
            }
        }
    }
    return detached;
}

template <typename T>
void delete_boxes(box_of<T>* b) {
    while (b != nullptr) {
        box_of<T>* next = b->next;
        delete b;
        b = next;
    }
}

}  // namespace detail

// False with the Python exception pending; call with the interpreter attached.
inline bool import_registry() {
    return _py_import_wvls_registry(&detail::registry) == 0;
}

// Sync is the seam the model tests set (see detail::native_sync); code
// outside them leaves it to its default.
template <typename T, typename Sync = detail::native_sync>
class per_thread {
public:
    per_thread() {
        static_assert(std::is_default_constructible<T>::value,
                      "per_thread<T>() makes each T with T(): give T a default constructor, "
                      "or pass a factory");
    }
    // factory makes each thread's T, on that thread; T needs no T().
    explicit per_thread(std::function<T()> factory) : factory_(std::move(factory)) {}
    per_thread(const per_thread&) = delete;
    per_thread& operator=(const per_thread&) = delete;

    // Deletes every thread's T, as clear() does, and frees the id for reuse.
    ~per_thread() {
        detail::box_of<T>* detached = nullptr;
        {
            detail::held<Sync> h;
            detached = detail::detach_all<T>(h, id_);
            detail::give_back_id(h, id_);
        }
        detail::delete_boxes(detached);
    }

    // This thread's T, made on first use. Throws what making it throws.
    T& get() {
        detail::basic_table<Sync>* t = Sync::current();
        if (id_ < t->size) {
            // Relaxed: only this thread stores into its slot.
            void* b = t->values[id_].load(std::memory_order_relaxed);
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
        detail::basic_table<Sync>* t = Sync::current();
        if (id_ >= t->size ||  // relaxed, as in get()
            t->values[id_].load(std::memory_order_relaxed) == nullptr) {
            return;
        }
        detail::basic_entry<Sync>* e = detail::drop_registration(t, id_);
        if (e == nullptr) {
            return;  // its registration is in the exit run under way
        }
        if (void* b = detail::take_value(t, id_)) {
            detail::destroy_box<T>(b);
        }
        // Freed only now: T's destructor may still use the table.
        detail::retire_entry(t, e);
    }

    // Deletes every thread's T now, on the calling thread, under the same
    // guarantee as the destructor's; each thread's next get() makes a new one.
    void clear() {
        detail::box_of<T>* detached = nullptr;
        {
            detail::held<Sync> h;
            detached = detail::detach_all<T>(h, id_);
        }
        detail::delete_boxes(detached);
    }

    // Calls f(T&) on every thread's T, under a lock that keeps values from
    // being deleted meanwhile, and so threads holding one from ending. A
    // value made meanwhile is seen whole or not at all. The values of
    // running threads are in use by them: f reads or
    // writes only what T makes safe to share (atomics, T's own lock). f must
    // not make, reset or clear values of any per_thread, construct or destroy
    // one, nor wait for a thread that may do so: that would deadlock.
    template <typename F>
    void for_each(F&& f) {
        detail::held<Sync> h;
        detail::walking<Sync> w(h);
        for (auto* t = Sync::state().tables; t != nullptr; t = t->next) {
            if (id_ < t->size) {
                // The walk's read of take_value's handshake: seq_cst.
                void* b = t->values[id_].load(
                    Sync::order(detail::site::walk_load, std::memory_order_seq_cst));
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
        detail::basic_table<Sync>* t = detail::reserve_slot<Sync>(id_);
        detail::box_of<T>* b = nullptr;
        try {
            b = new_box();
        } catch (...) {
            detail::abandon_slot(t, id_);
            throw;
        }
        detail::publish(t, id_, b, detail::destroy_box<T>);
        return b->value;
    }

    // T() is named only where T has it, so a factory serves a T without one.
    // An empty factory is T(), or std::bad_function_call where there is none.
    detail::box_of<T>* new_box() const {
        if constexpr (std::is_default_constructible<T>::value) {
            if (!factory_) {
                return new detail::box_of<T>();
            }
        }
        return new detail::box_of<T>(factory_);
    }

    std::size_t id_ = detail::take_id<Sync>();
    std::function<T()> factory_;
};

}  // namespace mivra

#undef MIVRA_WEAVE_CONSTINIT

#endif  // C++17
#endif  // MIVRA_WEAVE_HPP
