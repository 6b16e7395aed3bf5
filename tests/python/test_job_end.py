"""A job's end, as a scheduler ends it: many processes appending to one log file and one JSON
file, each with the crash report on, all sent SIGTERM at once (or one of them while the others
go on). Every line of both files must be whole, every JSON line must parse, and no message may
be written twice: a dying process writes whole messages only.

Run by CTest with QUENZ_PROBE naming the probe host. QUENZ_JOB_END_ROUNDS=N runs every case N
times instead of the few a suite run takes.
"""
import json
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

PROBE = os.environ.get("QUENZ_PROBE", "")


def rounds(default):
    return int(os.environ.get("QUENZ_JOB_END_ROUNDS", "0") or 0) or default
HEADER = re.compile(rb"^\[\d+/\d+\]\[(?:ERROR|INFO |WARN |DEBUG|TRACE)\]\[ *[0-9.]+\]\[[a-z]+\] "
                    rb"+\S* ?(?:\(\d+\))? *(.*)$")


def start(folder, rank, size, mode, extra):
    env = dict(os.environ, QUENZ_CRASH="ON", QUENZ_FILE=os.path.join(folder, "job.log"),
               QUENZ_JSON=os.path.join(folder, "job.json"), QUENZ_STREAM="none",
               QUENZ_COLOR="OFF", RANK=str(rank), WORLD_SIZE=str(size), LOCAL_RANK=str(rank),
               LOCAL_WORLD_SIZE=str(size), **extra)
    return subprocess.Popen([PROBE, *mode], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def wait_until_logging(folder):
    path = os.path.join(folder, "job.log")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if os.path.exists(path) and os.path.getsize(path) > 200000:
            return
        time.sleep(0.01)


class JobEnd(unittest.TestCase):
    def setUp(self):
        if not PROBE:
            self.skipTest("QUENZ_PROBE names no probe")

    def check_files(self, folder):
        with open(os.path.join(folder, "job.log"), "rb") as log:
            data = log.read()
        self.assertTrue(data.endswith(b"\n"), data[-200:])
        seen = set()
        for line in data.splitlines():
            match = HEADER.match(line)
            self.assertIsNotNone(match, line[:300])
            text = match.group(1)
            if text.startswith(b"@"):
                self.assertEqual(text.count(b"@"), 1, line[:300])  # glued to another
                self.assertNotIn(text, seen, "written twice")
                seen.add(text)
        with open(os.path.join(folder, "job.json"), "rb") as objects:
            data = objects.read()
        self.assertTrue(data.endswith(b"\n"), data[-200:])
        messages = set()
        for line in data.splitlines():
            message = json.loads(line)["message"]  # raises on a torn object
            if message.startswith("@"):
                self.assertNotIn(message, messages, "written twice")
                messages.add(message)
        return seen

    def test_every_process_sent_sigterm_at_once(self):
        cases = [("one thread", ["many", "100000000"], {}),
                 ("one thread, a write-out window", ["many", "100000000"],
                  {"QUENZ_WRITE_OUT": "0.2"}),
                 ("four threads", ["threads", "100000000"], {})]
        for name, mode, extra in cases:
            for round_ in range(rounds(4)):
                with self.subTest(case=name, round=round_), tempfile.TemporaryDirectory() as work:
                    processes = [start(work, rank, 6, mode, extra) for rank in range(6)]
                    wait_until_logging(work)
                    for process in processes:
                        process.send_signal(signal.SIGTERM)
                    for process in processes:
                        self.assertEqual(process.wait(timeout=60), -signal.SIGTERM)
                    self.assertTrue(self.check_files(work))

    def test_one_process_ends_while_the_others_go_on(self):
        for round_ in range(rounds(4)):
            with self.subTest(round=round_), tempfile.TemporaryDirectory() as work:
                ending = start(work, 0, 4, ["many", "100000000"], {})
                others = [start(work, rank, 4, ["many", "150000"], {}) for rank in range(1, 4)]
                wait_until_logging(work)
                ending.send_signal(signal.SIGTERM)
                self.assertEqual(ending.wait(timeout=60), -signal.SIGTERM)
                for process in others:
                    self.assertEqual(process.wait(timeout=60), 0)
                seen = self.check_files(work)
                for rank in range(1, 4):  # the others' messages, every one
                    self.assertIn(f"@r{rank}m149999".encode(), seen)


    def test_one_process_crashes_while_the_others_go_on(self):
        if os.environ.get("QUENZ_SANITIZED") == "1":
            self.skipTest("a sanitizer takes the fault signals before the crash report")
        for death, code in (("segv", signal.SIGSEGV), ("abort", signal.SIGABRT)) * rounds(1):
            with self.subTest(death=death), tempfile.TemporaryDirectory() as work:
                others = [start(work, rank, 4, ["many", "150000"], {}) for rank in range(1, 4)]
                wait_until_logging(work)
                crashing = start(work, 0, 4, ["burst", death, "20000"], {})
                self.assertEqual(crashing.wait(timeout=60), -code)
                for process in others:
                    self.assertEqual(process.wait(timeout=60), 0)
                seen = self.check_files(work)
                self.assertIn(b"@m19999", seen)  # the crashing one's last message


class SecondSignals(unittest.TestCase):
    """More than one termination signal: each waits for the first one's write-out, which is not
    stuck on a reader, so the process still ends with every message and its termination line."""

    def setUp(self):
        if not PROBE:
            self.skipTest("QUENZ_PROBE names no probe")

    @staticmethod
    def tgkill(pid, tid, number):
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        libc.syscall(234, pid, tid, number)  # SYS_tgkill on x86-64

    def end(self, how):
        with tempfile.TemporaryDirectory() as work:
            process = start(work, 0, 2, ["threads", "100000000"], {})
            wait_until_logging(work)
            if how == "each thread":
                for task in os.listdir(f"/proc/{process.pid}/task"):
                    self.tgkill(process.pid, int(task), signal.SIGTERM)
            elif how == "twice":
                process.send_signal(signal.SIGTERM)
                time.sleep(0.003)
                process.send_signal(signal.SIGTERM)
            else:  # Ctrl-C twice
                process.send_signal(signal.SIGINT)
                time.sleep(0.01)
                process.send_signal(signal.SIGINT)
            status = process.wait(timeout=60)
            self.assertIn(status, (-signal.SIGTERM, -signal.SIGINT))
            JobEnd.check_files(self, work)
            with open(os.path.join(work, "job.log"), "rb") as log:
                self.assertRegex(log.read(), rb"\]\[crash\] +terminated by SIG(TERM|INT) ")

    def test_the_same_signal_to_every_thread(self):
        for round_ in range(rounds(6)):
            with self.subTest(round=round_):
                self.end("each thread")

    def test_two_signals_a_few_milliseconds_apart(self):
        for round_ in range(rounds(6)):
            with self.subTest(round=round_):
                self.end("twice")

    def test_ctrl_c_twice(self):
        for round_ in range(rounds(6)):
            with self.subTest(round=round_):
                self.end("ctrl-c")


if __name__ == "__main__":
    unittest.main()
