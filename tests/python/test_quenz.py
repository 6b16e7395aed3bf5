"""The Python package, each case in a fresh interpreter whose environment it sets.

Run by CTest with PYTHONPATH naming the build tree's package and QUENZ_PROBE the C probe host.
"""
import json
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

    def test_the_readmes_example_runs_as_pasted(self):
        readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
        with open(readme, encoding="utf-8") as text:
            block = re.search(r"```python\n(.*?)```", text.read(), re.S).group(1)
        out = run(block)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("[train] ", out.stdout.decode())
        self.assertIn("shard 17 is short", out.stdout.decode())

    def test_a_nul_is_written_and_nothing_after_it_lost(self):
        with tempfile.TemporaryDirectory() as work:
            log, record = os.path.join(work, "a.log"), os.path.join(work, "a.json")
            out = run("""
                import logging, quenz
                quenz.warn("t", "a\\0b 100%\\0")
                quenz.debug("t", "below the threshold\\0")
                logging.basicConfig(handlers=[quenz.Handler()], level=logging.NOTSET)
                logging.getLogger("lg").warning("x\\0%s", "y")
                quenz.log(quenz.Level.ERROR, "t", "\\0 first\\nsecond")
            """, QUENZ_FILE=log, QUENZ_JSON=record)
            self.assertEqual(out.returncode, 0, out.stderr)
            from quenz import header

            def texts_of(data):
                return [header.text_of(line, header.read(line)).decode()
                        for line in data.splitlines()]
            texts = texts_of(out.stdout)
            self.assertEqual(texts, ["a\\x00b 100%\\x00", "x\\x00y", "\\x00 first", "second"])
            with open(log, "rb") as text:
                self.assertEqual(texts_of(text.read()), texts)
            import json
            with open(record) as objects:
                messages = [json.loads(line)["message"] for line in objects]
            self.assertEqual(messages, ["a\0b 100%\0", "x\0y", "\0 first\nsecond"])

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


