// The floors the road's register/unregister pair is held to, compiled into
// the loaded module that times them (a registry in a module of its own can
// do no better):
//  - key: the calls a list hung on the key's value makes, bare: read the head
//    (pthread_getspecific), malloc and set it (pthread_setspecific) to
//    register; read, set and free to unregister from an empty list;
//  - head: the list's head in a thread_local record beside the key, which is
//    set once per thread only so that its destructor frees the list at exit;
//    inlined into one pair's own function (head_pair), or through two
//    indirect calls as the road's are (head_calls).
// Each thread's lists are freed at its exit, the registry's cells unread.
#ifndef MIVRA_BENCH_FLOORS_H
#define MIVRA_BENCH_FLOORS_H

#include <pthread.h>

#include <cstdlib>

#include "mivra_weave.h"

namespace floors {

struct node {
    void** cell;
    wvls_destructor_t destructor;
    node* next;
};

struct alignas(64) record {
    node* head;
    bool hung;
};

inline pthread_key_t head_key;
inline pthread_key_t list_key;
inline constinit thread_local record mine = {nullptr, false};

inline void free_list(node* n) {
    while (n != nullptr) {
        node* next = n->next;
        std::free(n);
        n = next;
    }
}

inline void free_record(void* arg) {
    auto* r = static_cast<record*>(arg);
    free_list(r->head);
    r->head = nullptr;
    r->hung = false;
}

inline node* made(void** cell, wvls_destructor_t destructor, node* next) {
    auto* n = static_cast<node*>(std::malloc(sizeof(node)));
    if (n == nullptr) {
        std::abort();
    }
    *n = {cell, destructor, next};
    return n;
}

// Removes every node of cell from the list at *link; 1 if any.
inline int unlink(node** link, void** cell) {
    int found = 0;
    while (*link != nullptr) {
        node* n = *link;
        if (n->cell != cell) {
            link = &n->next;
            continue;
        }
        *link = n->next;
        std::free(n);
        found = 1;
    }
    return found;
}

inline void key_register(void** cell, wvls_destructor_t destructor) {
    node* head = static_cast<node*>(pthread_getspecific(list_key));
    pthread_setspecific(list_key, made(cell, destructor, head));
}

inline int key_unregister(void** cell) {
    node* head = static_cast<node*>(pthread_getspecific(list_key));
    int found = unlink(&head, cell);
    pthread_setspecific(list_key, head);
    return found;
}

inline void head_register(void** cell, wvls_destructor_t destructor) {
    record& r = mine;
    r.head = made(cell, destructor, r.head);
    if (!r.hung) [[unlikely]] {
        pthread_setspecific(head_key, &r);
        r.hung = true;
    }
}

inline int head_unregister(void** cell) {
    return unlink(&mine.head, cell);
}

// One pair in a function of its own, as a call site makes it: the record's
// address is taken for each pair, as each call into the road takes it.
// Inlined into a timing loop, the compiler would take it once for all the
// loop's pairs, which no call from another module can do.
[[gnu::noinline]] inline void head_pair(void** cell, wvls_destructor_t destructor) {
    head_register(cell, destructor);
    head_unregister(cell);
}

// The cell's address, unknown to the compiler from here on: head_pair gets
// no copy made for one cell, that would take the cell's address itself.
inline void** opaque(void** cell) {
    __asm__("" : "+r"(cell));
    return cell;
}

[[gnu::noinline]] inline void head_register_call(void** cell, wvls_destructor_t destructor) {
    head_register(cell, destructor);
}

[[gnu::noinline]] inline int head_unregister_call(void** cell) {
    return head_unregister(cell);
}

// Filled at run time, so that the compiler cannot turn its calls direct.
inline wvls_registry_t head_calls = {nullptr, nullptr};

inline void init() {
    pthread_key_create(&head_key, free_record);
    pthread_key_create(&list_key, [](void* head) { free_list(static_cast<node*>(head)); });
    head_calls = {head_register_call, head_unregister_call};
}

}  // namespace floors

#endif
