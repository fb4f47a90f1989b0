// mivra::per_thread as it was before it owned its values (each thread's
// value deleted only at that thread's exit, ids never reused), kept in a
// namespace of its own so that bench/per_thread_bench.cpp can time get()
// and first use plus thread exit against it.
#ifndef MIVRA_PER_THREAD_BEFORE_HPP
#define MIVRA_PER_THREAD_BEFORE_HPP

#include "mivra_weave.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <utility>

namespace mivra_before __attribute__((visibility("hidden"))) {
namespace detail {

inline wvls_registry_t registry = {nullptr, nullptr};
// Never reused, so a slot can never be mistaken for another object's.
inline std::atomic<std::size_t> next_id{0};

// One value. Its registration cell lives in the box and holds the box, so
// the cell read at thread exit is heap memory that the run itself frees.
struct box {
    void* cell;
    std::size_t id;
    void (*destroy)(box*);
};

template <typename T>
void destroy_box(box* b);

template <typename T>
struct box_of : box {
    T value;
    explicit box_of(std::size_t id) : box{nullptr, id, destroy_box<T>}, value() {
        cell = static_cast<box*>(this);
    }
    box_of(std::size_t id, const std::function<T()>& make)
        : box{nullptr, id, destroy_box<T>}, value(make()) {
        cell = static_cast<box*>(this);
    }
};

template <typename T>
void destroy_box(box* b) {
    delete static_cast<box_of<T>*>(b);
}

// This thread's boxes by id. It goes with its last box, so it outlives every
// box whatever order the exit run takes.
struct table {
    box** slots;
    std::size_t size;
    std::size_t live;  // boxes in slots, plus any being made
};

// A plain pointer: glibc destroys thread_local objects that have destructors
// before the registry's run at thread exit.
inline thread_local table* current = nullptr;

[[noreturn]] inline void not_imported() {
    std::fputs("mivra::per_thread used before mivra::import_registry() succeeded\n", stderr);
    std::abort();
}

inline void release_table(table* t) {
    if (t->live == 0) {
        std::free(t->slots);
        delete t;
        current = nullptr;
    }
}

// This thread's table with a slot for id, one more live entry reserved.
inline table* reserve_slot(std::size_t id) {
    table* t = current;
    if (t == nullptr) {
        t = new table{nullptr, 0, 0};
        current = t;
    }
    if (id >= t->size) {
        std::size_t size = std::max({id + 1, 2 * t->size, std::size_t{8}});
        void* grown = std::realloc(t->slots, size * sizeof(box*));
        if (grown == nullptr) {
            release_table(t);
            throw std::bad_alloc();
        }
        t->slots = static_cast<box**>(grown);
        std::fill(t->slots + t->size, t->slots + size, nullptr);
        t->size = size;
    }
    t->live += 1;
    return t;
}

// The slot is cleared first: a T's destructor may call get() on any
// per_thread, this one included, and then gets a fresh value.
inline void remove_box(box* b) {
    table* t = current;
    t->slots[b->id] = nullptr;
    b->destroy(b);
    t->live -= 1;
    release_table(t);
}

// Registered for every box: runs at its thread's exit.
inline void exit_box(void* b) {
    remove_box(static_cast<box*>(b));
}

}  // namespace detail

template <typename T>
class per_thread {
public:
    per_thread() = default;
    // factory makes each thread's T, on that thread.
    explicit per_thread(std::function<T()> factory) : factory_(std::move(factory)) {}
    per_thread(const per_thread&) = delete;
    per_thread& operator=(const per_thread&) = delete;

    // This thread's T, made on first use. Throws what making it throws.
    T& get() {
        detail::table* t = detail::current;
        if (t != nullptr && id_ < t->size && t->slots[id_] != nullptr) {
            return static_cast<detail::box_of<T>*>(t->slots[id_])->value;
        }
        return make();
    }

    // Deletes this thread's T now, if it has one. Called from a T's
    // destructor during the thread's exit, it leaves a T that this run is
    // still to delete to the run.
    void reset() {
        detail::table* t = detail::current;
        if (t == nullptr || id_ >= t->size || t->slots[id_] == nullptr) {
            return;
        }
        detail::box* b = t->slots[id_];
        if (detail::registry.unregister_destructor(&b->cell) == 0) {
            return;  // its registration is in the exit run under way
        }
        detail::remove_box(b);
    }

private:
    T& make() {
        if (detail::registry.register_destructor == nullptr) {
            detail::not_imported();
        }
        detail::table* t = detail::reserve_slot(id_);
        detail::box_of<T>* b = nullptr;
        try {
            b = factory_ ? new detail::box_of<T>(id_, factory_) : new detail::box_of<T>(id_);
        } catch (...) {
            t->live -= 1;
            detail::release_table(t);
            throw;
        }
        t->slots[id_] = b;
        detail::registry.register_destructor(&b->cell, detail::exit_box);
        return b->value;
    }

    std::size_t id_ = detail::next_id.fetch_add(1, std::memory_order_relaxed);
    std::function<T()> factory_;
};

}  // namespace mivra_before

#endif  // MIVRA_PER_THREAD_BEFORE_HPP