class Fields(unittest.TestCase):
    """A message's fields reach the JSON file as "fields"; the text logs are unchanged."""

    def objects(self, code):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "job.json")
            log = os.path.join(folder, "job.log")
            process = run(code, QUENZ_JSON=path, QUENZ_FILE=log)
            self.assertEqual(process.returncode, 0, process.stderr)
            with open(path, encoding="utf-8") as objects:
                found = [json.loads(line) for line in objects]
            with open(log, encoding="utf-8") as text:
                return found, text.read(), process

    def test_keyword_fields_and_logging_extra(self):
        found, text, process = self.objects("""
            import logging, math, quenz
            quenz.warn("train", "step", step=3, loss=0.25, done=False, none=None, text='a"b',
                       nan=math.nan, inf=math.inf, ninf=-math.inf, big=2**70, obj=object)
            quenz.warn("train", "plain")
            quenz.log(quenz.Level.ERROR, "train", "via log", code=7)
            quenz.basic_config()
            logging.getLogger("data").warning("from logging", extra={"rows": 12, "tag": "io"})
        """)
        self.assertEqual(found[0]["fields"], {
            "step": 3, "loss": 0.25, "done": False, "none": None, "text": 'a"b', "nan": "nan",
            "inf": "inf", "ninf": "-inf", "big": 2 ** 70, "obj": "<class 'object'>"})
        self.assertEqual(list(found[0])[-2:], ["message", "fields"])
        self.assertNotIn("fields", found[1])
        self.assertEqual(found[2]["fields"], {"code": 7})
        # logging's own attributes are not fields; its tag= names the tag, as without fields.
        self.assertEqual((found[3]["tag"], found[3]["fields"]), ("io", {"rows": 12}))
        # The text logs hold the messages alone.
        self.assertNotIn("step=", text)
        self.assertEqual([l.split(") ", 1)[1].strip() for l in text.splitlines()],
                         ["step", "plain", "via log", "from logging"])
        self.assertEqual(process.stdout.decode().count("\n"), 4)

    def test_fields_that_are_no_json_object_are_left_out(self):
        cases = [b'{"a":1}', b' { "a" : [1, 2.5e-3, true, null, {"b": "\\u00e9"}] } ',
                 b'{}', b"[1]", b'"x"', b'{"a":1} x', b'{"a":', b'{"a":01}', b'{"a":"\x01"}',
                 b'{"a":"\xff"}', b'{"a":"\xed\xa0\x80"}', b'{"a":"\\q"}',
                 b"[" * 100 + b"]" * 100, b'{"a":' + b"[" * 70 + b"]" * 70 + b"}", b""]
        valid = {0, 1, 2}
        code = ("import ctypes, quenz\n"
                f"cases = {cases!r}\n"
                "for i, fields in enumerate(cases):\n"
                "    text = b'case %d' % i\n"
                "    quenz.library.quenz_log_fields(3, b't', b'f.c', 1, text, len(text),"
                " fields, len(fields))\n")
        found, _, _ = self.objects(code)
        self.assertEqual([o["message"] for o in found], [f"case {i}" for i in range(len(cases))])
        for i, found_object in enumerate(found):
            with self.subTest(fields=cases[i]):
                self.assertEqual("fields" in found_object, i in valid)
        self.assertEqual(found[1]["fields"], {"a": [1, 0.0025, True, None, {"b": "\u00e9"}]})

    def test_the_check_agrees_with_a_strict_json_parser(self):
        # Seeded mutations of valid objects: the library keeps exactly the fields a strict
        # parser takes as one object, and every line of the file parses whatever it was given.
        code = r"""
            import json, random, quenz
            random.seed(7)
            seeds = [b'{"a":1}', b'{"a":[1,2,{"b":null}],"c":"x\\u00e9y","d":-0.5e+3}',
                     b'{ "k" : true , "l" : false }', b'{"s":"\\"\\\\\\/\\b\\f\\n\\r\\t"}',
                     '{"u":"\u00e9\u4e2d\U0001f600"}'.encode()]
            alphabet = b'{}[]:,"\\ 0123456789.eE+-tfnrul\x00\x1f\x7f\xc3\xa9\xff\xed\xa0\x80ab'
            cases = []
            for _ in range(3000):
                text = bytearray(random.choice(seeds))
                for _ in range(random.randint(0, 3)):
                    at = random.randrange(len(text) + 1)
                    kind = random.random()
                    if kind < 0.4 and text:
                        del text[min(at, len(text) - 1)]
                    elif kind < 0.8:
                        text[at:at] = bytes([random.choice(alphabet)])
                    elif text:
                        text[min(at, len(text) - 1)] = random.choice(alphabet)
                cases.append(bytes(text))
            for i, fields in enumerate(cases):
                text = b"case %d" % i
                quenz.library.quenz_log_fields(3, b"t", b"f.c", 1, text, len(text), fields,
                                               len(fields))
            with open("cases.json", "w") as out:
                json.dump([c.decode("latin-1") for c in cases], out)
        """
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "job.json")
            environment = {k: v for k, v in os.environ.items() if not k.startswith("QUENZ_")}
            environment.update(QUENZ_JSON=path, QUENZ_STREAM="none")
            process = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                                     env=environment, cwd=folder, stderr=subprocess.PIPE,
                                     timeout=120)
            self.assertEqual(process.returncode, 0, process.stderr)
            with open(os.path.join(folder, "cases.json")) as listed:
                cases = [c.encode("latin-1") for c in json.load(listed)]
            with open(path, encoding="utf-8") as objects:
                found = [json.loads(line) for line in objects]  # every line parses

        def strict(text):
            def refuse(name):
                raise ValueError(name)
            try:
                value = json.loads(text.decode("utf-8"), parse_constant=refuse)
            except (ValueError, UnicodeDecodeError):
                return None
            return value if isinstance(value, dict) else None

        self.assertEqual(len(found), len(cases))
        kept = 0
        for case, got in zip(cases, found):
            expected = strict(case)
            with self.subTest(fields=case):
                self.assertEqual(got.get("fields"), expected)
            kept += expected is not None
        self.assertGreater(kept, 300)  # the mutations keep enough valid objects to mean much
        self.assertLess(kept, len(cases) - 300)

    def test_merge_passes_a_json_files_fields_on(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "job.json")
            process = run('import quenz; quenz.warn("t", "m", step=5)', QUENZ_JSON=path)
            self.assertEqual(process.returncode, 0, process.stderr)
            merged = subprocess.run([sys.executable, "-m", "quenz", "merge", "--json", path],
                                    stdout=subprocess.PIPE, timeout=60, check=True).stdout
            self.assertEqual(json.loads(merged)["fields"], {"step": 5})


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

    def test_loggings_levels_decide_for_its_records(self):
        # quenz's threshold stays at WARN: its own DEBUG call is dropped, logging's DEBUG record
        # is written, and the handler's own level still counts.
        out = run("""
            import logging, quenz
            logging.basicConfig(level=logging.DEBUG, handlers=[quenz.Handler()])
            logging.getLogger("app").debug("record at debug")
            quenz.debug("app", "direct debug")
            logging.getLogger("app").log(5, "record below debug")
            logging.getLogger().handlers[0].setLevel(logging.WARNING)
            logging.getLogger("app").info("record under the handler's level")
            logging.getLogger("app").warning("record at warning")
        """, QUENZ_LOG_TAGS="app=ERROR")
        self.assertEqual(lines(out), [header("DEBUG", "app", "<string>", 4) + "record at debug",
                                      header("WARN ", "app", "<string>", 9)
                                      + "record at warning"])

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


