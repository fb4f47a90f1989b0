"""The kernel on 100 new threads, then on this one."""

import cython_scratch

print(cython_scratch.run(100, 2000), cython_scratch.work(10), cython_scratch.live_buffers())
