"""100 threads alive at once, each with a buffer of its own, then joined."""

import threading

import thread_cache

holding = threading.Barrier(101)  # the 100 threads and this one
done = threading.Event()


def use_buffer() -> None:
    thread_cache.buffer()  # made and registered on this thread's first use
    holding.wait()
    done.wait()


threads = [threading.Thread(target=use_buffer) for _ in range(100)]
for thread in threads:
    thread.start()
holding.wait()
print("while the threads run:", thread_cache.live_buffers())
done.set()
for thread in threads:
    thread.join()
print("once they are joined:", thread_cache.live_buffers())