class ClosedStdout(unittest.TestCase):
    def test_no_stdout_or_a_replaced_one_raises_nothing_and_the_file_has_every_message(self):
        for replacement in ("None", "object()", "open(os.devnull)", "closed()"):
            with self.subTest(stdout=replacement):
                work = tempfile.mkdtemp()
                path = os.path.join(work, "daemon.log")
                out = run(f"""
                    import io, os, sys, quenz
                    def closed():
                        stream = io.StringIO()
                        stream.close()
                        return stream
                    sys.stdout = {replacement}
                    quenz.warn("d", "first")
                    quenz.error("d", "second")
                    quenz.flush()
                    sys.stdout = sys.__stdout__  # the interpreter's own exit flushes it
                """, QUENZ_FILE=path)
                self.assertEqual(out.returncode, 0, out.stderr.decode())
                self.assertEqual(out.stderr, b"")
                with open(path) as log:
                    text = log.read()
                self.assertIn("first", text)
                self.assertIn("second", text)
                shutil.rmtree(work)


class Settings(unittest.TestCase):
    def test_the_file_path_outlives_the_callers_string(self):
        work = tempfile.mkdtemp()
        out = run(f"""
            import gc, quenz
            quenz.set_file("".join([{work!r}, "/", "run", ".log"]))
            gc.collect()
            # Bytes of every small size: a freed copy of the path would be written over.
            junk = [b"y" * n for n in range(1, 300) for _ in range(40)]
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
            quenz.set_level(quenz.Level.INFO); assert quenz.get_level() == quenz.Level.INFO
            # In logging's words INFO keeps warnings: quenz's WARN threshold.
            quenz.set_level("INFO"); assert quenz.get_level() == quenz.Level.WARN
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

    def test_a_clear_error_when_the_library_is_not_this_packages(self):
        # A library without the functions the package calls (an older one; here, the C one).
        out = run("import quenz", QUENZ_LIBRARY="libc.so.6")
        self.assertNotEqual(out.returncode, 0)
        self.assertIn(b"ImportError: quenz ", out.stderr)
        self.assertIn(b"libc.so.6 has no quenz_log", out.stderr)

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

    def test_a_threshold_changed_from_c_holds_for_python_calls(self):
        out = run("""
            import quenz
            quenz.debug("t", "hidden before")
            quenz.library.quenz_set_level(5)  # as C code in the process would
            quenz.debug("t", "shown once raised")
            quenz.library.quenz_set_level(1)
            quenz.warn("t", "hidden once lowered")
            quenz.error("t", "error still shown")
        """)
        self.assertEqual(lines(out), [header("DEBUG", "t", "<string>", 5) + "shown once raised",
                                      header("ERROR", "t", "<string>", 8) + "error still shown"])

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


class PythonsLanguage(unittest.TestCase):
    def test_set_level_takes_levels_numbers_constants_and_names(self):
        out = run("""
            import logging, quenz
            cases = [(quenz.Level.DEBUG, 4), (2, 2), (5, 5), (99, 99),
                     (logging.ERROR, 1), (logging.CRITICAL, 1), (logging.WARNING, 3),
                     (logging.INFO, 3), (logging.DEBUG, 4), (logging.NOTSET, 5),
                     (quenz.Level.INFO, 2), (2, 2),
                     ("WARNING", 3), ("warn", 3), ("info", 3), ("Debug", 4), ("trace", 5),
                     ("CRITICAL", 1), ("fatal", 1), ("error", 1), ("NOTSET", 5)]
            for given, expected in cases:
                quenz.set_level(given)
                assert quenz.get_level() == expected, (given, quenz.get_level(), expected)
            for bad in ("LOUD", "", "WARN ING"):
                try:
                    quenz.set_level(bad)
                except ValueError:
                    continue
                raise AssertionError(f"{bad!r} was taken")
            print("ok")
        """)
        self.assertEqual(out.stdout.decode(), "ok\n", out.stderr)

    def test_basic_config_gives_logging_quenzs_threshold(self):
        code = """
            import logging, quenz
            quenz.basic_config()
            print("root", logging.getLogger().level)
            log = logging.getLogger("train")
            log.debug("debug line"); log.info("info line"); log.warning("warning line")
            quenz.set_level("ERROR")
            print("root", logging.getLogger().level)
            log.warning("hidden warning"); log.error("error line")
            quenz.set_level(logging.DEBUG)
            logging.getLogger("chatty").setLevel(logging.WARNING)  # a library's INFO kept out
            logging.getLogger("chatty").info("chatty info")
            log.debug("debug after set_level")
        """
        out = run(code)
        self.assertEqual(lines(out), [
            "root 20",
            header("INFO ", "train", "<string>", 6) + "info line",
            header("WARN ", "train", "<string>", 6) + "warning line",
            "root 40",
            header("ERROR", "train", "<string>", 9) + "error line",
            header("DEBUG", "train", "<string>", 13) + "debug after set_level",
        ])
        out = run(code, QUENZ_LOG="DEBUG")
        self.assertEqual(lines(out)[:2], ["root 10", header("DEBUG", "train", "<string>", 6)
                                          + "debug line"])
        # A tag listed at DEBUG lets logging through for it, and only for it.
        out = run("""
            import logging, quenz
            quenz.basic_config()
            logging.getLogger("net").debug("net debug")
            logging.getLogger("io").debug("io debug")
            quenz.debug("net", "direct")
            print(quenz.is_active(4, "net"), quenz.is_active(4, "io"), quenz.is_active(4))
        """, QUENZ_LOG_TAGS="net=DEBUG")
        self.assertEqual(lines(out), [header("DEBUG", "net", "<string>", 4) + "net debug",
                                      header("DEBUG", "net", "<string>", 6) + "direct",
                                      "True False False"])

    def test_the_handlers_formatter_tag_and_flush(self):
        work = tempfile.mkdtemp()
        out = run("""
            import logging, os, quenz
            handler = quenz.basic_config()
            handler.setFormatter(logging.Formatter("step=%(step)s %(message)s"))
            log = logging.getLogger("train")
            log.warning("loss %.2f", 0.5, extra={"step": 500})
            log.warning("tagged", extra={"step": 501, "tag": "io"})
            quenz.basic_config(tag="fixed")  # replaces the first handler
            try:
                1 / 0
            except ZeroDivisionError:
                log.exception("failed")
            log.warning("held after the error", extra={"step": 502})  # batched, not yet out
            handler.flush()
            os._exit(0)  # nothing else writes the file out
        """, QUENZ_FILE=work + "/run.log")
        with open(work + "/run.log") as log:
            text = TIME.sub("][  T.TT]", log.read())
        shutil.rmtree(work)
        self.assertIn(header("WARN ", "train", "<string>", 6) + "step=500 loss 0.50\n", text)
        self.assertIn(header("WARN ", "io", "<string>", 7) + "step=501 tagged\n", text)
        self.assertIn(header("ERROR", "fixed", "<string>", 12) + "failed\n", text)
        self.assertIn("ZeroDivisionError: division by zero\n", text)
        self.assertEqual(text.count("step=500"), 1)
        self.assertIn("held after the error\n", text)  # Handler.flush() wrote it out

    def test_messages_of_any_number_of_lines_and_any_size(self):
        work = tempfile.mkdtemp()
        out = run("""
            import quenz
            quenz.warn("many", "\\n".join("line %d of 5000 100%%" % i for i in range(5000)))
            quenz.warn("big", "%s" + "x" * (10 * 1024 * 1024) + "%d")
            quenz.warn("crlf", "a\\r\\nb\\r\\n")
        """, QUENZ_FILE=work + "/run.log")
        self.assertEqual(out.returncode, 0, out.stderr)
        with open(work + "/run.log", "rb") as log:
            text = log.read()
        shutil.rmtree(work)
        # (assertTrue, not assertIn: a failure must not print 10 MiB)
        self.assertEqual(text.count(b"[many]"), 5000)
        self.assertTrue(b"line 4999 of 5000 100%\n" in text)
        big = [line for line in text.split(b"\n") if b"[big]" in line]
        self.assertEqual(len(big), 1)
        self.assertTrue(big[0].endswith(b" %s" + b"x" * (10 * 1024 * 1024) + b"%d"))
        # A line that ends in a carriage return gets no line feed, as in C.
        self.assertEqual(text.count(b"[crlf]"), 2)
        self.assertTrue(b"a\r[WARN ]" in text and text.endswith(b"b\r"))


class Uncaught(unittest.TestCase):
    def check(self, code, **env):
        work = tempfile.mkdtemp()
        out = run(code, QUENZ_FILE=work + "/run.log", **env)
        with open(work + "/run.log") as log:
            text = TIME.sub("][  T.TT]", log.read())
        shutil.rmtree(work)
        return out, text

    def test_main_thread_and_threads(self):
        for env in ({}, {"QUENZ_CRASH": "ON"}):
            out, text = self.check("""
                import os, threading, quenz
                if "QUENZ_CRASH" not in os.environ:
                    quenz.log_uncaught()
                def load():
                    raise KeyError("shard 7")
                thread = threading.Thread(target=load, name="loader")
                thread.start(); thread.join()
                raise RuntimeError("the end")
            """, **env)
            self.assertEqual(out.returncode, 1)
            # Every line has the header; the previous hooks still print to stderr.
            for line in text.splitlines():
                self.assertTrue(line.startswith("[ERROR][  T.TT][uncaught] "), line)
            self.assertIn("uncaught in thread loader: Traceback (most recent call last):", text)
            self.assertIn("KeyError: 'shard 7'", text)
            self.assertIn("<string> (9)", text)
            self.assertIn("uncaught: Traceback (most recent call last):", text)
            self.assertTrue(text.rstrip().endswith("RuntimeError: the end"), text)
            self.assertIn(b"Exception in thread loader", out.stderr)
            self.assertIn(b"RuntimeError: the end", out.stderr)

    def test_off_unless_asked(self):
        out, text = self.check("import quenz\nraise RuntimeError('quiet')")
        self.assertEqual(text, "")
        self.assertIn(b"RuntimeError: quiet", out.stderr)


class Workers(unittest.TestCase):
    """Every line that multiprocessing's workers log reaches the file and stdout, however
    they end: os._exit for forked Process children, SIGTERM from a Pool's exit."""

    SCRIPT = """
        import multiprocessing as mp, os, sys, quenz

        def work(i):
            quenz.warn("worker", "line %d" % i)
            return i

        def child(i):
            quenz.warn("worker", "first of three from %d" % i)  # an idle sink takes it at once
            quenz.warn("worker", "second of three from %d" % i)
            work(i)  # held back, but for the write-out that a worker's messages get
            if i % 2:
                os._exit(0)

        if __name__ == "__main__":
            mp.set_start_method(sys.argv[1])
            for i in range(12):
                p = mp.Process(target=child, args=(i,)); p.start(); p.join()
            with mp.Pool(3) as pool:
                print(sum(pool.map(work, range(100, 124))), flush=True)
    """

    def test_no_line_is_lost(self):
        work = tempfile.mkdtemp()
        script = os.path.join(work, "workers.py")
        with open(script, "w") as f:
            f.write(textwrap.dedent(self.SCRIPT))
        for method in ("fork", "spawn", "forkserver"):
            path = os.path.join(work, method + ".log")
            environment = {k: v for k, v in os.environ.items() if not k.startswith("QUENZ_")}
            environment.update(QUENZ_FILE=path, QUENZ_COLOR="OFF")
            out = subprocess.run([sys.executable, script, method], env=environment,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
            self.assertEqual(out.returncode, 0, out.stderr)
            with open(path) as log:
                text = log.read()
            for name, got in (("file", text), ("stdout", out.stdout.decode())):
                numbers = sorted(int(n) for n in re.findall(r"line (\d+)$", got, re.M))
                self.assertEqual(numbers, list(range(12)) + list(range(100, 124)),
                                 f"{method}, {name}")
        shutil.rmtree(work)


if __name__ == "__main__":
    unittest.main()
