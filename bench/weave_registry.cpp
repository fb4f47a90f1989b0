// The registry's own translation unit, plus the hooks a benchmark needs
// that the module keeps internal: creating the key without an interpreter,
// knowing which key it is (to order stamp keys around it), the thread's
// newest node, and the size of a node.

#include "../native/_weave.cpp"

extern "C" {

__attribute__((visibility("default"))) void bench_weave_init(void) {
    pthread_once(&wvls_destructors_key_once, init_wvls_destructor_key);
}

__attribute__((visibility("default"))) wvls_key_t bench_weave_key(void) {
    return wvls_destructors_key;
}

// The calling thread's newest node, or null.
__attribute__((visibility("default"))) void* bench_weave_head(void) {
    return wvls_thread.head;
}

__attribute__((visibility("default"))) size_t bench_weave_node_size(void) {
    return sizeof(wvls_destructor_node);
}

}  // extern "C"
