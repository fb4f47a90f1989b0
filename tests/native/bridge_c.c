/* A C client of the header: it has to compile here on its own, and its copy
 * of the bridge is the one these wrappers call. */
#include "mivra_weave.h"

#include "bridge_c.h"

int bridge_c_register(void** cell, wvls_destructor_t destructor) {
    return _py_register_wvls_destructor(cell, destructor);
}

int bridge_c_unregister(void** cell, int* unregistered) {
    return _py_unregister_wvls_destructor(cell, unregistered);
}
