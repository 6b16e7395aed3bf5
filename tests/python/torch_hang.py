"""One rank of a torchrun job that hangs for a while: ranks 0-2 wait in a gloo barrier while
rank 3 sleeps in a function of its own for HANG_SECONDS (default 8), then joins them."""
import os
import time

import torch.distributed as dist

import quenz


def sleepy_rank(seconds):
    time.sleep(seconds)


dist.init_process_group("gloo")
rank = dist.get_rank()
quenz.info("job", f"rank {rank} up")
if rank == dist.get_world_size() - 1:
    sleepy_rank(float(os.environ.get("HANG_SECONDS", "8")))
dist.barrier()
quenz.info("job", f"rank {rank} past the barrier")
dist.destroy_process_group()
