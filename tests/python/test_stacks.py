"""The stack report from Python (quenz.log_stacks, Python frames under their threads, in the
crash report too) and `python3 -m quenz stacks`, which groups a job's ranks by where they stand.

Run by CTest with PYTHONPATH naming the build tree's package; the jobs here are processes given
their rank through the environment, as a launcher gives it.
"""
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import unittest

# A rank of a job: the last rank goes elsewhere, the others to the same place; each then asks
# for its stacks from there. Every rank also runs a thread that sleeps in a function of its own.
RANK = textwrap.dedent("""
    import os, threading, time, quenz

    def sleepy_worker(started):
        started.set()
        time.sleep(60)

    def waits_in_barrier():
        quenz.log_stacks()

    def odd_rank_sleeps():
        quenz.log_stacks()

    started = threading.Event()
    worker = threading.Thread(target=sleepy_worker, args=(started,), daemon=True)
    worker.start()
    started.wait()
    # Until the worker waits in the kernel's sleep itself (nanosleep, clock_nanosleep, select,
    # poll or pselect6 on x86-64), not on the interpreter's lock.
    while True:
        with open(f"/proc/self/task/{worker.native_id}/syscall") as state:
            if state.read().split()[0] in ("35", "230", "23", "7", "270"):
                break
        time.sleep(0.001)
    quenz.info("job", "up")
    if int(os.environ["RANK"]) == int(os.environ["WORLD_SIZE"]) - 1:
        odd_rank_sleeps()
    else:
        waits_in_barrier()
""")


