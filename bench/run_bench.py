"""What quenz-run costs, each case beside its floor in the same run: the CPU time (user +
system) of whole processes, every child counted, the least of several runs taken in turn.

    python3 bench/run_bench.py BUILD_DIR [LINES]

  - a captured line: `quenz-run --no-preload cat FILE` of LINES short lines, less `cat FILE` into
    a pipe (PROGRAM's own write), against LINES quenz messages of the same size to the same
    sinks (a log file, no terminal);
  - a program printing LINES short lines through C's stdio under quenz-run (the preload's line
    buffering on), against the same program with its stdout line-buffered on a pipe to cat: the
    wall time the program takes, and the CPU time of all processes;
  - quenz-run's start: `quenz-run --no-preload true` against `true` (wall, least of 50).
"""
import os
import resource
import subprocess
import sys
import tempfile
import time


def measure(command, env, rounds):
    """(least CPU seconds of all children, least wall seconds) of a shell command."""
    cpu = wall = None
    for _ in range(rounds):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        started = time.monotonic()
        subprocess.run(command, shell=True, env=env, check=True)
        spent = time.monotonic() - started
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        used = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        cpu = used if cpu is None else min(cpu, used)
        wall = spent if wall is None else min(wall, spent)
    return cpu, wall


def main():
    build = os.path.abspath(sys.argv[1])
    lines = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
    run = os.path.join(build, "tools", "quenz-run", "quenz-run")
    host = os.path.join(build, "tests", "quenz_run_host")
    with tempfile.TemporaryDirectory() as folder:
        text = os.path.join(folder, "lines.txt")
        with open(text, "w") as out:
            for i in range(lines):
                out.write(f"line {i}\n")
        logger = os.path.join(folder, "logger")
        source = os.path.join(folder, "logger.c")
        with open(source, "w") as out:
            out.write('#include <quenz/quenz.h>\n#include <stdlib.h>\n'
                      'int main(int argc, char** argv) { long n = atol(argv[1]);\n'
                      '  for (long i = 0; i < n; ++i) QUENZ_LOG_INFO("stdout", "line %ld", i);\n'
                      '  return 0; }\n')
        here = os.path.dirname(os.path.abspath(__file__))
        subprocess.run(["cc", "-O2", source, "-I", os.path.join(here, "..", "src"), "-L", build,
                        "-lquenz", f"-Wl,-rpath,{build}", "-o", logger], check=True)
        log = os.path.join(folder, "job.log")
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUENZ_")}
        env.update(QUENZ_FILE=log, QUENZ_STREAM="none", QUENZ_LOG="INFO")
        cases = {
            "quenz line": f"{logger} {lines}; rm -f {log}",
            "captured (quenz-run cat)": f"{run} --no-preload cat {text}; rm -f {log}",
            "cat into a pipe": f"cat {text} | cat > /dev/null",
            "program under quenz-run": f"{run} {host} lines {lines}; rm -f {log}",
            "program line-buffered to cat": f"stdbuf -oL {host} lines {lines} | cat > /dev/null",
        }
        best = {name: (None, None) for name in cases}
        for _ in range(5):  # in turn, so that the machine's state meets every case alike
            for name, command in cases.items():
                cpu, wall = measure(command, env, 1)
                old_cpu, old_wall = best[name]
                best[name] = (cpu if old_cpu is None else min(cpu, old_cpu),
                              wall if old_wall is None else min(wall, old_wall))
        start = measure(f"{run} --no-preload true", dict(env, QUENZ_FILE=""), 50)[1]
        alone = measure("true", env, 50)[1]

    ns = {name: cpu / lines * 1e9 for name, (cpu, _) in best.items()}
    captured = ns["captured (quenz-run cat)"] - ns["cat into a pipe"]
    print(f"{lines} lines; CPU of every process, least of 5 in turn")
    for name, (cpu, wall) in best.items():
        print(f"  {name:32} {cpu:7.3f} s cpu {wall:7.3f} s wall  {ns[name]:7.0f} ns a line")
    print(f"a captured line: {captured:.0f} ns beside {ns['quenz line']:.0f} ns for a quenz line: "
          f"{captured / ns['quenz line']:.2f}x (goal <= 2)")
    under = best["program under quenz-run"][1]
    floor = best["program line-buffered to cat"][1]
    print(f"the printing program's speed under quenz-run: {floor / under:.2f}x its speed "
          f"line-buffered to cat (goal >= 0.8); all processes' CPU "
          f"{best['program under quenz-run'][0] / best['program line-buffered to cat'][0]:.2f}x")
    print(f"quenz-run's start: {(start - alone) * 1000:.1f} ms more than `true` alone "
          f"({start * 1000:.1f} against {alone * 1000:.1f} ms, least of 50; goal <= 5)")


if __name__ == "__main__":
    main()
