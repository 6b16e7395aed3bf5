"""One rank of a torchrun job: logs from Python, through logging, and from native code."""
import ctypes
import logging

import quenz

rank = quenz.global_rank()
quenz.warn("py", f"python line of rank {rank}")
logging.basicConfig(handlers=[quenz.Handler()], level=logging.NOTSET)
logging.getLogger("train").warning("logging line of rank %d\nits second line", rank)
# Native code calls the library itself, with a C format.
quenz.library.quenz_log(3, b"native", b"kernels.cu", 7, b"native line of rank %d", ctypes.c_int(rank))
