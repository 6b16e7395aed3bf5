"""Times `python3 -m quenz merge` on a job's worth of per-rank files and reports its peak memory.

    PYTHONPATH=build/python python3 bench/merge_bench.py [FILES [LINES]]

Writes FILES (256) files of LINES (10,000) lines each, as ranks of one job write them (times
that grow and interleave across ranks, one message in ten of three lines), merges them into
/dev/null, and prints the wall time, lines per second and the merge's peak resident memory, and
its CPU time beside that of `sort -m` on the same files.
Run it with LINES four times larger to see that memory does not follow the files' size.
"""
import os
import random
import resource
import subprocess
import sys
import tempfile
import time


def write_files(directory, files, lines):
    random.seed(7)
    paths = []
    for rank in range(files):
        path = os.path.join(directory, f"rank-{rank}.log")
        elapsed = random.random()
        with open(path, "w") as f:
            written = 0
            step = 0
            while written < lines:
                elapsed += random.random() * 0.02
                head = f"[{rank}/{files}][WARN ][{elapsed:6.2f}][train] trainer (120)"
                head = head.ljust(55 + len(f"[{rank}/{files}]") - 5)
                count = 3 if step % 10 == 0 else 1
                for part in range(min(count, lines - written)):
                    f.write(f"{head}step {step} loss {random.random():.4f} part {part}\n")
                    written += 1
                step += 1
        paths.append(path)
    return paths


def main():
    files = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    lines = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    with tempfile.TemporaryDirectory() as directory:
        paths = write_files(directory, files, lines)
        size = sum(os.path.getsize(p) for p in paths)
        start = time.perf_counter()
        with open(os.devnull, "wb") as sink:
            subprocess.run([sys.executable, "-m", "quenz", "merge", *paths], stdout=sink,
                           check=True)
        seconds = time.perf_counter() - start
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        peak_kib = usage.ru_maxrss
        merge_cpu = usage.ru_utime + usage.ru_stime
        # The floor: sort's k-way merge of the same files on the elapsed field (no grouping of
        # a message's lines, no filters), its CPU time beside merge's.
        with open(os.devnull, "wb") as sink:
            subprocess.run(["sort", "-m", "-s", "-t]", "-k3.2,3n", *paths], stdout=sink,
                           check=True, env=dict(os.environ, LC_ALL="C"))
        sort_cpu = resource.getrusage(resource.RUSAGE_CHILDREN)
        sort_cpu = sort_cpu.ru_utime + sort_cpu.ru_stime - merge_cpu
    total = files * lines
    print(f"{files} files x {lines} lines ({size / 1e6:.0f} MB): {seconds:.1f} s, "
          f"{total / seconds / 1e6:.2f} M lines/s, peak memory {peak_kib / 1024:.0f} MiB; "
          f"CPU {merge_cpu:.2f} s, sort -m {sort_cpu:.2f} s ({merge_cpu / sort_cpu:.1f}x)")


if __name__ == "__main__":
    main()
