"""quenz-run from outside: the lines a program prints, as messages in the job's log; how it
ended; its signals; nothing lost, and memory bounded.

Run by CTest with QUENZ_RUN naming quenz-run and QUENZ_RUN_HOST the C test program.
"""
import json
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time
import unittest

RUN = os.environ.get("QUENZ_RUN", "")
HOST = os.environ.get("QUENZ_RUN_HOST", "")
SANITIZED = os.environ.get("QUENZ_SANITIZED") == "1"
# A header without a rank: 55 columns, the message after.
LINE = re.compile(r"^\[(ERROR|WARN |INFO |DEBUG|TRACE)\]\[ *([0-9.]+)\]\[([^\]]*)\] (\S*)")


class Run:
    """One run of quenz-run: its status, its standard output and error, its log file's messages
    as (level, seconds, tag, name, text) and its JSON file's objects."""

    def __init__(self, args, env=None, stdin=None, timeout=60, preload=True):
        self.folder = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.folder.name, "job.log")
        self.json = os.path.join(self.folder.name, "job.json")
        environment = {k: v for k, v in os.environ.items() if not k.startswith("QUENZ_")}
        environment.update(QUENZ_FILE=self.log, QUENZ_JSON=self.json, QUENZ_COLOR="OFF")
        environment.update(env or {})
        options = [] if preload and not SANITIZED else ["--no-preload"]
        process = subprocess.run([RUN, *options, *args], env=environment, input=stdin,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        self.status, self.out, self.err = process.returncode, process.stdout, process.stderr
        self.text = b""
        if os.path.exists(self.log):
            with open(self.log, "rb") as log:
                self.text = log.read()
        self.messages = []
        for line in self.text.decode("utf-8", "replace").splitlines():
            match = LINE.match(line)
            assert match, f"not a quenz line: {line!r}"
            level, at, tag, name = match.groups()
            self.messages.append((level.strip(), float(at), tag, name, line[55:]))
        self.objects = []
        if os.path.exists(self.json):
            with open(self.json, encoding="utf-8") as lines:
                self.objects = [json.loads(line) for line in lines]
        self.folder.cleanup()

    def texts(self, tag):
        return [m[4] for m in self.messages if m[2] == tag]

    def end(self):
        ends = [m for m in self.messages if m[2] == "run"]
        assert len(ends) == 1, self.messages
        return ends[0]


def memory_cgroup_of_its_own(limit):
    """A new memory cgroup under this process's own (cgroup v1), limited to `limit` bytes; its
    folder, or None where none can be made."""
    try:
        with open("/proc/self/cgroup") as cgroup:
            lines = cgroup.read().splitlines()
    except OSError:
        return None
    for line in lines:
        parts = line.split(":", 2)
        if len(parts) == 3 and "memory" in parts[1].split(","):
            folder = f"/sys/fs/cgroup/memory{parts[2].rstrip('/')}/quenz-run-test-{os.getpid()}"
            try:
                os.mkdir(folder)
            except OSError:
                return None
            try:
                with open(os.path.join(folder, "memory.limit_in_bytes"), "w") as out:
                    out.write(str(limit))
                with open(os.path.join(folder, "memory.memsw.limit_in_bytes"), "w") as out:
                    out.write(str(limit))
            except OSError:
                pass  # no swap accounting: the memory limit alone
            return folder
    return None


def shell(script, **kwargs):
    return Run(["bash", "-c", script], **kwargs)


@unittest.skipUnless(RUN and HOST, "QUENZ_RUN and QUENZ_RUN_HOST name the programs")
class Lines(unittest.TestCase):
    def test_lines_as_printed(self):
        # (what the program prints, the messages of its stdout)
        cases = [
            ("printf 'a\\nb\\n'", ["a", "b"]),
            ("printf 'dos\\r\\nline\\r\\n'", ["dos", "line"]),
            ("printf 'no end'", ["no end"]),
            ("printf 'half'; sleep 1; printf ' and the rest\\n'", ["half", " and the rest"]),
            ("printf 'a\\0b\\n'", ["a\\x00b"]),
            ("printf '\\033[31mred\\033[0m plain\\n'", ["red plain"]),
            ("printf '100%%%%\\n'", ["100%%"]),
            ("printf 'ends with a return\\r'", ["ends with a return"]),
            ("printf '\\r10%%\\r20%%\\r30%%\\n'", ["30%"]),
            ("printf '10%%\\r20%%\\r\\n'", ["20%"]),
        ]
        for script, expected in cases:
            with self.subTest(script=script):
                run = shell(script)
                self.assertEqual(run.status, 0, run.err)
                self.assertEqual(run.texts("stdout"), expected)

    def test_a_progress_bar_is_a_few_lines(self):
        script = ("for i in $(seq 1 400); do printf '\\rstep %d of 400' $i; sleep 0.002; done; "
                  "echo; echo after")
        run = shell(script, preload=False)
        lines = run.texts("stdout")
        self.assertEqual(lines[-2:], ["step 400 of 400", "after"])
        self.assertLess(len(lines), 5, lines)
        run = Run(["--progress", "0.3", "bash", "-c", script], preload=False)
        lines = run.texts("stdout")
        self.assertGreater(len(lines), 2, lines)  # states while it runs, then the last
        self.assertLess(len(lines), 40, lines)
        self.assertTrue(all(re.fullmatch(r"step \d+ of 400|after", l) for l in lines), lines)

    def test_levels_tags_and_the_file_field(self):
        run = shell("echo out; echo err >&2")
        self.assertIn(("INFO", "stdout", "bash", "out"), [(m[0], m[2], m[3], m[4]) for m in run.messages])
        self.assertIn(("WARN", "stderr", "bash", "err"), [(m[0], m[2], m[3], m[4]) for m in run.messages])
        run = Run(["--stdout-level", "debug", "--stderr-level=ERROR", "bash", "-c",
                   "echo out; echo err >&2"], env={"QUENZ_LOG": "DEBUG"})
        self.assertEqual(sorted((m[0], m[2]) for m in run.messages if m[2] != "run"),
                         [("DEBUG", "stdout"), ("ERROR", "stderr")])
        # The threshold and the per-tag levels decide, as for any quenz message.
        script = "echo out; echo err >&2"
        for env, kept in [({}, ["run", "stderr"]),  # DEBUG is below the default threshold
                          ({"QUENZ_LOG_TAGS": "stdout=DEBUG"}, ["run", "stderr", "stdout"]),
                          ({"QUENZ_LOG_TAGS": "stderr=ERROR"}, ["run"]),
                          ({"QUENZ_LOG": "ERROR"}, [])]:
            with self.subTest(env=env):
                run = Run(["--stdout-level", "DEBUG", "bash", "-c", script], env=env,
                          preload=False)
                self.assertEqual(sorted(m[2] for m in run.messages), kept)

    def test_a_bad_level_is_refused_before_the_program_starts(self):
        with tempfile.TemporaryDirectory() as folder:
            marker = os.path.join(folder, "started")
            run = Run(["--stdout-level", "LOUD", "touch", marker])
            self.assertEqual(run.status, 2)
            self.assertEqual(run.err.count(b"\n"), 1, run.err)  # one line
            self.assertIn(b'unknown level "LOUD"', run.err)
            self.assertFalse(os.path.exists(marker))

    def test_json_keeps_what_text_cannot(self):
        run = shell("printf 'bad \\377 byte\\n'; printf 'nul \\0 here\\n'")
        messages = [o["message"] for o in run.objects if o.get("tag") == "stdout"]
        self.assertEqual(messages, ["bad \ufffd byte", "nul \u0000 here"])
        self.assertIn(b"bad \xff byte", run.text)

    def test_a_line_longer_than_a_mebibyte_goes_in_parts(self):
        run = shell("head -c 2621440 /dev/zero | tr '\\0' x; echo", timeout=120)
        parts = run.texts("stdout")
        self.assertEqual([len(p) for p in parts], [1 << 20, 1 << 20, 524288])

    def test_memory_stays_bounded_whatever_the_program_prints(self):
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        run = Run(["--no-preload", "bash", "-c", "head -c 200000000 /dev/zero"],
                  env={"QUENZ_FILE": "", "QUENZ_JSON": "", "QUENZ_STREAM": "none"}, timeout=120)
        self.assertEqual(run.status, 0)
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        if peak > before:  # the largest child so far is this one
            self.assertLess(peak, 16 * 1024, "KiB")


@unittest.skipUnless(RUN and HOST, "QUENZ_RUN and QUENZ_RUN_HOST name the programs")
class TheProgram(unittest.TestCase):
    def test_lines_are_timed_when_printed(self):
        run = Run([HOST, "timed"])
        times = {m[4]: m[1] for m in run.messages if m[2] == "stdout"}
        # A second apart (both at the program's end, were its stdout not line-buffered); a
        # busy machine may read the first a little late.
        self.assertGreater(times["second"] - times["first"], 0.5, run.messages)

    @unittest.skipIf(SANITIZED, "a sanitized library cannot be preloaded")
    def test_quenz_messages_appear_once_with_their_own_header(self):
        run = Run([HOST, "logs"])
        # In time order; the captured lines reach the file through quenz-run, so a message
        # logged between two of them may come before both.
        self.assertEqual(sorted((m[2], m[4]) for m in run.messages if m[2] != "run"),
                         [("app", "logged"), ("stdout", "printed"), ("stdout", "printed again")])
        self.assertEqual(run.text.count(b"logged"), 1)
        # On the terminal too, once, with its own header and not inside a captured line.
        self.assertEqual(run.out.count(b"logged"), 1)
        self.assertRegex(run.out, rb"(^|\n)\[INFO \]\[ *[0-9.]+\]\[app\] run_host \(\d+\) +logged\n")

    @unittest.skipIf(SANITIZED, "a sanitized library cannot be preloaded")
    def test_python_prints_and_its_traceback(self):
        run = Run([sys.executable, "-c", "print('hello'); import sys; "
                   "sys.stdout.flush(); raise ValueError('boom')"])
        self.assertEqual(run.status, 1)
        self.assertIn("hello", run.texts("stdout"))
        errors = run.texts("stderr")
        self.assertEqual(errors[0], "Traceback (most recent call last):")
        self.assertEqual(errors[-1], "ValueError: boom")

    def test_the_end_line(self):
        # (script, level, text, status quenz-run ends with)
        cases = [("exit 0", "INFO", r"exited with status 0 after \d+\.\d\d s, peak memory [0-9.]+ MiB", 0),
                 ("exit 3", "ERROR", r"exited with status 3 after ", 3),
                 ("kill -KILL $$", "ERROR", r"killed by SIGKILL \(signal 9\) after ", -9),
                 ("kill -SEGV $$", "ERROR", r"killed by SIGSEGV \(signal 11\) after ", -11)]
        for script, level, text, status in cases:
            with self.subTest(script=script):
                run = shell(script, preload=False)
                self.assertEqual(run.status, status)
                level_, _, _, name, said = run.end()
                self.assertEqual((level_, name), (level, "bash"))
                self.assertRegex(said, "^" + text)
                self.assertNotIn("out-of-memory", said)

    def test_the_out_of_memory_killer_is_named(self):
        folder = memory_cgroup_of_its_own(64 << 20)
        if folder is None:
            self.skipTest("no memory cgroup of its own can be made here (root and cgroup v1 "
                          "or a delegated v2 hierarchy)")
        try:
            procs = os.path.join(folder, "cgroup.procs")
            run = Run(["sh", "-c", f"echo $$ > {procs}; exec {RUN} --no-preload {sys.executable} "
                       "-c 'x = [bytearray(1 << 20) for _ in range(1000)]'"], preload=False)
        finally:
            os.rmdir(folder)
        # The shell that moved itself there exec'd the inner quenz-run: nothing else is in the
        # cgroup. (The outer one's cgroup saw no kill of its own.)
        ends = {m[3]: m[4] for m in run.messages if m[2] == "run"}
        self.assertNotIn("out-of-memory", ends["sh"])
        self.assertRegex(ends["python3"], r"^killed by SIGKILL \(signal 9\) after .*: the kernel's "
                                       r"out-of-memory killer ended it$")

    def test_what_starts_something_is_for_the_program_alone(self):
        # Within quenz-run these start nothing: no report of its own quiet, no crash report of
        # the signal it ends itself with.
        run = Run(["bash", "-c", "sleep 0.8; kill -SEGV $$"], preload=False,
                  env={"QUENZ_CRASH": "ON", "QUENZ_STACKS_QUIET": "0.2",
                       "QUENZ_STACKS_SIGNAL": "USR1", "QUENZ_WRITE_OUT": "0.1"})
        self.assertEqual(run.status, -signal.SIGSEGV)
        self.assertEqual([m[2] for m in run.messages], ["run"], run.messages)

    def test_a_stream_that_is_another_file_now_is_none(self):
        # What the library does when the descriptor quenz-run named shows another file: it
        # writes no terminal stream rather than into a capture.
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUENZ_")}
        env.update(QUENZ_COLOR="OFF", QUENZ_RUN_STDOUT="1:0:0")
        out = subprocess.run([HOST, "logs"], env=env, stdout=subprocess.PIPE,
                             timeout=30).stdout
        self.assertEqual(out, b"printed\nprinted again\n")

    def test_a_program_that_cannot_start(self):
        run = Run(["/nonexistent/program"])
        self.assertEqual(run.status, 127)
        self.assertIn(b"cannot run /nonexistent/program", run.err)

    def test_every_line_printed_before_a_sigkill(self):
        run = Run([HOST, "killed", "20000"], timeout=120)
        self.assertEqual(run.status, -signal.SIGKILL)
        lines = run.texts("stdout")
        self.assertEqual(lines, [f"line {i} of 20000" for i in range(20000)])
        self.assertRegex(run.end()[4], r"^killed by SIGKILL \(signal 9\)")

    def test_a_child_that_outlives_the_program(self):
        started = time.monotonic()
        run = shell("(sleep 0.3; echo late) & echo now", preload=False)
        self.assertEqual(run.texts("stdout"), ["now", "late"])
        run = Run(["--linger", "0.2", "bash", "-c", "(sleep 3; echo too late) & echo now"],
                  preload=False)
        self.assertEqual(run.texts("stdout"), ["now"])
        self.assertLess(time.monotonic() - started, 10)

    def test_a_reader_that_goes_away_ends_nothing(self):
        # quenz-run's standard output closed early (| head): the program runs to its end, the
        # file gets every line, and quenz-run ends as the program did.
        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "job.log")
            env = {k: v for k, v in os.environ.items() if not k.startswith("QUENZ_")}
            env.update(QUENZ_FILE=log, QUENZ_COLOR="OFF")
            script = "for i in $(seq 1 3000); do echo line $i; done; exit 4"
            process = subprocess.Popen([RUN, "--no-preload", "bash", "-c", script], env=env,
                                       stdout=subprocess.PIPE)
            process.stdout.readline()
            process.stdout.close()  # the reader goes away
            self.assertEqual(process.wait(timeout=60), 4)
            with open(log) as text:
                lines = text.read().splitlines()
        self.assertEqual(len([l for l in lines if "[stdout]" in l]), 3000)
        self.assertRegex(lines[-1], r"exited with status 4 after ")
        # The program itself starts with SIGPIPE at its default, as it would alone.
        run = Run(["grep", "SigIgn", "/proc/self/status"], preload=False)
        ignored = int(run.texts("stdout")[0].split()[-1], 16)
        self.assertEqual(ignored >> (signal.SIGPIPE - 1) & 1, 0)

    def test_standard_input_passes_through(self):
        run = Run(["cat"], stdin=b"one\ntwo\n")
        self.assertEqual(run.texts("stdout"), ["one", "two"])

    @unittest.skipIf(SANITIZED, "a sanitized library cannot be preloaded")
    def test_a_quiet_program_gets_its_stack_report_once_per_spell(self):
        run = Run(["--quiet", "0.5", HOST, "quiet", "1800"], timeout=60)
        self.assertEqual(run.status, 0, run.err)
        quiet = [m for m in run.messages if m[2] == "run" and "nothing printed" in m[4]]
        self.assertEqual(len(quiet), 1, run.messages)
        reports = [m for m in run.messages if m[2] == "stacks" and m[4].startswith("stacks of")]
        self.assertEqual(len(reports), 1, run.messages)
        self.assertTrue(any("quenz_run_host_computes" in m[4] for m in run.messages))
        # A program that logs through quenz is not quiet, though it prints nothing: the
        # preloaded library marks each message where quenz-run reads it.
        run = Run(["--quiet", "0.5", HOST, "logging", "1800"], timeout=60)
        self.assertEqual(run.status, 0, run.err)
        self.assertGreater(len(run.texts("app")), 10)
        self.assertEqual([m for m in run.messages if m[2] in ("stacks", "run")][:-1], [])


