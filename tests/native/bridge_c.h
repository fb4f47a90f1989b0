// The bridge's entry points as compiled from C.
#ifndef MIVRA_TESTS_BRIDGE_C_H
#define MIVRA_TESTS_BRIDGE_C_H

#include "mivra_weave.h"

#ifdef __cplusplus
extern "C" {
#endif

int bridge_c_register(void** cell, wvls_destructor_t destructor);
int bridge_c_unregister(void** cell, int* unregistered);

#ifdef __cplusplus
}
#endif

#endif
