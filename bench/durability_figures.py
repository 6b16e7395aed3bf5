#!/usr/bin/env python3
"""Measures what survives when things go wrong, the way users see it.

    bench/durability_figures.py BUILD_DIR [--quick]

Runs the test probe (BUILD_DIR/tests/quenz_probe) as a child process and reports:
  crash     messages in the log file and in a piped or redirected stdout after the process
            logs N messages (INFO, WARN, ERROR in turn, the last an ERROR) and dies
  burst     the same for N WARN messages and no ERROR
  live      how long after it is logged each of a message a second appears in the file
  signals   runs that hang when a SIGALRM handler logs while the main thread logs
  shared    torn lines and split messages when 8 processes share one stdout
  hydra     the same for `mpiexec.hydra -n 4`, where installed
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
QUICK = "--quick" in sys.argv
PROBE = os.path.join(BUILD, "tests", "quenz_probe")
SCRATCH = tempfile.mkdtemp(prefix="quenz-figures-")
MESSAGE = re.compile(rb"@m(\d+)")


def env(**extra):
    values = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "QUENZ_TIME": "0"}
    values.update({k: str(v) for k, v in extra.items()})
    return values


def messages(text):
    return len(set(MESSAGE.findall(text)))


def crash(kind):
    deaths = ["kill", "segv", "abort", "exit"]
    counts = [10, 100, 200, 1000]
    rows = []
    for death in deaths:
        for count in counts:
            for stdout_kind in ["pipe", "file"]:
                log = os.path.join(SCRATCH, "crash.log")
                out = os.path.join(SCRATCH, "stdout.txt")
                for path in (log, out):
                    if os.path.exists(path):
                        os.unlink(path)
                with open(out, "wb") as out_file:
                    run = subprocess.run(
                        [PROBE, kind, death, str(count)],
                        env=env(QUENZ_FILE=log),
                        stdout=subprocess.PIPE if stdout_kind == "pipe" else out_file,
                        stderr=subprocess.DEVNULL, timeout=60)
                piped = run.stdout if stdout_kind == "pipe" else open(out, "rb").read()
                in_file = open(log, "rb").read() if os.path.exists(log) else b""
                last = f"@m{count - 1}\n".encode()
                rows.append((death, count, stdout_kind, messages(in_file), messages(piped),
                             last in in_file and last in piped))
    print(f"\n{kind}: messages that reached the file and stdout")
    print(f"{'death':6} {'N':>5} {'stdout':6} {'file':>5} {'stdout':>6}  last one on both")
    for death, count, stdout_kind, in_file, piped, last in rows:
        print(f"{death:6} {count:5} {stdout_kind:6} {in_file:5} {piped:6}  {'yes' if last else 'no'}")
    whole = sum(1 for r in rows if r[3] == r[1] and r[4] == r[1])
    print(f"{whole} of {len(rows)} cases kept every message")


def live():
    log = os.path.join(SCRATCH, "live.log")
    count = 5 if QUICK else 12
    child = subprocess.Popen([PROBE, "every", "1000", str(count)], env=env(QUENZ_FILE=log),
                             stdout=subprocess.DEVNULL)
    seen, delays = 0, []
    while child.poll() is None or seen < count:
        text = open(log, "rb").read() if os.path.exists(log) else b""
        now = time.time() * 1000
        for line in text.splitlines()[seen:]:
            match = re.search(rb"at (\d+)", line)
            if match:
                delays.append(now - int(match.group(1)))
            seen += 1
        if child.poll() is not None and seen >= len(text.splitlines()):
            break
        time.sleep(0.005)
    delays.sort()
    print(f"\nlive: {len(delays)} messages a second apart; delay until the file shows them:"
          f" median {delays[len(delays) // 2]:.0f} ms, worst {delays[-1]:.0f} ms")


def signals():
    runs = 10 if QUICK else 100
    print(f"\nsignals: runs that hang (20 s limit) of {runs}, a SIGALRM handler logging while the"
          " main thread logs 20000 messages")
    for interval in ["20", "1000", "10000"]:
        for with_file in [False, True]:
            hangs = 0
            for _ in range(runs):
                extra = {"QUENZ_FILE": os.path.join(SCRATCH, "signals.log")} if with_file else {}
                try:
                    run = subprocess.run([PROBE, "signals", interval, "20000"], env=env(**extra),
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         timeout=20)
                    hangs += run.returncode != 0
                except subprocess.TimeoutExpired:
                    hangs += 1
            print(f"  every {interval:>5} µs, {'with' if with_file else 'no  '} file: {hangs} hang")
    fatal_hangs = 0
    for _ in range(runs):
        try:
            run = subprocess.run([PROBE, "signal-fatal", "200"], env=env(),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
            fatal_hangs += run.returncode != -6
        except subprocess.TimeoutExpired:
            fatal_hangs += 1
    print(f"  quenz_throw from the handler: {fatal_hangs} of {runs} did not abort at once")


WHOLE = re.compile(rb"\[(?:\d+/\d+\])?\[?WARN \]\[ *[0-9.]+\]\[out\] probe \(20\) +"
                   rb"@p(\d+)m(\d+) ([12])/2")


def torn_and_split(text, processes, count):
    torn = split = whole = 0
    pending = None
    for line in text.splitlines():
        if line.startswith(b"level="):
            continue
        match = re.fullmatch(rb"(?:\[\d+/\d+\])?\[WARN \]\[ *[0-9.]+\]\[out\] probe \(20\) +"
                             rb"@p(\d+)m(\d+) ([12])/2", line)
        if not match:
            torn += 1
            continue
        ident = match.group(1) + b" " + match.group(2)
        if match.group(3) == b"1":
            split += pending is not None
            pending = ident
        elif pending == ident:
            whole += 1
            pending = None
        else:
            split += 1
    return torn, split, whole, processes * count


def shared():
    count = 20000
    for kind in ["pipe", "file"]:
        out = os.path.join(SCRATCH, "shared.txt")
        with open(out, "wb") as out_file:
            read_fd, write_fd = os.pipe() if kind == "pipe" else (None, out_file.fileno())
            children = [subprocess.Popen([PROBE, "shared-stdout", str(p), str(count)],
                                         env=env(QUENZ_COLOR="OFF"), stdout=write_fd)
                        for p in range(8)]
            if kind == "pipe":
                os.close(write_fd)
                chunks = []
                while True:
                    chunk = os.read(read_fd, 1 << 16)
                    if not chunk:
                        break
                    chunks.append(chunk)
                os.close(read_fd)
            for child in children:
                child.wait()
        text = b"".join(chunks) if kind == "pipe" else open(out, "rb").read()
        torn, split, whole, expected = torn_and_split(text, 8, count)
        print(f"\nshared stdout ({kind}), 8 processes × {count} two-line messages: {torn} torn"
              f" lines, {split} split messages, {whole} of {expected} whole")


def hydra():
    launcher = shutil.which("mpiexec.hydra")
    if not launcher:
        print("\nhydra: mpiexec.hydra not installed")
        return
    count = 20000
    run = subprocess.run([launcher, "-n", "4", PROBE, "shared-stdout", "rank", str(count)],
                         env=env(QUENZ_COLOR="OFF"), stdout=subprocess.PIPE, timeout=300)
    torn, split, whole, expected = torn_and_split(run.stdout, 4, count)
    print(f"\nhydra -n 4, {count} two-line messages each: {torn} torn lines, {split} split"
          f" messages, {whole} of {expected} whole")


crash("crash")
crash("burst")
live()
signals()
shared()
hydra()
shutil.rmtree(SCRATCH)
