"""`python3 -m quenz merge`: several log files read as one, ordered by elapsed time, filtered.

Run by CTest with PYTHONPATH naming the build tree's package.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

# Two ranks' files, written as the library writes them; times interleave, rank 0 has a
# message of two lines with a traceback printed by something else after it, and both ranks
# log at 3.00; rank 1 has a message of a level outside the five (its level field empty).
RANK0 = (
    "[0/2][WARN ][  1.00][net] socket (42)                 r0 first\n"
    "[0/2][INFO ][  3.00][net] socket (42)                 r0 two lines 1/2\n"
    "[0/2][INFO ][  3.00][net] socket (42)                 r0 two lines 2/2\n"
    "Traceback (most recent call last):\n"
    '  File "train.py", line 3, in <module>\n'
    "[0/2][DEBUG][ 12.50][io] disk (7)                     r0 last\n"
)
RANK1 = (
    "[1/2][ERROR][  2.00][io] disk (7)                     r1 second\n"
    "[1/2][WARN ][  3.00][net] socket (42)                 r1 at three\n"
    "[1/2][][  4.00][x] y (1)                                   levelless\n"
    "[1/2][TRACE][  9.99][net] socket (42)                 r1 late\n"
)


def merge(*args, stdin=b""):
    """Runs the command; returns (status, stdout text, stderr text)."""
    process = subprocess.run([sys.executable, "-m", "quenz", "merge", *args], input=stdin,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return (process.returncode, process.stdout.decode(errors="replace"),
            process.stderr.decode(errors="replace"))


def write_files(folder, contents):
    """Files f0.log, f1.log... in `folder` holding `contents` (bytes or text); their paths."""
    paths = []
    for number, data in enumerate(contents):
        paths.append(os.path.join(folder, f"f{number}.log"))
        with open(paths[-1], "wb") as out:
            out.write(data if isinstance(data, bytes) else data.encode())
    return paths


def merge_files(contents):
    """Runs the command on files holding `contents`."""
    with tempfile.TemporaryDirectory() as folder:
        return merge(*write_files(folder, contents))


def texts(output):
    """The message texts of the output's lines (what follows the header), in order."""
    return [re.sub(r"^\[.*?\] +[a-z]+ \(\d+\) +", "", line) for line in output.splitlines()]


