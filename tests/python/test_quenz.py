"""The Python package, each case in a fresh interpreter whose environment it sets.

Run by CTest with PYTHONPATH naming the build tree's package and QUENZ_PROBE the C probe host.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import unittest

PROBE = os.environ.get("QUENZ_PROBE", "")
TIME = re.compile(r"\]\[ *-?[0-9]+\.[0-9][0-9]\]")


def run(code, **env):
    """Runs `code` in a fresh Python with standard output a pipe; returns the process."""
    environment = {k: v for k, v in os.environ.items() if not k.startswith("QUENZ_")}
    environment.pop("PYTHONUNBUFFERED", None)  # else the order test passes whatever we do
    environment.update({"QUENZ_TIME": "0", "QUENZ_COLOR": "OFF"})
    environment.update(env)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=environment,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)


def lines(process):
    return [TIME.sub("][  T.TT]", line) for line in process.stdout.decode().splitlines()]


def header(level, tag, name, line):
    """The plain header of a single process, its time field normalized."""
    fields = f"[{tag}] " if tag else " "
    used = len(fields.encode()) + len(name.encode()) + len(f" ({line})")
    return f"[{level}][  T.TT]{fields}{name} ({line})" + " " * (40 - used)


class Messages(unittest.TestCase):
    def test_format_characters_are_text_in_messages_and_tags(self):
        out = run("""
            import quenz
            quenz.warn("t%s%n{}", "100% %s %n %d {} {0} %%")
        """)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(lines(out), [header("WARN ", "t%s%n{}", "<string>", 3) +
                                      "100% %s %n %d {} {0} %%"])

    def test_non_ascii_and_lines_split_as_in_c(self):
        out = run("""
            import quenz
            quenz.error("ü", "größe\\nzweite Zeile\\n")
            quenz.error("t", "")
            quenz.error("t", "\\n")
            quenz.error("t", "over\\rwritten\\r\\nnext")
        """)
        h3, h5, h6 = (header("ERROR", t, "<string>", n) for t, n in (("ü", 3), ("t", 5), ("t", 6)))
        # An empty message writes nothing; a carriage return at a line's end takes its feed.
        expected = (h3 + "größe\n" + h3 + "zweite Zeile\n" + h5 + "\n" + h6 + "over\rwritten\r" +
                    h6 + "next\n")
        self.assertEqual(TIME.sub("][  T.TT]", out.stdout.decode()), expected)

    def test_the_callers_file_and_line(self):
        work = tempfile.mkdtemp()
        path = os.path.join(work, "train_step.py")
        with open(path, "w") as script:
            script.write("import logging, quenz\n"
                         "quenz.warn('a', 'through the function')\n"
                         "logging.basicConfig(handlers=[quenz.Handler()], level=logging.NOTSET)\n"
                         "logging.getLogger('model.io').warning('through %s', 'logging')\n")
        out = run(f"import runpy; runpy.run_path({path!r})")
        self.assertEqual(lines(out), [header("WARN ", "a", "train_step", 2) + "through the function",
                                      header("WARN ", "model.io", "train_step", 4) +
                                      "through logging"])
        shutil.rmtree(work)

    def test_inactive_levels_write_nothing(self):
        out = run("""
            import quenz
            quenz.debug("t", "hidden")
            quenz.trace("t", "hidden")
            quenz.log(quenz.Level.DEBUG, "t", "hidden")
            quenz.set_level("DEBUG")
            quenz.debug("t", "shown")
        """)
        self.assertEqual(lines(out), [header("DEBUG", "t", "<string>", 7) + "shown"])


class LoggingHandler(unittest.TestCase):
    def test_levels_map_onto_the_librarys(self):
        out = run("""
            import logging, quenz
            quenz.set_level(quenz.Level.TRACE)
            logging.basicConfig(handlers=[quenz.Handler()], level=logging.NOTSET)
            log = logging.getLogger("map")
            for level in (50, 40, 30, 25, 20, 15, 10, 5, 1):
                log.log(level, "level %d", level)
        """)
        levels = [line[1:6] + " " + line.split()[-1] for line in lines(out)]
        # A level between two standard ones maps as the lower of them does.
        self.assertEqual(levels, ["ERROR 50", "ERROR 40", "WARN  30", "INFO  25", "INFO  20",
                                  "DEBUG 15", "DEBUG 10", "TRACE 5", "TRACE 1"])

    def test_a_traceback_follows_its_message(self):
        out = run("""
            import logging, quenz
            logging.basicConfig(handlers=[quenz.Handler()], level=logging.NOTSET)
            try:
                {}["missing"]
            except KeyError:
                logging.getLogger("app").exception("lookup failed")
        """)
        got = lines(out)
        prefix = header("ERROR", "app", "<string>", 7)
        self.assertEqual(got[0], prefix + "lookup failed")
        self.assertEqual(got[1], prefix + "Traceback (most recent call last):")
        self.assertEqual(got[-1], prefix + "KeyError: 'missing'")
        self.assertTrue(all(line.startswith(prefix) for line in got))


class Settings(unittest.TestCase):
    def test_the_file_path_outlives_the_callers_string(self):
        work = tempfile.mkdtemp()
        out = run(f"""
            import gc, quenz
            quenz.set_file("".join([{work!r}, "/", "run", ".log"]))
            gc.collect()
            junk = ["x" * 64 for _ in range(10000)]
            print(quenz.get_file())
            quenz.error("t", "to the file")
            quenz.set_file(None)
            print(quenz.get_file())
        """)
        self.assertEqual(out.stdout.decode().splitlines()[0], work + "/run.log")
        self.assertEqual(out.stdout.decode().splitlines()[-1], "None")
        with open(work + "/run.log") as log:
            self.assertIn("to the file", log.read())
        shutil.rmtree(work)

    def test_accessors(self):
        out = run("""
            import quenz
            assert quenz.get_level() is quenz.Level.WARN
            quenz.set_level("INFO"); assert quenz.get_level() == quenz.Level.INFO
            quenz.set_level(99); assert quenz.get_level() == 99
            assert quenz.is_active(quenz.Level.TRACE)
            assert not quenz.is_color(); quenz.set_color(True); assert quenz.is_color()
            assert (quenz.global_rank(), quenz.global_size()) == (2, 4)
            assert (quenz.local_rank(), quenz.local_size()) == (0, 2)
        """, RANK="2", WORLD_SIZE="4", LOCAL_RANK="0", LOCAL_WORLD_SIZE="2")
        self.assertEqual(out.returncode, 0, out.stderr)

    def test_the_start_time_reaches_pythons_children(self):
        env = {k: v for k, v in os.environ.items() if k != "QUENZ_TIME"}
        out = subprocess.run([sys.executable, "-c", textwrap.dedent("""
            import os, subprocess, sys, quenz
            sys.stdout.write(os.environ["QUENZ_TIME"] + "\\n"); sys.stdout.flush()
            subprocess.run(["sh", "-c", "echo $QUENZ_TIME"])
        """)], env=env, stdout=subprocess.PIPE, timeout=60)
        first, second = out.stdout.decode().split()
        self.assertTrue(first.isdigit())
        self.assertEqual(first, second)

    def test_a_copy_already_loaded_is_shared(self):
        # As a native extension linked against quenz would, load a copy under another path
        # first: the package must use that copy, not a second library with its own settings.
        work = tempfile.mkdtemp()
        import quenz
        shutil.copy(quenz.library._name, os.path.join(work, "libquenz.so.0"))
        out = run(f"""
            import ctypes, os
            native = ctypes.CDLL({work!r} + "/libquenz.so.0", mode=os.RTLD_GLOBAL)
            import quenz
            quenz.set_level("TRACE")
            print(native.quenz_get_level(), quenz.library._handle == native._handle)
        """)
        self.assertEqual(out.stdout.decode().split(), ["5", "True"], out.stderr)
        shutil.rmtree(work)

    def test_a_clear_error_when_the_library_is_missing(self):
        out = run("import quenz", QUENZ_LIBRARY="/nonexistent/libquenz.so.0")
        self.assertNotEqual(out.returncode, 0)
        self.assertIn(b"ImportError: quenz: QUENZ_LIBRARY='/nonexistent/libquenz.so.0'", out.stderr)


class Output(unittest.TestCase):
    def test_print_and_quenz_keep_their_order_through_a_pipe(self):
        out = run("""
            import quenz
            for i in range(200):
                print("print", i)
                quenz.warn("t", "quenz %d" % i)
        """)
        words = [line.split()[-2] + " " + line.split()[-1] for line in lines(out)]
        expected = []
        for i in range(200):
            expected += [f"print {i}", f"quenz {i}"]
        self.assertEqual(words, expected)

    def test_fatal_aborts_after_writing_out_what_python_printed(self):
        out = run("""
            import quenz
            print("printed first")
            quenz.fatal("t", "the end")
            print("never")
        """)
        self.assertEqual(out.returncode, -signal.SIGABRT)
        self.assertEqual(lines(out), ["printed first", header("ERROR", "t", "<string>", 4) + "the end"])
        self.assertIn(b"Assertion `false' failed.", out.stderr)

    @unittest.skipUnless(PROBE, "QUENZ_PROBE is not set")
    def test_the_same_lines_as_a_c_host(self):
        message = "all done: {}\nsecond line"
        c_host = subprocess.run([PROBE, "log", "3", "tag", "/src/train.c", "12", message],
                                env={"QUENZ_TIME": "0", "QUENZ_COLOR": "OFF"},
                                stdout=subprocess.PIPE, timeout=60)
        c_lines = [TIME.sub("][  T.TT]", line) for line in c_host.stdout.decode().splitlines()[1:]]
        python = run("""
            import quenz
            quenz._write(3, "tag", "/src/train.py", 12, "all done: {}\\nsecond line")
        """)
        self.assertEqual(lines(python), c_lines)


if __name__ == "__main__":
    unittest.main()
