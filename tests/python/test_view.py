"""`python3 -m quenz view`: the page it writes, loaded in a real headless Chromium and used as a
reader would (title, clicks, filters, zoom), and the command's own errors.

    python3 -m unittest -v test_view.Command   the command, no browser needed
    python3 test_view.py page                  the page in Chromium; exits 77 (skipped) when
                                               no Chromium is installed

Run by CTest with PYTHONPATH naming the build tree's package and QUENZ_PROBE the probe; the job
is four processes of the probe given their rank through the environment, as a launcher gives
it: ranks 0 to 2 log WARNs and one ERROR each, rank 3 crashes with a crash report.
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from browser import Browser, find_chromium

ERROR_PIXEL = "[229,72,77]"  # the page's colour for ERROR marks


def view(*args):
    process = subprocess.run([sys.executable, "-m", "quenz", "view", *args],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    return process.returncode, process.stdout, process.stderr.decode(errors="replace")


def run_job(folder):
    """Four ranks of the probe, one after the other from one start, each with its file: each
    logs a WARN every 30 ms for a while; then ranks 0 to 2 log an ERROR and rank 3 crashes."""
    probe = os.environ["QUENZ_PROBE"]
    start = str(int(time.time() * 1000))
    for rank in range(4):
        env = dict(os.environ, RANK=str(rank), WORLD_SIZE="4", LOCAL_RANK=str(rank),
                   LOCAL_WORLD_SIZE="4", QUENZ_FILE=os.path.join(folder, "rank-%r.log"),
                   QUENZ_COLOR="OFF", QUENZ_CRASH="ON", QUENZ_TIME=start)
        for args in (["every", "30", "8"],
                     ["die", "segv", "burst", "2"] if rank == 3 else ["ranks", "1"]):
            subprocess.run([probe, *args], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)


class Command(unittest.TestCase):
    def test_missing_input_and_missing_output_are_one_line_errors(self):
        with tempfile.TemporaryDirectory() as folder:
            status, _, err = view(os.path.join(folder, "none.log"), "-o",
                                  os.path.join(folder, "job.html"))
            self.assertEqual(status, 2)
            self.assertRegex(err, r"^python3 -m quenz view: .*No such file.*\n$")
            self.assertFalse(os.path.exists(os.path.join(folder, "job.html")))
            log = os.path.join(folder, "a.log")
            with open(log, "w") as out:
                out.write("[INFO ][  0.10] a.c (1)" + " " * 30 + "x\n")
            status, _, err = view(log)
            self.assertEqual(status, 2)
            self.assertIn("-o", err)
            status, _, err = view(log, "-o", os.path.join(folder, "no", "such", "job.html"))
            self.assertEqual(status, 2)
            self.assertNotIn("Traceback", err)

    def test_the_log_reaches_the_page_only_as_inert_data(self):
        hostile = '</script><script>document.title="pwned"</script><img src=x onerror=alert(1)>'
        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "a.log")
            head = "[0/2][ERROR][  0.10][x] a.c (1)"
            with open(log, "wb") as out:
                out.write((head + " " * (55 - len(head)) + hostile + "\n").encode())
                out.write(b"[1/2][INFO ][  0.20][x] a.c (1)" + b" " * 24 + b"\xff\xfe bytes\n")
            status, html, _ = view(log, "-o", "-")
            self.assertEqual(status, 0)
            template = open(os.path.join(os.path.dirname(__import__("quenz").__file__),
                                         "view.html"), "rb").read()
            # No tag of the log's survives: the page holds the template's tags and no others.
            self.assertEqual(html.count(b"<script"), template.count(b"<script"))
            self.assertEqual(html.count(b"</script"), template.count(b"</script"))
            self.assertNotIn(b"<img", html)
            data = html[html.index(b'id="quenz-data">') + 16:html.rindex(b"</script>\n<script>")]
            decoded = json.loads(data)
            self.assertEqual(decoded["text"], [hostile, "\ufffd\ufffd bytes"])
            self.assertEqual(decoded["rank"], [0, 1])


@unittest.skipIf(find_chromium() is None, "no chromium")
class JobData(unittest.TestCase):
    """What the page is given, read from the lines of a job."""

    @staticmethod
    def data(text):
        import io
        from quenz import merge, view as view_module
        return view_module.job_data(merge.merged_messages([io.BytesIO(text.encode())]), ["j.log"])

    @staticmethod
    def line(rank, size, time_, tag, text, level="WARN "):
        head = f"[{rank}/{size}][{level}][{time_:6.2f}][{tag}] f (1)"
        return head + " " * (55 - len(head)) + text + "\n"

    def test_the_jobs_size_is_the_largest_any_line_gives(self):
        data = self.data(self.line(0, 2, 1.0, "t", "first") + self.line(5, 8, 2.0, "t", "later")
                         + self.line(1, 4, 3.0, "t", "last"))
        self.assertEqual(data["size"], 8)

    def test_a_crash_report_of_several_messages_is_one_mark(self):
        report = "".join(self.line(1, 2, 2.0 + n * 0.01, "crash", text, "ERROR") for n, text in
                         enumerate(["SIGSEGV (segmentation fault) at address 0x0", "  #0 0x1 f",
                                    "  #1 0x2 g"]))
        data = self.data(self.line(1, 2, 1.0, "t", "before") + report
                         + self.line(1, 2, 3.0, "t", "after") + self.line(0, 2, 3.5, "t", "r0"))
        self.assertEqual(data["reports"], [[1, "crash", "SIGSEGV"]])

    def test_a_program_quenz_run_saw_killed_is_marked(self):
        data = self.data(self.line(2, 4, 1.0, "stdout", "working", "INFO ") +
                         self.line(2, 4, 1.5, "run", "killed by SIGKILL (signal 9) after 1.50 s, "
                                   "peak memory 3.0 MiB", "ERROR") +
                         self.line(3, 4, 2.0, "run", "exited with status 1 after 2.00 s, peak "
                                   "memory 3.0 MiB", "ERROR"))
        self.assertEqual(data["reports"], [[1, "crash", "SIGKILL"]])


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get("QUENZ_PROBE"):
            raise unittest.SkipTest("QUENZ_PROBE names no probe")
        cls.folder = tempfile.mkdtemp(prefix="quenz-view-test-")
        run_job(cls.folder)
        cls.page = os.path.join(cls.folder, "job.html")
        status, _, err = view(*sorted(glob.glob(os.path.join(cls.folder, "*.log"))), "-o",
                              cls.page)
        assert status == 0, err
        cls.browser = Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.title = self.browser.open(self.page)

    def js(self, expression):
        return self.browser.evaluate(expression)

    def detail(self):
        return self.js('document.getElementById("detail").textContent')

    def error_pixels(self):
        """How many pixels of the canvas have the ERROR marks' colour."""
        return self.js(f"""(() => {{
            const c = document.getElementById("canvas"), d = c.getContext("2d")
                .getImageData(0, 0, c.width, c.height).data, want = {ERROR_PIXEL};
            let n = 0;
            for (let k = 0; k < d.length; k += 4)
                if (d[k] === want[0] && d[k + 1] === want[1] && d[k + 2] === want[2]) n++;
            return n; }})()""")

    def file_line(self, rank, text):
        with open(os.path.join(self.folder, f"rank-{rank}.log"), encoding="utf-8") as log:
            return next(line for line in log if line.rstrip("\n").endswith(text))

    def test_the_title_counts_the_job(self):
        # A text log cannot tell a message of several lines from as many messages of one
        # line each (alike headers in one tick): the page counts its lines, as merge does.
        merged = subprocess.run([sys.executable, "-m", "quenz", "merge", "--json",
                                 *glob.glob(os.path.join(self.folder, "*.log"))],
                                stdout=subprocess.PIPE, check=True, timeout=120).stdout
        objects = [json.loads(line) for line in merged.splitlines()]
        lines = sum(o.get("lines", 1) for o in objects)
        errors = sum(o.get("lines", 1) for o in objects if o["level"] == "ERROR")
        self.assertGreater(errors, 3)  # one per rank, and the crash report
        self.assertEqual(self.title, f"quenz: 4 ranks, {lines} lines, {errors} errors")
        # A count of one is singular.
        log = os.path.join(self.folder, "one.txt")
        with open(log, "w") as out:
            for rank, level in ((0, "INFO "), (1, "ERROR"), (0, "WARN ")):
                out.write(f"[{rank}/2][{level}][  0.{rank + 1}0] a.c (1)".ljust(55) +
                          f"text {level}\n")
        status, _, err = view(log, "-o", log + ".html")
        self.assertEqual(status, 0, err)
        self.assertEqual(self.browser.open(log + ".html"),
                         "quenz: 2 ranks, 3 lines, 1 error")

    def test_a_click_on_an_error_mark_shows_the_message_with_its_header(self):
        index = self.js('quenzView.find("@r1error")')
        at = self.js(f"quenzView.markPosition({index})")
        self.browser.click(at["x"], at["y"])
        self.assertEqual(self.js("quenzView.selected()"), index)
        header, text = self.detail().split("\n")
        self.assertEqual(text, "@r1error")
        # The header as the file shows it, up to the padding before the message.
        self.assertTrue(header.startswith("[1/4][ERROR]"), header)
        self.assertEqual(self.file_line(1, "@r1error")[:len(header)], header)

    def test_the_crash_is_marked_and_one_click_away(self):
        self.assertEqual(self.js('[...document.querySelectorAll("#reports button")]'
                                 '.map(b => b.textContent)'), ["rank 3: SIGSEGV"])
        self.js('document.querySelector("#reports button").click()')
        first = self.detail().split("\n")
        self.assertTrue(first[0].startswith("[3/4][ERROR]"), first)
        self.assertIn("SIGSEGV", first[1])
        self.assertEqual(self.js("quenzView.selected()"), self.js('quenzView.find("SIGSEGV")'))

    def test_a_rank_filter_hides_the_rank(self):
        crash = self.js('quenzView.find("SIGSEGV")')
        at = self.js(f"quenzView.markPosition({crash})")
        before = self.error_pixels()
        self.browser.type_into("#ranks", "0-2")
        self.assertIsNone(self.js(f"quenzView.markPosition({crash})"))
        after = self.error_pixels()
        self.assertGreater(after, 0)  # ranks 0 to 2 keep their ERRORs
        self.assertLess(after, before)
        self.browser.click(at["x"], at["y"])  # where the crash was drawn
        selected = self.js("quenzView.selected()")
        if selected >= 0:
            self.assertNotIn("[3/4]", self.detail())
        labels = self.js('document.getElementById("summary").textContent')
        self.assertIn("4 ranks", labels)  # the job is still counted whole
        # A list that is not one is marked and changes nothing.
        self.browser.type_into("#ranks", "0-")
        self.assertTrue(self.js('document.getElementById("ranks").classList.contains("bad")'))
        self.assertIsNone(self.js(f"quenzView.markPosition({crash})"))

    def test_level_tag_and_text_filters(self):
        self.assertGreater(self.error_pixels(), 0)
        at = self.js('document.getElementById("level-ERROR").getBoundingClientRect().toJSON()')
        self.browser.click(at["x"] + at["width"] / 2, at["y"] + at["height"] / 2)
        self.assertEqual(self.error_pixels(), 0)
        self.browser.click(at["x"] + at["width"] / 2, at["y"] + at["height"] / 2)
        self.assertGreater(self.error_pixels(), 0)
        self.js('(b => { b.checked = false; b.dispatchEvent(new Event("change")); })'
                '(document.querySelector(\'#tags input[data-tag="every"]\'))')
        warn = self.js('quenzView.find("@m3 at", 0)')
        self.assertIsNone(self.js(f"quenzView.markPosition({warn})"))
        self.js('(b => { b.checked = true; b.dispatchEvent(new Event("change")); })'
                '(document.querySelector(\'#tags input[data-tag="every"]\'))')
        self.assertIsNotNone(self.js(f"quenzView.markPosition({warn})"))
        self.browser.type_into("#search", "@R2ERROR")  # case-insensitive
        self.js("new Promise(done => setTimeout(done, 400))")
        self.assertIn("(1 shown)", self.js('document.getElementById("summary").textContent'))
        self.assertIsNotNone(self.js(f"quenzView.markPosition(quenzView.find('@r2error'))"))
        self.assertIsNone(self.js(f"quenzView.markPosition({warn})"))

    def test_the_wheel_zooms_in_time_around_the_pointer(self):
        first, last = self.js('quenzView.find("@m0 at", 0)'), self.js('quenzView.find("@m7 at", 0)')
        a, b = (self.js(f"quenzView.markPosition({i})") for i in (first, last))
        self.browser.call("Input.dispatchMouseEvent", session=True, type="mouseWheel",
                          x=a["x"], y=a["y"], deltaX=0, deltaY=-400)
        a2 = self.js(f"quenzView.markPosition({first})")
        b2 = self.js(f"quenzView.markPosition({last})")
        self.assertAlmostEqual(a2["x"], a["x"], delta=2)  # the point under the pointer stays
        self.assertTrue(b2 is None or b2["x"] - a2["x"] > 1.5 * (b["x"] - a["x"]))


if __name__ == "__main__":
    if sys.argv[1:] == ["page"]:
        if find_chromium() is None:
            print("SKIPPED: Chromium is not installed (apt-get install chromium)")
            sys.exit(77)
        sys.argv[1:] = ["-v", "Page"]
    unittest.main()