@unittest.skipUnless(RUN and HOST, "QUENZ_RUN and QUENZ_RUN_HOST name the programs")
class Signals(unittest.TestCase):
    COUNTER = ("import signal, sys, time\n"
               "seen = []\n"
               "signal.signal(signal.SIGTERM, lambda n, f: seen.append(n))\n"
               "print('ready', flush=True)\n"
               "time.sleep(1.0)\n"
               "print('got', len(seen), flush=True)\n")

    def start(self, folder, session):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUENZ_")}
        env.update(QUENZ_FILE=os.path.join(folder, "job.log"), QUENZ_COLOR="OFF")
        process = subprocess.Popen([RUN, "--no-preload", sys.executable, "-c", self.COUNTER],
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   start_new_session=session)
        for _ in range(200):
            time.sleep(0.02)
            if os.path.exists(env["QUENZ_FILE"]):
                with open(env["QUENZ_FILE"], "rb") as log:
                    if b"ready" in log.read():
                        break
        return process

    def test_the_program_gets_each_signal_once(self):
        for how in ("to quenz-run", "to its process group"):
            with self.subTest(how=how), tempfile.TemporaryDirectory() as folder:
                process = self.start(folder, session=True)
                if how == "to quenz-run":
                    process.send_signal(signal.SIGTERM)
                else:
                    os.killpg(process.pid, signal.SIGTERM)
                process.communicate(timeout=30)
                self.assertEqual(process.returncode, 0)
                with open(os.path.join(folder, "job.log"), "rb") as log:
                    self.assertIn(b"got 1\n", log.read())

    @unittest.skipIf(SANITIZED, "a sanitized library cannot be preloaded")
    def test_ctrl_c_on_a_terminal_reaches_the_program_once(self):
        import pty
        import select
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUENZ_")}
        env.update(QUENZ_COLOR="OFF")
        counter = self.COUNTER.replace("SIGTERM", "SIGINT")
        pid, terminal = pty.fork()
        if pid == 0:  # a session of its own, the terminal its controlling one
            os.execve(RUN, [RUN, sys.executable, "-c", counter], env)
        seen = b""
        sent = False
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            ready, _, _ = select.select([terminal], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(terminal, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
            if not sent and b"ready" in seen:
                os.write(terminal, b"\x03")  # Ctrl-C, as the terminal sends it
                sent = True
        _, status = os.waitpid(pid, 0)
        os.close(terminal)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, seen)
        self.assertIn(b"got 1", seen)

    def test_the_program_does_not_outlive_a_killed_quenz_run(self):
        with tempfile.TemporaryDirectory() as folder:
            pid_file = os.path.join(folder, "pid")
            env = {k: v for k, v in os.environ.items() if not k.startswith("QUENZ_")}
            env["QUENZ_STREAM"] = "none"
            process = subprocess.Popen([RUN, "--no-preload", "bash", "-c",
                                        f"echo $$ > {pid_file}; exec sleep 60"], env=env)
            for _ in range(200):
                time.sleep(0.02)
                if os.path.exists(pid_file) and os.path.getsize(pid_file) > 0:
                    break
            with open(pid_file) as pid:
                program = int(pid.read())
            process.kill()
            process.wait(timeout=10)
            for _ in range(200):
                try:
                    os.kill(program, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.02)
            else:
                self.fail("the program outlived quenz-run")


if __name__ == "__main__":
    unittest.main()
