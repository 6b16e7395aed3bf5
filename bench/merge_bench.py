"""Times `python3 -m quenz merge` on a job's worth of per-rank files and reports its peak memory.

    PYTHONPATH=build/python python3 bench/merge_bench.py [FILES [LINES]]

Writes FILES (256) files of LINES (10,000) lines each, as ranks of one job write them (times
that grow and interleave across ranks, one message in ten of three lines), merges them into
/dev/null with the merge engine the package finds and without it, and prints for each the wall time,
lines per second and CPU time beside that of `sort -m` on the same files, and the peak resident
memory of the two.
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
        runs = []
        # With the merge engine the package finds (its reader takes files of one rank each),
        # then without it: the standard library's reader alone, as where none can load.
        for env in (os.environ, dict(os.environ, QUENZ_MERGE_ENGINE="")):
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.perf_counter()
            with open(os.devnull, "wb") as sink:
                subprocess.run([sys.executable, "-m", "quenz", "merge", *paths], stdout=sink,
                               check=True, env=env)
            seconds = time.perf_counter() - start
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
            runs.append((seconds, cpu))
        peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        # The floor: sort's k-way merge of the same files on the elapsed field (no grouping of
        # a message's lines, no filters), its CPU time beside merge's.
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        with open(os.devnull, "wb") as sink:
            subprocess.run(["sort", "-m", "-s", "-t]", "-k3.2,3n", *paths], stdout=sink,
                           check=True, env=dict(os.environ, LC_ALL="C"))
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        sort_cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    total = files * lines
    print(f"{files} files x {lines} lines ({size / 1e6:.0f} MB), peak memory "
          f"{peak_kib / 1024:.0f} MiB, sort -m {sort_cpu:.2f} s CPU")
    for name, (seconds, cpu) in zip(("with the merge engine", "without it"), runs):
        print(f"  {name}: {seconds:.2f} s, {total / seconds / 1e6:.2f} M lines/s; "
              f"CPU {cpu:.2f} s ({cpu / sort_cpu:.1f}x sort -m)")


if __name__ == "__main__":
    main()