def run_job(ranks, path, extra_env=None, script=RANK):
    """Runs `ranks` Python ranks that log to the file `path`; returns their outputs."""
    outputs = []
    for rank in range(ranks):
        env = dict(os.environ, RANK=str(rank), WORLD_SIZE=str(ranks), LOCAL_RANK=str(rank),
                   LOCAL_WORLD_SIZE=str(ranks), QUENZ_FILE=path, QUENZ_COLOR="OFF",
                   **(extra_env or {}))
        env.pop("QUENZ_TIME", None)
        run = subprocess.run([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=120)
        outputs.append(run)
    return outputs


def stacks(*args, stdin=b""):
    """Runs the command; returns (status, stdout text, stderr text)."""
    process = subprocess.run([sys.executable, "-m", "quenz", "stacks", *args], input=stdin,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return (process.returncode, process.stdout.decode(errors="replace"),
            process.stderr.decode(errors="replace"))


def thread_blocks(text):
    """{heading: lines} of the threads of the report(s) in a log's text, headers taken off."""
    blocks = {}
    current = None
    for line in text.splitlines():
        match = re.match(r"^\[[^\]]*\](?:\[[^\]]*\])?\[ *[0-9.]+\]\[(stacks|crash)\] +(.*)$", line)
        if match is None:
            continue
        rest = match.group(2)
        if rest.startswith("thread ") or rest.startswith("Python thread "):
            current = blocks.setdefault(rest, [])
        elif current is not None:
            current.append(rest)
    return blocks


class PythonFrames(unittest.TestCase):
    def test_every_threads_python_frames_are_under_their_thread(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "job.log")
            (run,) = run_job(1, path)
            self.assertEqual(run.returncode, 0, run.stderr)
            with open(path, encoding="utf-8") as log:
                text = log.read()
        blocks = thread_blocks(text)
        main = [lines for heading, lines in blocks.items() if heading.endswith("(main)")]
        self.assertEqual(len(main), 1, text)
        python = [line for line in main[0] if line.startswith("File ")]
        # The caller's Python frames, innermost first; the package's own left out.
        self.assertRegex(python[0], r'^File "<string>", line \d+, in odd_rank_sleeps$')
        self.assertTrue(all("quenz/__init__.py" not in line for line in python), python)
        sleeper = [(heading, lines) for heading, lines in blocks.items()
                   if any(line.endswith("in sleepy_worker") for line in lines)]
        self.assertEqual(len(sleeper), 1, text)
        # The sleep is not cut short: the thread is named by the call it waits in, and its
        # Python frames are under the one native frame of the same thread.
        heading, sleeper = sleeper[0]
        self.assertRegex(heading, r": blocked in (clock_nanosleep|nanosleep|select|pselect6)$")
        self.assertTrue(sleeper[0].startswith("#0 0x"), sleeper)
        self.assertIn("Python frames, most recent call first:", sleeper)

    def test_a_crash_report_shows_the_python_frames(self):
        kernel = os.environ.get("QUENZ_CRASH_KERNEL")
        if not kernel:
            self.skipTest("QUENZ_CRASH_KERNEL names no crash kernel")
        script = textwrap.dedent(f"""
            import ctypes, threading, time, quenz
            def sleepy_worker():
                time.sleep(60)
            def step_that_crashes():
                ctypes.CDLL({kernel!r}).kernel_crash()
            threading.Thread(target=sleepy_worker, daemon=True).start()
            time.sleep(0.05)
            step_that_crashes()
        """)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "crash.log")
            (run,) = run_job(1, path, {"QUENZ_CRASH": "ON"}, script)
            self.assertLess(run.returncode, 0)
            with open(path, encoding="utf-8") as log:
                text = log.read()
        self.assertRegex(text, r"\]\[crash\] +SIGSEGV ")
        self.assertRegex(text, r'\]\[crash\] +File "<string>", line \d+, in step_that_crashes\n')
        self.assertRegex(text, r"\]\[crash\] +Python thread 0x[0-9a-f]+, most recent call first:")
        self.assertRegex(text, r"\]\[crash\] +File \"<string>\", line \d+, in sleepy_worker\n")


class StacksCommand(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.shared = os.path.join(cls.folder.name, "job.log")
        runs = run_job(4, cls.shared)
        for run in runs:
            assert run.returncode == 0, run.stderr

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_the_odd_rank_is_named(self):
        status, out, err = stacks(self.shared)
        self.assertEqual(status, 0, err)
        self.assertIn("\nranks 0-2 (3 of 4)\n  #0 waits_in_barrier (<string>)\n", out)
        self.assertIn("\nrank 3 (1 of 4)\n  #0 odd_rank_sleeps (<string>)\n", out)
        self.assertTrue(out.endswith(
            "Most ranks, 0-2 (3 of 4), wait in waits_in_barrier (<string>) (called from "
            "<module> (<string>)); rank 3 is elsewhere: in odd_rank_sleeps (<string>).\n"), out)
        # Largest group first.
        self.assertLess(out.index("ranks 0-2"), out.index("rank 3 "))

    def test_per_rank_files_and_the_shared_file_read_alike(self):
        with open(self.shared, "rb") as log:
            lines = log.readlines()
        paths = []
        for rank in range(4):
            path = os.path.join(self.folder.name, f"rank-{rank}.log")
            with open(path, "wb") as out:
                out.writelines(line for line in lines if line.startswith(f"[{rank}/4]".encode()))
            paths.append(path)
        self.assertEqual(stacks(*reversed(paths))[1], stacks(self.shared)[1])

    def test_lines_a_launcher_prefixed_read_alike(self):
        with open(self.shared, "rb") as log:
            lines = log.readlines()
        tagged = b"".join(b"[1,%s]<stdout>:" % re.match(rb"\[(\d+)/", l).group(1) + l
                          for l in lines if re.match(rb"\[(\d+)/", l))
        self.assertEqual(stacks("-", stdin=tagged)[1], stacks(self.shared)[1])

    def test_any_number_of_files_under_a_descriptor_limit(self):
        import resource
        with open(self.shared, "rb") as log:
            lines = log.readlines()
        with tempfile.TemporaryDirectory() as folder:
            # Each rank's report in a file per rank, and 500 files of other lines beside them.
            for rank in range(4):
                with open(os.path.join(folder, f"rank-{rank}.log"), "wb") as out:
                    out.writelines(l for l in lines if l.startswith(f"[{rank}/4]".encode()))
            for number in range(500):
                with open(os.path.join(folder, f"quiet-{number:03}.log"), "wb") as out:
                    out.write(b"[0/4][INFO ][  0.01][job] f (1)                        nothing\n")
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
            process = subprocess.run([sys.executable, "-m", "quenz", "stacks", folder],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=limit, timeout=120)
            self.assertEqual(process.returncode, 0, process.stderr)
            self.assertEqual(process.stdout.decode(), stacks(self.shared)[1])

    def test_ranks_without_a_report_and_old_reports_are_said(self):
        with open(self.shared, "rb") as log:
            lines = log.readlines()
        # Rank 1 made no report; rank 2's is 7 s older than the others' (it stopped since).
        def older(line):
            match = re.match(rb"^(\[2/4\]\[[A-Z ]+\]\[)( *)([0-9.]+)(\])", line)
            if match is None:
                return line
            moved = b"%.2f" % (float(match.group(3)) - 7.0 + 100.0)  # kept positive
            field = moved.rjust(len(match.group(2)) + len(match.group(3)))
            return match.group(1) + field + line[match.end(3):]
        job = b"".join(older(l) for l in lines if not l.startswith(b"[1/4]"))
        # The other ranks' reports are 100 s later than they were.
        def later(line):
            match = re.match(rb"^(\[[03]/4\]\[[A-Z ]+\]\[)( *)([0-9.]+)(\])", line)
            if match is None:
                return line
            moved = b"%.2f" % (float(match.group(3)) + 100.0)
            return match.group(1) + moved.rjust(len(match.group(2)) + len(match.group(3))) + \
                line[match.end(3):]
        job = b"".join(later(l) for l in job.splitlines(keepends=True))
        status, out, _ = stacks("-", stdin=job)
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith("3 of 4 ranks with a report"), out)
        self.assertIn(" Rank 1 (1 of 4) has no report.", out)
        self.assertRegex(out, r" Rank 2: the last report is older than the others' \(from "
                              r"[0-9.]+ s, the newest [0-9.]+ s\): it shows where it stood then\.")

    def test_every_thread_and_a_depth(self):
        status, out, _ = stacks("--thread", "all", self.shared)
        self.assertEqual(status, 0)
        self.assertIn("(every thread of each)", out)
        self.assertRegex(out, r'\nranks 0-3 \(4 of 4\), thread "[^"]+"\n  #0 sleepy_worker \(<string>\)\n')
        status, out, _ = stacks("--depth", "1", self.shared)
        self.assertIn("\nranks 0-2 (3 of 4)\n  #0 waits_in_barrier (<string>)\n\n", out)

    def test_the_last_report_of_each_rank_counts(self):
        with open(self.shared, "rb") as log:
            text = log.read()
        # Rank 3 reports again, from where the others are: all four then stand together.
        again = [line.replace(b"odd_rank_sleeps", b"waits_in_barrier")
                 for line in text.splitlines(keepends=True) if line.startswith(b"[3/4]")]
        status, out, _ = stacks("-", stdin=text + b"".join(again))
        self.assertEqual(status, 0)
        self.assertIn("All 4 ranks stand at the same frames", out)

    def test_colour_codes_and_a_crash_report(self):
        probe = os.environ.get("QUENZ_PROBE")
        if not probe:
            self.skipTest("QUENZ_PROBE names no probe")
        env = dict(os.environ, RANK="4", WORLD_SIZE="5", LOCAL_RANK="0", LOCAL_WORLD_SIZE="1",
                   QUENZ_CRASH="ON", QUENZ_COLOR="ON")
        crash = subprocess.run([probe, "die", "segv", "burst", "3"], env=env,
                               stdout=subprocess.PIPE, timeout=60)
        self.assertIn(b"\x1b[", crash.stdout)
        with open(self.shared, "rb") as log:
            text = log.read().replace(b"/4]", b"/5]")
        status, out, _ = stacks("-", stdin=text + crash.stdout)
        self.assertEqual(status, 0, out)
        self.assertIn("\nrank 4 (1 of 5), crashed (SIGSEGV)\n  #0 quenz_probe_segv\n", out)
        self.assertIn("rank 4 is elsewhere", out)
        self.assertTrue(out.endswith("Rank 4 crashed.\n"), out)

    def test_sixty_four_ranks_fit_one_screen(self):
        with open(self.shared, "rb") as log:
            lines = log.read().splitlines(keepends=True)
        job = []
        for rank in range(64):
            # Ranks 0-62 take rank 0's report, rank 63 rank 3's; every tenth rank was caught a
            # frame further in (a busy wait's loop), which keeps it with the others.
            source = b"[3/4]" if rank == 63 else b"[0/4]"
            in_main = False
            for line in lines:
                if not line.startswith(source):
                    continue
                line = line.replace(source, f"[{rank}/64]".encode())
                job.append(line)
                in_main = in_main or line.rstrip().endswith(b"(main)")
                if in_main and rank % 10 == 5 and line.rstrip().endswith(b"call first:"):
                    header = line[:line.index(b"Python frames")]
                    job.append(header + f'File "<string>", line 1, in spin_{rank}\n'.encode())
                    in_main = False
        status, out, _ = stacks("-", stdin=b"".join(job))
        self.assertEqual(status, 0)
        self.assertLessEqual(len(out.splitlines()), 50, out)
        # The odd rank the sentence names is shown with its frames, past the four largest
        # groups; the rest are summed up.
        self.assertIn("\nrank 63 (1 of 64)\n  #0 odd_rank_sleeps (<string>)\n", out)
        self.assertIn("\n... and 3 more groups: ranks 35,45,55\n", out)
        self.assertTrue(out.endswith(
            "Most ranks, 0-62 (63 of 64), wait in waits_in_barrier (<string>) (called from "
            "<module> (<string>)); rank 63 is elsewhere: in odd_rank_sleeps (<string>).\n"), out)

    def test_inputs_that_hold_no_report_or_do_not_exist(self):
        cases = [
            ([], b"", 1, "no stack report in the input"),
            ([], b"\x00\xff\xfe garbage\n[0/2][WARN ][  1.00][stacks] \xff\n", 1,
             "no stack report"),
            (["/nonexistent/job.log"], b"", 2, "No such file"),
            (["--depth", "0"], b"", 2, "not a number of frames"),
            (["--thread", "some"], b"", 2, "invalid choice"),
        ]
        for args, stdin, expected, message in cases:
            with self.subTest(args=args, stdin=stdin):
                status, _, err = stacks(*args, stdin=stdin)
                self.assertEqual(status, expected, err)
                self.assertIn(message, err)
                self.assertNotIn("Traceback", err)

    def test_works_without_the_shared_library(self):
        env = dict(os.environ, QUENZ_LIBRARY="/nonexistent/libquenz.so.0")
        run = subprocess.run([sys.executable, "-m", "quenz", "stacks", self.shared], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(b"rank 3 is elsewhere", run.stdout)
        # Importing it to log still says what is missing.
        run = subprocess.run([sys.executable, "-c", "import quenz"], env=env,
                             stderr=subprocess.PIPE, timeout=60)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn(b"cannot be loaded", run.stderr)

    def test_a_single_processs_report_reads_as_rank_0(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "single.log")
            env = {k: v for k, v in os.environ.items()
                   if k not in ("RANK", "WORLD_SIZE", "LOCAL_RANK", "LOCAL_WORLD_SIZE")}
            script = "import quenz\ndef waits_here():\n    quenz.log_stacks()\nwaits_here()\n"
            run = subprocess.run([sys.executable, "-c", script],
                                 env=dict(env, QUENZ_FILE=path, QUENZ_COLOR="OFF"),
                                 stdout=subprocess.DEVNULL, timeout=60)
            self.assertEqual(run.returncode, 0)
            status, out, err = stacks(path)
        self.assertEqual(status, 0, err)
        self.assertIn("\nrank 0 (1 of 1)\n  #0 waits_here (<string>)\n", out)

    def test_rank_lists_are_compressed(self):
        from quenz.merge import rank_list
        for ranks, text in [([0], "0"), ([0, 1, 2], "0-2"), ([0, 2, 3, 5, 6, 7], "0,2-3,5-7"),
                            ([7, 1, 0], "0-1,7"), ([], "")]:
            self.assertEqual(rank_list(ranks), text)


if __name__ == "__main__":
    unittest.main()