class Merge(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.rank0 = os.path.join(self.dir.name, "rank-0.log")
        self.rank1 = os.path.join(self.dir.name, "rank-1.log")
        with open(self.rank0, "w") as f:
            f.write(RANK0)
        with open(self.rank1, "w") as f:
            f.write(RANK1)

    def tearDown(self):
        self.dir.cleanup()

    def test_files_interleave_by_time_with_messages_and_foreign_lines_kept_whole(self):
        expected = ["r0 first", "r1 second", "r0 two lines 1/2", "r0 two lines 2/2",
                    "Traceback (most recent call last):", '  File "train.py", line 3, in <module>',
                    "r1 at three", "levelless", "r1 late", "r0 last"]
        # Equal times go by rank, whichever file comes first; lines are passed through as is.
        for order in ((self.rank0, self.rank1), (self.rank1, self.rank0)):
            status, out, err = merge(*order)
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(texts(out), expected)
            self.assertEqual(sorted(out.splitlines()), sorted((RANK0 + RANK1).splitlines()))

    def test_filters(self):
        cases = [
            (["--ranks", "1"], ["r1 second", "r1 at three", "levelless", "r1 late"]),
            (["--ranks", "0-0,5"], ["r0 first", "r0 two lines 1/2", "r0 two lines 2/2",
                                    "Traceback (most recent call last):",
                                    '  File "train.py", line 3, in <module>', "r0 last"]),
            (["--level", "WARN"], ["r0 first", "r1 second", "r0 two lines 1/2",
                                   "r0 two lines 2/2", "Traceback (most recent call last):",
                                   '  File "train.py", line 3, in <module>', "r1 at three"]),
            (["--level", "error"], ["r1 second"]),
            (["--tag", "io"], ["r1 second", "r0 last"]),
            (["--tag", "io,net", "--ranks", "1", "--level", "TRACE"],
             ["r1 second", "r1 at three", "r1 late"]),
            (["--tag", "io", "--tag", "nothing"], ["r1 second", "r0 last"]),
        ]
        for args, expected in cases:
            status, out, err = merge(*args, self.rank0, self.rank1)
            self.assertEqual((status, err), (0, ""), args)
            self.assertEqual(texts(out), expected, args)

    def test_standard_input_a_shared_file_and_colours(self):
        # One shared file, from stdin: read in its own order; colour codes do not hide headers.
        shared = RANK0 + RANK1
        coloured = shared.replace("[1/2]", "[\x1b[1m1/2\x1b[0m]").replace(
            "[ERROR]", "[\x1b[1;31mERROR\x1b[0m]")
        status, out, _ = merge("--ranks", "1", "-", stdin=coloured.encode())
        self.assertEqual(status, 0)
        self.assertEqual(texts(re.sub("\x1b\\[[0-9;]*m", "", out)),
                         ["r1 second", "r1 at three", "levelless", "r1 late"])
        self.assertIn("\x1b[1;31mERROR", out)  # passed through as it was
        status, out, _ = merge(stdin=RANK1.encode())  # no file: standard input
        self.assertEqual(out, RANK1)

    def test_more_files_than_descriptors(self):
        """4,096 files under a limit of 1,024 descriptors: a soft limit is raised to the hard
        one; where the hard limit is 1,024 too, the files are merged in passes. The result is
        the same as one pass would give."""
        import resource
        with tempfile.TemporaryDirectory() as folder:
            names = []
            for rank in range(4096):
                name = os.path.join(folder, f"rank-{rank}.log")
                with open(name, "w") as out:
                    # Ranks written in reverse time order, two with equal times, and a line
                    # before any header in the first file.
                    if rank == 0:
                        out.write("a line before any header\n")
                    out.write(f"[{rank}/4096][WARN ][{4096 - rank // 2:6d}.00][t] f (1)  m{rank}\n")
                names.append(name)
            expected = ["a line before any header"] + [
                f"m{rank}" for pair in range(2047, -1, -1) for rank in (2 * pair, 2 * pair + 1)]
            for soft, hard in ((1024, 1024), (1024, 8192)):
                with self.subTest(soft=soft, hard=hard):
                    def limit(soft=soft, hard=hard):
                        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
                    process = subprocess.run([sys.executable, "-m", "quenz", "merge", *names],
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                             timeout=300, preexec_fn=limit)
                    self.assertEqual(process.returncode, 0, process.stderr[-2000:])
                    got = [line.split()[-1] if line.startswith("[") else line
                           for line in process.stdout.decode().splitlines()]
                    self.assertEqual(got, expected)

    def test_odd_inputs_pass_without_a_traceback(self):
        cases = [
            # (file's bytes, extra arguments, what the output holds)
            (b"[0/2][WARN ][  1.00][net] f (1)  ends mid-line", [], b"ends mid-line\n"),
            (bytes(range(256)) * 8, [], bytes(range(256))[:10]),
            (b"[0/2][WARN ][  1.00][n\xffet] f (1)  caf\xe9\n", ["--tag", "n\udcffet"],
             b"caf\xe9\n"),
            (b"[" + b"9" * 5000 + b"/2][WARN ][  1.00][t] f (1)  big\n", [], b"  big\n"),
        ]
        with tempfile.TemporaryDirectory() as folder:
            for number, (data, extra, held) in enumerate(cases):
                with self.subTest(number=number):
                    path = os.path.join(folder, f"odd-{number}.log")
                    with open(path, "wb") as out:
                        out.write(data)
                    process = subprocess.run(
                        [os.fsencode(sys.executable), b"-m", b"quenz", b"merge",
                         *[os.fsencode(a) for a in extra], os.fsencode(path)],
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                    self.assertEqual(process.returncode, 0, process.stderr)
                    self.assertNotIn(b"Traceback", process.stderr)
                    self.assertIn(held, process.stdout)

    def test_a_long_text_without_headers_streams_in_bounded_memory(self):
        # 64 MiB of lines that no header starts, then a message whose lines go on for 3 MiB
        # beside another file: output is the input, whole and in order, and the merge never
        # holds the text at once.
        with tempfile.TemporaryDirectory() as folder:
            plain = os.path.join(folder, "plain.txt")
            with open(plain, "wb") as out:
                for block in range(64):
                    out.write(b"".join(b"%02d %06d %s\n" % (block, n, b"x" * 80)
                                       for n in range(12000)))
            process = subprocess.run(
                [sys.executable, "-c", "import resource, runpy, sys; sys.argv = sys.argv[1:]; "
                 "code = 0\ntry: runpy.run_module('quenz', run_name='__main__')\n"
                 "except SystemExit as e: code = e.code\n"
                 "sys.stderr.write(str(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))\n"
                 "sys.exit(code)", "quenz", "merge", plain],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
            self.assertEqual(process.returncode, 0, process.stderr[-2000:])
            with open(plain, "rb") as data:
                self.assertTrue(process.stdout == data.read())
            self.assertLess(int(process.stderr.decode()), 40 * 1024)  # KiB, against 64 MiB
            head = line(0, "WARN ", 1.0, "t", "first")
            tail = "".join(f"  continued {n} {'y' * 60}\n" for n in range(40000))
            with open(os.path.join(folder, "a.log"), "w") as out:
                out.write(head + tail + line(0, "WARN ", 3.0, "t", "after"))
            with open(os.path.join(folder, "b.log"), "w") as out:
                for time_ in (0.5, 1.0, 2.0):
                    out.write(line(1, "INFO ", time_, "t", f"b at {time_}"))
            status, out, _ = merge(os.path.join(folder, "a.log"), os.path.join(folder, "b.log"))
            self.assertEqual(status, 0)
            self.assertEqual(out, line(1, "INFO ", 0.5, "t", "b at 0.5") + head + tail +
                             line(1, "INFO ", 1.0, "t", "b at 1.0") +
                             line(1, "INFO ", 2.0, "t", "b at 2.0") +
                             line(0, "WARN ", 3.0, "t", "after"))

    def test_a_single_process_is_rank_0_and_lines_before_any_header_come_first(self):
        single = os.path.join(self.dir.name, "single.log")
        with open(single, "wb") as f:
            f.write(b"a banner\n[WARN ][  2.50] main (3)                              alone\n"
                    b"\xff not UTF-8, no line feed")
        status, out, _ = merge(single, self.rank1)
        self.assertEqual(status, 0)
        self.assertEqual(texts(out)[:3], ["a banner", "r1 second", "alone"])
        self.assertTrue(out.endswith("\n"))
        status, out, _ = merge("--ranks", "0", single)
        self.assertEqual(status, 0)
        # A filter drops the banner, which belongs to no message, but not the message's tail.
        self.assertEqual(texts(out), ["alone", "\ufffd not UTF-8, no line feed"])

    def test_bad_arguments_and_missing_files(self):
        for args in (["--ranks", "3-1"], ["--ranks", "x"], ["--level", "LOUD"],
                     [os.path.join(self.dir.name, "missing.log")]):
            status, out, err = merge(*args)
            self.assertEqual(status, 2, args)
            self.assertEqual(out, "")
            self.assertIn("merge", err)

    def test_a_reader_that_stops_early_is_no_error(self):
        big = os.path.join(self.dir.name, "big.log")
        with open(big, "w") as f:
            for i in range(200000):
                f.write(f"[WARN ][{i / 100:6.2f}] x (1)                                 line {i}\n")
        pipeline = subprocess.run(
            f"{sys.executable} -m quenz merge {big} {self.rank1} | head -n 3",
            shell=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(len(pipeline.stdout.splitlines()), 3)
        self.assertEqual(pipeline.stderr, b"")


    def test_ctrl_c_ends_a_merge_that_waits_on_a_full_pipe(self):
        import signal
        big = os.path.join(self.dir.name, "big.log")
        with open(big, "w") as f:
            for i in range(100000):  # far more than a pipe holds
                f.write(f"[WARN ][{i / 100:6.2f}] x (1)                                 line {i}\n")
        process = subprocess.Popen([sys.executable, "-m", "quenz", "merge", big, self.rank1],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            # Until it waits in a write to the pipe that nobody reads.
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                with open(f"/proc/{process.pid}/wchan") as wchan:
                    if "pipe" in wchan.read():
                        break
                time.sleep(0.05)
            else:
                self.fail("merge never waited on the pipe")
            process.send_signal(signal.SIGINT)
            process.wait(timeout=10)
            self.assertIn(b"KeyboardInterrupt", process.stderr.read())
        finally:
            process.kill()
            process.wait()
            process.stdout.close()
            process.stderr.close()

class RealFiles(unittest.TestCase):
    def test_a_file_per_rank_from_four_ranks_reads_back_as_one_log(self):
        """Four ranks log through the library into their own files (QUENZ_FILE's %r)."""
        with tempfile.TemporaryDirectory() as work:
            code = textwrap.dedent("""
                import time, quenz
                rank = quenz.global_rank()
                for step in range(20):
                    quenz.warn("train", f"rank {rank} step {step}\\nsecond line of {rank}/{step}")
                    time.sleep(0.012)
            """)
            processes = []
            start = str(int(time.time() * 1000))  # one time origin for the four
            for rank in range(4):
                env = dict(os.environ, QUENZ_FILE=os.path.join(work, "rank-%r.log"),
                           QUENZ_TIME=start,
                           RANK=str(rank), WORLD_SIZE="4", LOCAL_RANK=str(rank),
                           LOCAL_WORLD_SIZE="4", QUENZ_COLOR="OFF")
                processes.append(subprocess.Popen([sys.executable, "-c", code], env=env,
                                                  stdout=subprocess.DEVNULL))
            for process in processes:
                self.assertEqual(process.wait(timeout=60), 0)
            files = sorted(os.listdir(work))
            self.assertEqual(files, [f"rank-{r}.log" for r in range(4)])
            status, out, _ = merge(*[os.path.join(work, f) for f in files])
            self.assertEqual(status, 0)
            lines = out.splitlines()
            self.assertEqual(len(lines), 4 * 20 * 2)
            times = [float(re.match(r"\[\d/4\]\[WARN \]\[ *([0-9.]+)\]", l).group(1)) for l in lines]
            self.assertEqual(times, sorted(times))
            for first, second in zip(lines[::2], lines[1::2]):  # each message's lines together
                rank, step = re.search(r"rank (\d) step (\d+)$", first).groups()
                self.assertTrue(second.endswith(f"second line of {rank}/{step}"), second)


def line(rank, level, time_, tag, text, size=4):
    """A header line as the library writes it: 55 columns, then the text."""
    head = f"[{rank}/{size}][{level}][{time_:6.2f}][{tag}] f (1)"
    return head + " " * (55 - len(head)) + text + "\n"


class LauncherPrefixes(unittest.TestCase):
    """Lines a launcher tagged with their rank: the prefix comes off and the header reads."""

    PREFIXED = [
        # (the launcher's prefix, the line after it, its rank, its level)
        ("[1,0]<stdout>:", line(0, "WARN ", 1.0, "net", "mpirun out"), 0, 3),
        ("[1,1]<stderr>: ", line(1, "ERROR", 2.0, "net", "mpirun err, a space"), 1, 1),
        ("[default2]:", line(2, "ERROR", 3.0, "torch", "torchrun tee"), 2, 1),
        ("[default3]: ", line(3, "INFO ", 4.0, "torch", "torchrun, a space"), 3, 2),
        ("  1: ", line(1, "WARN ", 5.0, "srun", "srun label"), 1, 3),
        ("12:", line(12, "ERROR", 6.0, "srun", "srun label, no space"), 12, 1),
        # A single process under a launcher: the prefix's rank stands for the header's.
        ("[default1]:", "[ERROR][  7.00][one] f (1)                           no rank field\n",
         1, 1),
    ]

    def data(self):
        return "".join(prefix + rest for prefix, rest, _, _ in self.PREFIXED).encode()

    def test_the_prefix_comes_off(self):
        from quenz import header
        for prefix, rest, rank, level in self.PREFIXED:
            with self.subTest(prefix=prefix):
                found, plain = header.read_coloured((prefix + rest).encode())
                self.assertIsNotNone(found)
                self.assertEqual((found.rank, found.level), (rank, level))
                self.assertEqual(plain, rest.encode())
        for source in ("file", "stdin"):
            with self.subTest(source=source), tempfile.TemporaryDirectory() as folder:
                if source == "file":
                    status, out, err = merge(*write_files(folder, [self.data()]))
                else:
                    status, out, err = merge("-", stdin=self.data())
                self.assertEqual(status, 0, err)
                self.assertEqual(out, "".join(rest for _, rest, _, _ in self.PREFIXED))

    def test_the_errors_are_found(self):
        data = self.data()
        status, out, _ = merge("--level", "ERROR", "-", stdin=data)
        self.assertEqual(status, 0)
        self.assertEqual(texts(out), ["mpirun err, a space", "torchrun tee",
                                      "srun label, no space", "no rank field"])
        status, out, _ = merge("--json", "--ranks", "1", "-", stdin=data)
        ranks = {json.loads(o)["rank"] for o in out.splitlines()}
        self.assertEqual(ranks, {1})

    def test_a_prefixed_line_without_a_header_is_its_ranks(self):
        data = ("[1,3]<stdout>:" + line(3, "INFO ", 1.0, "a", "logged") +
                "[1,3]<stdout>:printed by the program\n" +
                "[1,0]<stdout>:" + line(0, "INFO ", 1.5, "a", "rank 0")).encode()
        status, out, _ = merge("--json", "-", stdin=data)
        objects = [json.loads(o) for o in out.splitlines()]
        self.assertEqual([(o["rank"], o["message"]) for o in objects],
                         [(3, "logged"), (3, "printed by the program"), (0, "rank 0")])
        # A line starting with digits and a colon is text, not srun's label.
        status, out, _ = merge("-", stdin=(line(0, "INFO ", 1.0, "a", "x") + "12:30 text\n").encode())
        self.assertTrue(out.endswith("\n12:30 text\n"), out)


class OnATerminal(unittest.TestCase):
    """merge writing to a terminal shows a message's control bytes; a pipe gets them."""

    HOSTILE = [
        # (the message's text, as a terminal is shown it)
        ("title \x1b]0;owned\x07 end", "title ^[]0;owned^G end"),
        ("clear \x1b[2J\x1b[H", "clear ^[[2J^[[H"),
        ("link \x1b]8;;http://x\x1b\\y\x1b]8;;\x1b\\", "link ^[]8;;http://x^[\\y^[]8;;^[\\"),
        ("status \x1b[5n ask", "status ^[[5n ask"),
        ("c1 \u009b31m csi", "c1 <U+009B>31m csi"),
        ("del \x7f and cr \r and tab \t", "del ^? and cr ^M and tab \t"),
    ]

    def run_on_a_terminal(self, args, data):
        import pty
        import select
        with tempfile.TemporaryDirectory() as folder:
            path = write_files(folder, [data])[0]
            pid, terminal = pty.fork()
            if pid == 0:
                os.execv(sys.executable, [sys.executable, "-m", "quenz", "merge", *args, path])
            seen = b""
            while True:
                ready, _, _ = select.select([terminal], [], [], 30)
                if not ready:
                    break
                try:
                    chunk = os.read(terminal, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
            os.waitpid(pid, 0)
            os.close(terminal)
        return seen.replace(b"\r\n", b"\n")

    def test_control_bytes_are_shown_not_sent(self):
        data = "".join(line(0, "INFO ", 1.0 + i, "a", text)
                       for i, (text, _) in enumerate(self.HOSTILE))
        # Coloured as the library colours an ERROR: the header's and the text's colour kept.
        coloured = ("[\x1b[1;31mERROR\x1b[0m][  9.00][\x1b[1mnet\x1b[0m] \x1b[1mf\x1b[0m"
                    " (1)" + " " * 26 + "\x1b[1;31mbad \x1b[2J\x1b[0m\n")
        for args in ([], ["--level", "ERROR"]):
            with self.subTest(args=args):
                shown = self.run_on_a_terminal(args, data + coloured).decode()
                if not args:
                    self.assertEqual([l[55:] for l in shown.splitlines()[:-1]],
                                     [text for _, text in self.HOSTILE])
                self.assertIn("\x1b[1;31mbad ^[[2J\x1b[0m\n", shown)
                self.assertIn("[\x1b[1;31mERROR\x1b[0m]", shown)
        status, out, _ = merge_files([data])
        self.assertEqual(out, data)  # a pipe gets the bytes as they are


class ManyRanksInOneFile(unittest.TestCase):
    """A shared file of more ranks than descriptors: its spills merge in passes, under
    $TMPDIR, and none is left behind, on an error or a SIGTERM too."""

    RANKS = 300

    def shared_file(self, folder, messages_each=20):
        path = os.path.join(folder, "job.log")
        with open(path, "w") as out:
            for step in range(messages_each):
                for rank in reversed(range(self.RANKS)):  # interleaved, as buffers go out
                    out.write(line(rank, "INFO ", step + rank / 1000, "a", f"r{rank} s{step}",
                                   size=self.RANKS))
        return path

    def run_merge(self, args, tmp, limit=None):
        import resource
        env = dict(os.environ, TMPDIR=tmp)
        cap = None if limit is None else (
            lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
        return subprocess.run([sys.executable, "-m", "quenz", "merge", *args], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=cap,
                              timeout=120)

    def test_past_the_descriptor_limit(self):
        with tempfile.TemporaryDirectory() as folder:
            tmp = os.path.join(folder, "tmp")
            os.mkdir(tmp)
            shared = self.shared_file(folder)
            free = self.run_merge(["--hold", "100", shared], tmp)
            capped = self.run_merge(["--hold", "100", shared], tmp, limit=64)
            self.assertEqual(capped.returncode, 0, capped.stderr)
            self.assertEqual(capped.stdout, free.stdout)
            times = [float(re.match(rb"^\[\d+/\d+\]\[[A-Z ]+\]\[ *([0-9.]+)\]", l).group(1))
                     for l in capped.stdout.splitlines()]
            self.assertEqual(times, sorted(times))
            self.assertEqual(len(times), self.RANKS * 20)
            self.assertEqual(os.listdir(tmp), [])

    def test_no_spill_is_left_behind_by_a_sigterm(self):
        with tempfile.TemporaryDirectory() as folder:
            tmp = os.path.join(folder, "tmp")
            os.mkdir(tmp)
            shared = self.shared_file(folder, messages_each=400)
            process = subprocess.Popen(
                [sys.executable, "-m", "quenz", "merge", "--hold", "1000", shared],
                env=dict(os.environ, TMPDIR=tmp), stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL)
            for _ in range(500):  # until it spills
                if any(os.listdir(os.path.join(tmp, d)) for d in os.listdir(tmp)):
                    break
                time.sleep(0.01)
            process.terminate()
            process.communicate(timeout=60)
            self.assertEqual(os.listdir(tmp), [])


class JsonInput(unittest.TestCase):
    """QUENZ_JSON files read as the text logs beside them, but message by message."""

    def test_the_json_files_merge_as_their_text_files_with_every_message(self):
        with tempfile.TemporaryDirectory() as work:
            code = ("import quenz\n"
                    "for i in range(50): quenz.warn('net', 'alike')\n"  # one tick: one message?
                    "quenz.error('io', 'two\\nlines')\n"
                    "quenz.log_stacks()\n")
            start = str(int(time.time() * 1000))
            for rank in range(2):
                env = dict(os.environ, QUENZ_FILE=os.path.join(work, f"rank-{rank}.log"),
                           QUENZ_JSON=os.path.join(work, f"rank-{rank}.json"), RANK=str(rank),
                           WORLD_SIZE="2", LOCAL_RANK=str(rank), LOCAL_WORLD_SIZE="2",
                           QUENZ_COLOR="OFF", QUENZ_STREAM="none", QUENZ_TIME=start)
                subprocess.run([sys.executable, "-c", code], env=env, check=True, timeout=60)
            texts_ = [os.path.join(work, f"rank-{r}.log") for r in range(2)]
            jsons = [os.path.join(work, f"rank-{r}.json") for r in range(2)]
            _, from_text, _ = merge(*texts_)
            status, from_json, err = merge(*jsons)
            self.assertEqual(status, 0, err)
            self.assertEqual(sorted(from_json.splitlines()), sorted(from_text.splitlines()))
            # Every message counted: the text log's alike lines are one message of 50 lines.
            _, out, _ = merge("--json", *jsons)
            objects = [json.loads(o) for o in out.splitlines()]
            self.assertEqual(sum(o["message"] == "alike" for o in objects), 100)
            self.assertTrue(all("lines" not in o for o in objects))
            _, out, _ = merge("--json", *texts_)
            alike = [json.loads(o) for o in out.splitlines() if '"alike' in o]
            self.assertEqual(sum(o.get("lines", 1) for o in alike), 100)
            # A shared JSON file of both ranks, and stacks from JSON alone.
            shared = os.path.join(work, "shared.json")
            with open(shared, "wb") as out_file:
                for path in reversed(jsons):
                    with open(path, "rb") as part:
                        out_file.write(part.read())
            _, from_shared, _ = merge(shared)
            self.assertEqual(from_shared, from_json)
            report = subprocess.run([sys.executable, "-m", "quenz", "stacks", *jsons],
                                    stdout=subprocess.PIPE, timeout=60)
            self.assertEqual(report.returncode, 0)
            self.assertTrue(report.stdout.startswith(b"2 ranks with a report"), report.stdout)


class InputNames(unittest.TestCase):
    """A folder stands for the files directly in it; @LIST for the paths it holds."""

    def test_folders_and_lists(self):
        with tempfile.TemporaryDirectory() as folder:
            ranks = os.path.join(folder, "ranks")
            os.makedirs(os.path.join(ranks, "older"))
            for rank in range(3):
                with open(os.path.join(ranks, f"rank-{rank}.log"), "w") as out:
                    out.write(line(rank, "INFO ", 1.0 + rank, "a", f"rank {rank}", size=3))
            with open(os.path.join(ranks, "older", "rank-0.log"), "w") as out:
                out.write(line(0, "INFO ", 0.5, "a", "not read", size=3))
            listed = os.path.join(folder, "list")
            with open(listed, "w") as out:  # relative to the current folder, a blank line
                out.write("ranks/rank-2.log\n\nranks/rank-0.log\r\n")
            cases = [([ranks], ["rank 0", "rank 1", "rank 2"]),
                     ([f"@{listed}"], ["rank 0", "rank 2"]),
                     ([f"@{listed}", os.path.join(ranks, "rank-1.log")],
                      ["rank 0", "rank 1", "rank 2"])]
            for args, expected in cases:
                with self.subTest(args=args):
                    process = subprocess.run([sys.executable, "-m", "quenz", "merge", *args],
                                             cwd=folder, stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE, timeout=60)
                    self.assertEqual(process.returncode, 0, process.stderr)
                    self.assertEqual(texts(process.stdout.decode()), expected)
            with open(listed, "a") as out:
                out.write("ranks/missing.log\n")
            for command in ("merge", "stacks"):
                with self.subTest(missing=command):
                    process = subprocess.run([sys.executable, "-m", "quenz", command,
                                              f"@{listed}"], cwd=folder,
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                             timeout=60)
                    self.assertEqual(process.returncode, 2)
                    self.assertEqual(process.stderr.count(b"\n"), 1, process.stderr)
                    self.assertIn(b"ranks/missing.log", process.stderr)


class BoundedInput(unittest.TestCase):
    """No reader holds more than 1 MiB of one line: the rest is skipped, and said."""

    LONG = (1 << 20) + (2 << 20)  # bytes of a message's text too long to hold

    def test_every_reader_cuts_a_line_too_long_alike(self):
        long_line = line(0, "INFO ", 2.0, "a", "x" * self.LONG)
        kept = long_line[:1 << 20]
        cut = len(long_line) - 1 - (1 << 20)
        expected = kept.encode() + f" [\u2026 {cut} bytes cut]\n".encode()
        rank0 = line(0, "INFO ", 1.0, "a", "before") + long_line + line(0, "INFO ", 3.0, "a", "after")
        rank1 = line(1, "INFO ", 1.5, "a", "other rank")
        outputs = {}
        with tempfile.TemporaryDirectory() as folder:
            paths = write_files(folder, [rank0, rank1])
            os.mkdir(os.path.join(folder, "shared"))
            shared = write_files(os.path.join(folder, "shared"), [rank0 + rank1])[0]
            for name, args, env in [
                    ("the engine's files", paths, {}),
                    ("the window merge's files", paths, {"QUENZ_MERGE_ENGINE": ""}),
                    ("a shared file", [shared], {}),
                    ("a filter", ["--level", "INFO", *paths], {})]:
                process = subprocess.run([sys.executable, "-m", "quenz", "merge", *args],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         env=dict(os.environ, **env), timeout=120)
                self.assertEqual(process.returncode, 0, process.stderr)
                outputs[name] = process.stdout
        for name, out in outputs.items():
            with self.subTest(reader=name):
                lines = out.splitlines(keepends=True)
                self.assertEqual(len(lines), 4, [l[:80] for l in lines])
                self.assertIn(expected, lines)

    def test_input_without_line_feeds_is_read_in_bounded_memory(self):
        for command in ("merge", "stacks"):
            with self.subTest(command=command):
                # Three seconds of /dev/zero, then killed: what it held meanwhile is measured.
                process = subprocess.run(
                    [sys.executable, "-c",
                     "import resource, subprocess, sys\n"
                     "try:\n"
                     f"    subprocess.run([sys.executable, '-m', 'quenz', '{command}', '-'],"
                     " stdin=open('/dev/zero', 'rb'), stdout=subprocess.DEVNULL, timeout=3)\n"
                     "except subprocess.TimeoutExpired:\n"
                     "    pass\n"
                     "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"],
                    stdout=subprocess.PIPE, timeout=60)
                peak_kib = int(process.stdout.split()[-1])
                self.assertLess(peak_kib, 64 * 1024, f"{command} held {peak_kib} KiB")


class SharedFiles(unittest.TestCase):
    def test_a_file_several_ranks_share_comes_out_in_time_order(self):
        """Each rank's messages in its own order, the ranks' interleaved as their buffers were
        written out: merged in time order, each rank's in its order, a traceback kept with its
        message; held in memory, and spilled to files a few messages at a time."""
        shared = (line(0, "WARN ", 1.0, "a", "r0 first") + line(0, "WARN ", 5.0, "a", "r0 late")
                  + line(1, "WARN ", 2.0, "a", "r1 early")
                  + "Traceback (most recent call last):\n"
                  + line(1, "WARN ", 3.0, "a", "r1 next") + line(0, "WARN ", 6.0, "a", "r0 last")
                  + line(2, "WARN ", 0.5, "a", "r2 first") + line(1, "WARN ", 7.0, "a", "r1 last"))
        expected = ["r2 first", "r0 first", "r1 early", "Traceback (most recent call last):",
                    "r1 next", "r0 late", "r0 last", "r1 last"]
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "job.log")
            with open(path, "w") as out:
                out.write(shared)
            for hold in ([], ["--hold", "2"], ["--hold", "1"]):
                status, out, err = merge(*hold, path)
                self.assertEqual(status, 0, err)
                self.assertEqual(texts(out), expected, hold)
                self.assertEqual(os.listdir(work), ["job.log"])
            # With a file per rank beside it: one order for all.
            other = os.path.join(work, "rank-3.log")
            with open(other, "w") as out:
                out.write(line(3, "WARN ", 2.5, "a", "r3 only"))
            status, out, _ = merge("--hold", "2", path, other)
            self.assertEqual(texts(out), expected[:4] + ["r3 only"] + expected[4:])
            # Standard input is taken as it comes.
            status, out, _ = merge("-", stdin=shared.encode())
            self.assertEqual(texts(out)[0], "r0 first")


class Follow(unittest.TestCase):
    def test_new_lines_and_new_files_are_shown_as_they_come(self):
        """merge --follow over a pattern: lines appended later, a file that appears later, and
        a line still being written (no line feed yet) held back until it ends."""
        with tempfile.TemporaryDirectory() as work:
            pattern = os.path.join(work, "rank-*.log")

            def append(rank, text):
                with open(os.path.join(work, f"rank-{rank}.log"), "a") as out:
                    out.write(text)

            append(0, line(0, "WARN ", 1.0, "a", "r0 one"))
            follower = subprocess.Popen(
                [sys.executable, "-m", "quenz", "merge", "--follow-for", "3", pattern],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            time.sleep(0.8)
            append(1, line(1, "WARN ", 0.5, "a", "r1 in a later file"))
            append(0, line(0, "WARN ", 2.0, "a", "r0 two"))
            append(0, line(0, "WARN ", 3.0, "a", "r0 unfinished").rstrip("\n"))
            out, err = follower.communicate(timeout=60)
            self.assertEqual(follower.returncode, 0, err)
            shown = texts(out.decode())
            self.assertEqual(sorted(shown), ["r0 one", "r0 two", "r1 in a later file"])
            self.assertLess(shown.index("r0 one"), shown.index("r0 two"))
            status, _, err = merge("--follow", "-")
            self.assertEqual(status, 2)
            self.assertIn("standard input", err)


    def test_collapse_and_json_while_following(self):
        """--follow with --collapse collapses alike lines of several ranks across the batches
        it reads; with --json it writes JSON Lines; --levels keeps a set of levels."""
        with tempfile.TemporaryDirectory() as work:
            pattern = os.path.join(work, "rank-*.log")

            def append(rank, level, at, text):
                with open(os.path.join(work, f"rank-{rank}.log"), "a") as out:
                    out.write(line(rank, level, at, "a", text))

            for rank in range(3):
                append(rank, "WARN ", 1.0, "alike")
            append(0, "INFO ", 1.2, "news")
            followers = {
                name: subprocess.Popen(
                    [sys.executable, "-m", "quenz", "merge", "--follow-for", "2.5", *args,
                     pattern], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                for name, args in (("collapse", ["--collapse"]), ("json", ["--json"]),
                                   ("levels", ["--levels", "ERROR,WARN"]))}
            time.sleep(0.4)  # a later batch (or the first, if it starts late): within the second
            append(3, "WARN ", 1.5, "alike")
            append(1, "ERROR", 1.6, "broken")
            outputs = {}
            for name, follower in followers.items():
                out, err = follower.communicate(timeout=60)
                self.assertEqual(follower.returncode, 0, err)
                outputs[name] = out.decode()
            self.assertEqual(texts(outputs["collapse"]), ["alike", "news", "broken"])
            self.assertTrue(outputs["collapse"].startswith("[0-3/4][WARN ]"), outputs["collapse"])
            objects = [json.loads(o) for o in outputs["json"].splitlines()]
            self.assertEqual(sorted((o["rank"], o["message"]) for o in objects),
                             [(0, "alike"), (0, "news"), (1, "alike"), (1, "broken"),
                              (2, "alike"), (3, "alike")])
            self.assertEqual(sorted(texts(outputs["levels"])),
                             ["alike", "alike", "alike", "alike", "broken"])


class DescriptorLimit(unittest.TestCase):
    """More files than one pass may hold open are merged in passes, with the same bytes."""

    def test_files_at_and_past_the_limit_merge_alike(self):
        import resource
        # A soft and hard limit of 40 leaves a pass 16 files (the rest is the interpreter's).
        limit = 16

        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (40, 40))

        for count in (limit - 1, limit, limit + 1, 3 * limit + 2):
            with self.subTest(files=count), tempfile.TemporaryDirectory() as work:
                paths = write_files(work, [
                    line(rank, "WARN ", 1.0 + (rank * 7 % count) * 0.01, "t", f"r{rank} a")
                    + line(rank, "WARN ", 2.0 + rank * 0.01, "t", f"r{rank} b")
                    for rank in range(count)])
                free = merge(*paths)
                run = subprocess.run([sys.executable, "-m", "quenz", "merge", *paths],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=low_limit, timeout=120)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(free[0], 0)
                self.assertEqual(run.stdout.decode(), free[1])
                self.assertEqual(len(free[1].splitlines()), 2 * count)


class Collapse(unittest.TestCase):
    def test_alike_messages_of_several_ranks_are_shown_once_with_their_ranks(self):
        with tempfile.TemporaryDirectory() as work:
            files = []
            for rank in range(4):
                text = (line(rank, "WARN ", 1.0 + rank * 0.1, "net", "peer slow")
                        + line(rank, "WARN ", 1.0 + rank * 0.1, "net", "  second line")
                        + line(rank, "WARN ", 1.5, "io", f"only rank {rank}")
                        + line(rank, "ERROR", 1.6, "net", "peer slow")  # another level
                        + line(rank, "WARN ", 3.0 + rank * 0.4, "net", "peer slow"))
                if rank == 2:
                    text += line(rank, "WARN ", 5.5, "net", "peer slow")  # one rank: as is
                path = os.path.join(work, f"rank-{rank}.log")
                with open(path, "w") as out:
                    out.write(text)
                files.append(path)
            status, out, err = merge("--collapse", *files)
            self.assertEqual(status, 0, err)
            self.assertEqual([l[:9] + " " + texts(l)[0] for l in out.splitlines()], [
                "[0-3/4][W peer slow", "[0-3/4][W second line",
                "[0/4][WAR only rank 0", "[1/4][WAR only rank 1", "[2/4][WAR only rank 2",
                "[3/4][WAR only rank 3",
                "[0-3/4][E peer slow",
                # Within a second of the first (3.0): ranks 0-2; rank 3's at 4.2 is apart.
                "[0-2/4][W peer slow", "[3/4][WAR peer slow",
                "[2/4][WAR peer slow",
            ])
            self.assertTrue(out.startswith("[0-3/4][WARN ][  1.00][net] f (1)"), out)
            # With JSON out: the first rank's object, and the ranks it stands for.
            status, out, _ = merge("--collapse", "--json", *files)
            self.assertEqual(status, 0)
            import json
            objects = [json.loads(text) for text in out.splitlines()]
            self.assertEqual(len(objects), 9)
            self.assertEqual((objects[0]["rank"], objects[0]["ranks"], objects[0]["message"]),
                             (0, "0-3", "peer slow\n  second line"))
            self.assertNotIn("ranks", objects[1])

    def test_one_rank_repeating_a_line_inside_the_window_gives_two_lines(self):
        with tempfile.TemporaryDirectory() as work:
            paths = write_files(work, [
                line(0, "WARN ", 1.0, "net", "peer slow") + line(0, "WARN ", 1.3, "net", "peer slow"),
                line(1, "WARN ", 1.1, "net", "peer slow")])
            status, out, err = merge("--collapse", *paths)
            self.assertEqual(status, 0, err)
            self.assertEqual([l[:9] + " " + texts(l)[0] for l in out.splitlines()],
                             ["[0-1/4][W peer slow", "[0/4][WAR peer slow"])

    def test_rank_lists(self):
        from quenz.merge import rank_list
        for ranks, text in [([3], "3"), ([0, 1, 2, 3], "0-3"), ([5, 0, 1, 7, 8, 9], "0-1,5,7-9"),
                            ([-1, 0, 2], "-1-0,2")]:
            self.assertEqual(rank_list(ranks), text)


class JsonOut(unittest.TestCase):
    def test_json_agrees_with_the_librarys_own_json_file(self):
        """Two ranks log messages of every shape into a text file each and a JSON file each
        (QUENZ_JSON); merge --json of the text files gives, for each message, the fields of
        the library's own object that a text line holds."""
        with tempfile.TemporaryDirectory() as work:
            code = textwrap.dedent("""
                import quenz
                rank = quenz.global_rank()
                quenz.warn("net", f"rank {rank}: retry %d\\n  indented second line")
                quenz.error("a-tag-longer-than-twenty-bytes", 'quotes " and \\\\ and é')
                quenz.log(3, "", "no tag, 100% sure")
                quenz.info("crowd", "x" * 3)
                quenz.trace("never", "below the threshold")
            """)
            for rank in range(2):
                env = dict(os.environ, QUENZ_FILE=os.path.join(work, "rank-%r.log"),
                           QUENZ_JSON=os.path.join(work, "rank-%r.json"),
                           RANK=str(rank), WORLD_SIZE="2", LOCAL_RANK=str(rank),
                           LOCAL_WORLD_SIZE="2", QUENZ_TIME=str(int(time.time() * 1000)))
                subprocess.run([sys.executable, "-c", code], env=env, check=True,
                               stdout=subprocess.DEVNULL, timeout=60)
            status, out, err = merge("--json", *[os.path.join(work, f"rank-{r}.log")
                                                 for r in range(2)])
            self.assertEqual(status, 0, err)
            import json
            got = [json.loads(line) for line in out.splitlines()]
            own = []
            for rank in range(2):
                with open(os.path.join(work, f"rank-{rank}.json"), encoding="utf-8") as lines:
                    own += [json.loads(line) for line in lines]
            self.assertEqual(len(got), len(own))
            self.assertEqual(len(got), 8)
            key = lambda o: (o["rank"], o["message"])  # noqa: E731
            for text, library in zip(sorted(got, key=key), sorted(own, key=key)):
                self.assertEqual(list(text)[:8], ["elapsed", "rank", "size", "level", "tag",
                                                  "file", "line", "message"])
                # A message of several lines says how many the text log held.
                self.assertEqual(text.get("lines", 1), library["message"].count("\n") + 1)
                for name in ("rank", "size", "level", "line", "message"):
                    self.assertEqual(text[name], library[name], (name, text, library))
                self.assertAlmostEqual(text["elapsed"], library["elapsed"], delta=0.006)
                tag = library["tag"]
                self.assertEqual(text["tag"], tag if len(tag.encode()) <= 20 else
                                 tag.encode()[:17].decode() + "...")
                self.assertEqual(text["file"], "<string>")


if __name__ == "__main__":
    unittest.main()


class FastPath(unittest.TestCase):
    """Files of one rank each are merged a window of lines at a time, without a Message per
    line; the bytes must be those of the message-by-message merge, whatever the files hold."""

    def both(self, contents, budget=4096):
        from quenz import merge, rank_files as module
        import io
        with tempfile.TemporaryDirectory() as folder:
            paths = write_files(folder, contents)
            fast = io.BytesIO()
            saved = module._FAST_BUDGET
            module._FAST_BUDGET = budget  # small windows: many of them, lines cut across reads
            try:
                files = [open(p, "rb") for p in paths]
                taken = module.fast_merge(files, fast.write)
                for f in files:
                    f.seek(0)
                slow = b"".join(line for message in merge.merged_messages(files, scratch=folder)
                                for line in message.lines)
            finally:
                module._FAST_BUDGET = saved
                for f in files:
                    f.close()
        return taken, fast.getvalue(), slow

    def native(self, contents):
        """(taken, bytes written) of the merge engine's merge of the same files."""
        from quenz import rank_files as module
        self.assertIsNotNone(module._native_merger(), "the merge engine was not found")
        with tempfile.TemporaryDirectory() as folder:
            files = [open(path, "rb") for path in write_files(folder, contents)]
            try:
                with open(os.path.join(folder, "merged"), "w+b") as out:
                    taken = module.native_merge(files, out)
                    out.seek(0)
                    return taken, out.read()
            finally:
                for f in files:
                    f.close()

    def test_the_same_bytes_as_the_message_merge(self):
        import random
        random.seed(5)
        files = []
        for rank in (3, 0, 2, 1):  # input order is not rank order
            out, elapsed = [], 0.0
            for step in range(1500):
                elapsed += random.choice((0.0, 0.0, 0.01, 0.02, 0.05))  # equal times across files
                level = random.choice(("INFO ", "WARN ", "ERROR"))
                for part in range(random.choice((1, 1, 1, 3))):
                    out.append(line(rank, level, elapsed, "t", f"r{rank} s{step} p{part}"))
                if step % 97 == 0:  # a traceback that something else printed into the file
                    out.append("Traceback (most recent call last):\n  File \"x.py\"\n")
                if step % 211 == 0:  # colour codes
                    out.append(f"\x1b[33m[{rank}/4][WARN ][{elapsed:6.2f}][t] f (1)\x1b[0m"
                               .ljust(60) + f"coloured {step}\n")
            files.append("".join(out).encode())
        files[1] = files[1].rstrip(b"\n")  # a last line without its line feed
        files.append(b"")  # an empty file
        for budget in (4096, 1 << 22):
            with self.subTest(budget=budget):
                taken, fast, slow = self.both(files, budget)
                self.assertTrue(taken)
                self.assertEqual(fast.count(b"\n"), slow.count(b"\n"))
                self.assertTrue(fast == slow)
        # The library's reader declines colours; without them it writes the same bytes.
        self.assertEqual(self.native(files), (False, b""))
        plain = [re.sub(rb"\x1b\[[0-9;]*m", b"", data) for data in files]
        taken, native = self.native(plain)
        self.assertTrue(taken)
        self.assertTrue(native == self.both(plain)[2])

    def test_a_field_that_is_no_decimal_number_is_no_header(self):
        # float() reads these, the header's pattern does not: such a line joins the message
        # above it, wherever in a window it stands.
        for field in ("   nan", "   inf", "0_2.50", " 1e+03"):
            with self.subTest(field=field):
                a = (line(0, "INFO ", 1.0, "t", "a1") + line(0, "INFO ", 2.0, "t", "a2") +
                     f"[0/4][INFO ][{field}][t] f (1)                      odd\n" +
                     line(0, "INFO ", 3.0, "t", "a3"))
                b = line(1, "INFO ", 2.2, "t", "b")
                taken, fast, slow = self.both([a.encode(), b.encode()])
                self.assertTrue(taken)
                self.assertEqual(fast, slow)
                if field != " 1e+03":  # a number in another form: read as one
                    self.assertEqual(texts(slow.decode())[1:4], ["a2", "odd", "b"])
                self.assertEqual(self.native([a.encode(), b.encode()]), (False, b""))

    def test_random_files_read_alike_by_all_three_readers(self):
        """Seeded random files of headers in every shape (fields of other widths, levels outside
        the five, no tag or blank after the header, other ranks and sizes), foreign lines,
        colours and clocks that step back: wherever the window merge or the library's reader
        takes the files, their bytes are the message merge's; a reader that declines writes
        nothing."""
        import random
        from quenz import merge as module
        rng = random.Random(11)

        def header(rank, size, elapsed, odd):
            level = rng.choice(["ERROR", "INFO ", "WARN ", "DEBUG", "TRACE", ""])
            if odd and rng.random() < 0.03:
                level = "INFOS"
            field = rng.choice([f"{elapsed:6.2f}", f"{elapsed:.2f}", f"{elapsed:8.2f}"])
            after = "[t] "
            if odd and rng.random() < 0.1:
                after = rng.choice([" ", "[t]", "[a] b] ", "", "[x]  ", "[io] disk] ", "[[t]] ",
                                    "[x] y] z] "])
            ranks = f"[{rank}/{size}]" if rank is not None else ""
            return f"{ranks}[{level}][{field}]{after}f (1) "

        def one_file(rank, odd):
            lines, elapsed = [], rng.uniform(-2, 1100)
            for i in range(rng.randint(0, 40)):
                elapsed += rng.choice([0, 0, 0.01, 0.5, 10, -3])
                kind = rng.random() * (1 if odd else 0.85)
                if kind < 0.75:
                    lines.append(header(rank, 4, elapsed, odd) + f"m{i}\n")
                elif kind < 0.85:
                    lines.append(rng.choice(["Traceback\n", "  File x\n", "\n", "] odd\n"]))
                elif kind < 0.9:
                    lines.append(rng.choice(["[1, 2]\n", "[\n", "\x1b[33m" +
                                             header(rank, 4, elapsed, odd) + "c\n"]))
                elif kind < 0.95:
                    lines.append(header((rank or 0) + 1, 4, elapsed, odd) + "other rank\n")
                else:
                    lines.append(header(rank, 8, elapsed, odd) + "other size\n")
            text = "".join(lines)
            return (text.rstrip("\n") if rng.random() < 0.2 else text).encode()

        taken = {"window": 0, "library": 0}
        for case in range(300):
            odd = rng.random() > 0.6
            files = [one_file(None if rng.random() < 0.2 else rng.randint(0, 3), odd)
                     for _ in range(rng.randint(1, 5))]
            with self.subTest(case=case):
                window, fast, slow = self.both(files)
                if window:
                    taken["window"] += 1
                    self.assertEqual(fast, slow)
                library, native = self.native(files)
                if library:
                    taken["library"] += 1
                    self.assertEqual(native, slow)
                else:
                    self.assertEqual(native, b"")
        # Both readers took a good share of the cases, so the comparisons above were made.
        self.assertGreater(taken["window"], 60, taken)
        self.assertGreater(taken["library"], 60, taken)

    def test_times_of_every_width_and_sign(self):
        # The elapsed field widens past 999.99 s and 9999.99 s, and is negative before the
        # job's start (another host's clock); a single process has no rank field and is rank 0.
        a = "".join(line(0, "INFO ", t, "t", f"a{t}") for t in
                    (-100.0, -0.5, 0.0, 999.98, 999.99, 1000.0, 1000.5, 9999.99, 10000.0, 10000.0))
        b = "".join(line(1, "WARN ", t, "t", f"b{t}") for t in (-0.5, 999.99, 1000.25, 10000.0))
        single = "".join(f"[INFO ][{t:6.2f}] f (1)                                 s{t}\n"
                         for t in (-1.0, 1000.0, 10000.0))
        files = [b.encode(), a.encode(), single.encode()]
        for budget in (4096, 1 << 22):
            taken, fast, slow = self.both(files, budget)
            self.assertTrue(taken)
            self.assertEqual(fast, slow)
        self.assertEqual(texts(slow.decode())[:4], ["a-100.0", "s-1.0", "a-0.5", "b-0.5"])
        # Equal times: rank 0 before rank 1, the two files of rank 0 in the order given.
        self.assertEqual(texts(slow.decode())[-4:], ["a10000.0", "a10000.0", "s10000.0",
                                                     "b10000.0"])
        self.assertEqual(self.native(files), (True, slow))

    def test_a_clock_that_steps_back_keeps_the_files_order(self):
        a = (line(0, "INFO ", 1.0, "t", "a1") + line(0, "INFO ", 5.0, "t", "a5") +
             line(0, "INFO ", 3.0, "t", "a3") + line(0, "INFO ", 6.0, "t", "a6"))
        b = line(1, "INFO ", 2.0, "t", "b2") + line(1, "INFO ", 4.0, "t", "b4")
        # Read whole at once, and line by line (a line without a header in the window).
        for extra in ("", "more of a5\n"):
            with self.subTest(extra=extra):
                with_extra = a.replace("a5\n", "a5\n" + extra)
                taken, fast, slow = self.both([with_extra.encode(), b.encode()])
                self.assertTrue(taken)
                self.assertEqual(texts(fast.decode()), ["a1", "b2", "b4", "a5"] +
                                 ([extra.strip()] if extra else []) + ["a3", "a6"])
                self.assertEqual(fast, slow)
                self.assertEqual(self.native([with_extra.encode(), b.encode()]), (True, slow))

    def test_other_files_take_the_message_merge(self):
        shared = line(0, "INFO ", 1.0, "t", "x") + line(1, "INFO ", 0.5, "t", "y")
        before = "no header yet\n" + line(0, "INFO ", 1.0, "t", "x")
        for name, data in (("shared", shared), ("text before any header", before)):
            with self.subTest(name):
                taken, fast, _ = self.both([data.encode()])
                self.assertFalse(taken)
                self.assertEqual(fast, b"")
        # The library's reader declines, writing nothing, every line it does not read exactly as
        # the message merge: the merge command then reads them itself.
        good = line(0, "INFO ", 1.0, "t", "x")
        for name, data in (("shared", shared), ("text before any header", before),
                           ("a line in brackets", good + "[1, 2, 3]\n"),
                           ("a rank field of another size", good + line(0, "INFO ", 2.0, "t", "y",
                                                                        size=8)),
                           ("a level outside the five", good + line(0, "INFOS", 2.0, "t", "y")),
                           ("a time in exponent form", good + "[0/4][INFO ][ 2e1][t] f (1) z\n"),
                           ("a header with no tag or blank after it", good + "[0/4][INFO ][ 2.00]\n"),
                           ("a tag with no blank after it", good + "[0/4][INFO ][ 2.00][t]f (1)\n"),
                           ("colours", good + "\x1b[33m" + line(0, "WARN ", 2.0, "t", "y")),
                           ("a rank beyond 64 bits", line(10 ** 19, "INFO ", 1.0, "t", "x")),
                           ("an empty first line", "\n" + good)):
            with self.subTest(name):
                self.assertEqual(self.native([good.encode(), data.encode()]), (False, b""))
                status, out, err = merge_files([good, data])
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(sorted(out.splitlines()), sorted((good + data).splitlines()))
