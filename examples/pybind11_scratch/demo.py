"""Tasks on 4 new threads and on this one; what is left at exit."""

import atexit

# Registered before the import, so it runs after the module's own clean-up.
atexit.register(lambda: print("at exit:", workers.live_arenas()))

import pybind11_scratch as workers

print(workers.run(4, 1000), workers.run_here(10), workers.live_arenas())
