/* The C half of _mivra_road, for its C++ half. */
#ifndef MIVRA_TESTS_ROAD_H
#define MIVRA_TESTS_ROAD_H

#include "mivra_weave.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The registry filled by the C copy of the road. */
wvls_registry_t* road_c_registry(void);
int road_c_import(void);
/* See run_unattached in _mivra_road.cpp; called with the interpreter lock held. */
PyObject* road_c_run_unattached(const wvls_registry_t* registry, int threads);

#ifdef __cplusplus
}
#endif

#endif
