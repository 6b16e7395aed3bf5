"""One rank of a torchrun job: logs from Python, through logging, and from native code.

With WORKER_KERNEL (a native extension's path) and WORKER_SYNC_DIR set, the rank instead logs
a burst of 300 messages from native code, leaves a mark, and rank 2 crashes inside the
extension once every rank has marked; the others wait for torchrun to stop them. With
WORKER_RAISE set, rank 2 raises an uncaught exception instead of logging its lines.
"""
import ctypes
import logging
import os
import time

import quenz

rank = quenz.global_rank()
kernel_path = os.environ.get("WORKER_KERNEL")
if kernel_path:
    kernel = ctypes.CDLL(kernel_path)
    kernel.kernel_burst(300)
    sync_dir = os.environ["WORKER_SYNC_DIR"]
    open(os.path.join(sync_dir, str(rank)), "w").close()
    if rank == 2:
        for _ in range(3000):
            if len(os.listdir(sync_dir)) == quenz.global_size():
                break
            time.sleep(0.01)
        kernel.kernel_crash()
    while True:
        time.sleep(1)

if os.environ.get("WORKER_RAISE") and rank == 2:
    quenz.warn("py", "rank 2 about to fail")
    raise RuntimeError("rank 2 found a NaN")

quenz.warn("py", f"python line of rank {rank}")
logging.basicConfig(handlers=[quenz.Handler()], level=logging.NOTSET)
logging.getLogger("train").warning("logging line of rank %d\nits second line", rank)
# Native code calls the library itself, with a C format.
quenz.library.quenz_log(3, b"native", b"kernels.cu", 7, b"native line of rank %d", ctypes.c_int(rank))
