"""The header's one reader (quenz.header) against the library's own writing of it.

Every shape a header takes is written by the library (through the probe, with the JSON file
beside it as the exact record of the call) and read back; merge --json of the same lines must
say what the JSON file says. Run by CTest with PYTHONPATH naming the build tree's package and
QUENZ_PROBE the probe.
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

from quenz import header

JOB = {"WORLD_SIZE": "8", "LOCAL_RANK": "0", "LOCAL_WORLD_SIZE": "1"}
LONG_TAG = "a-tag-of-thirty-bytes-exactly!"
LONG_PATH = "src/deep/a_file_name_far_longer_than_any_header_has_room_for.cpp"

# (extra environment, level, tag, path, line): each a shape of header.
SHAPES = [
    ({}, 3, "net", "src/net/socket.c", 42),
    (dict(JOB, RANK="3"), 1, "io", "src/a/file.c", 12),
    (dict(JOB, RANK="-3"), 2, "io", "file.c", 7),
    (dict(JOB, RANK="1234567", WORLD_SIZE="2000000"), 4, "t", "f.c", 1),
    ({}, 3, "", "src/a/file.c", 12),  # no tag
    (dict(JOB, RANK="2"), 3, "", "", 0),  # nothing but the fixed fields
    ({}, 3, "io] disk", "src/a/disk.c", 3),  # a tag that holds "] "
    (dict(JOB, RANK="5"), 3, "x] y] z", "zz.c", 8),
    ({}, 3, "[t]", "t.c", 9),
    ({}, 3, "a]b", "a.c", 1),
    ({}, 3, "ends]", "e.c", 5),
    ({}, 3, "twenty-bytes-of-tag!", "w.c", 2),  # shown whole
    ({}, 3, LONG_TAG, "w.c", 2),  # cut to 17 bytes and "..."
    (dict(JOB, RANK="4"), 3, "t] " + "u" * 25, "w.c", 2),  # cut, and holds "] "
    ({}, 3, "t", LONG_PATH, 12),  # a cut name
    (dict(JOB, RANK="4"), 3, "t", LONG_PATH, 0),  # a cut name and no line
    ({}, 3, "t", "src/a/file.c", 0),  # no line
    ({}, 3, "t", "src/a/file.c", -12),
    (dict(JOB, RANK="-2147483648", WORLD_SIZE="-2147483648"), 3, "t", "x.c", -2147483648),
    (dict(JOB, RANK="-2147483648", WORLD_SIZE="-2147483648"), 3, LONG_TAG, LONG_PATH,
     -2147483648),  # crowded: the name shows as "..."
    (dict(JOB, RANK="-2147483648", WORLD_SIZE="-2147483648"), 3, LONG_TAG, "", 0),
    (dict(JOB, RANK="-2147483648", WORLD_SIZE="-2147483648"), 3, "x] y", "n.c", 123456789),
] + [({}, level, "lv", "l.c", 4) for level in (0, 1, 2, 3, 4, 5, -1)]

# Elapsed fields: the usual, negative (a start ahead of this host's clock) and wide.
STARTS = [lambda now: now - 1500, lambda now: now + 100000, lambda now: 0]
TEXTS = ["text", "text with ] and ] y] z in it", "\n", "   leading blanks"]


def written(env, level, tag, path, line, text):
    """(the line the library wrote on standard output, its JSON object)."""
    probe = os.environ.get("QUENZ_PROBE")
    if not probe:
        raise unittest.SkipTest("QUENZ_PROBE names no probe")
    with tempfile.TemporaryDirectory() as folder:
        record = os.path.join(folder, "record.json")
        run = subprocess.run([probe, "log", str(level), tag, path, str(line), text],
                             env=dict(env, QUENZ_JSON=record, QUENZ_LOG="TRACE"),
                             stdout=subprocess.PIPE, timeout=60, check=True)
        with open(record, "rb") as objects:
            found = [json.loads(each) for each in objects]
    logged = [line for line in run.stdout.splitlines() if not line.startswith(b"level=")]
    return logged[-1], found[-1] if found else None


def shown_tag(tag):
    return tag if len(tag) <= 20 else tag[:17] + "..."


def file_name(path):
    name = path.rsplit("/", 1)[-1]
    return name.rsplit(".", 1)[0] if "." in name else name


class EveryShape(unittest.TestCase):
    def check(self, line, record, colour):
        got, plain = header.read_coloured(line)
        self.assertIsNotNone(got, line)
        if record is None:  # a level outside the five is in no JSON file
            return got, plain
        self.assertEqual(got.rank, record["rank"] if record["size"] > 1 else None)
        self.assertEqual(got.size, record["size"] if record["size"] > 1 else None)
        words = header.LEVEL_WORDS
        self.assertEqual(words.get(got.level), record["level"] if record["level"] in words.values()
                         else None)
        self.assertEqual(got.tag.decode(), shown_tag(record["tag"]))
        name = got.name.decode()
        whole = file_name(record["file"])
        self.assertTrue(name == whole or (name.startswith("...") and whole.startswith(name[3:])),
                        (name, whole))
        self.assertEqual(got.line, record["line"] or None)
        self.assertEqual(header.text_of(plain, got).decode(), record["message"])
        self.assertLessEqual(abs(got.time - record["elapsed"]),
                             max(0.011, abs(record["elapsed"]) * 1e-6))
        if colour == "OFF":
            self.assertEqual(plain[got.end:].decode(), record["message"])
        return got, plain

    def test_every_shape_reads_back_as_written(self):
        now = int(time.time() * 1000)
        lines, records = [], []
        for number, (extra, level, tag, path, line) in enumerate(SHAPES):
            start = STARTS[number % len(STARTS)](now)
            text = TEXTS[number % len(TEXTS)]
            for colour in ("OFF", "ON"):
                with self.subTest(env=extra, level=level, tag=tag, path=path, line=line,
                                  colour=colour, start=start, text=text):
                    env = dict(extra, QUENZ_TIME=str(start), QUENZ_COLOR=colour,
                               PATH=os.environ.get("PATH", ""))
                    written_line, record = written(env, level, tag, path, line, text)
                    got, plain = self.check(written_line, record, colour)
                    if level not in range(1, 6):
                        self.assertEqual(got.level, 0)
                    # merge takes a negative rank for lines before any header: not read here.
                    if colour == "OFF" and record is not None and record["rank"] >= 0:
                        lines.append(plain)
                        records.append(record)
        # Each wide and negative elapsed field was written at least once.
        self.assertTrue(any(r["elapsed"] > 1e8 for r in records))
        self.assertTrue(any(r["elapsed"] < 0 for r in records))

        # merge --json reads the same lines as the JSON file recorded them (cut tags and names
        # as shown); given one at a time, each keeps its place.
        with tempfile.TemporaryDirectory() as folder:
            for line, record in zip(lines, records):
                path = os.path.join(folder, "one.log")
                with open(path, "wb") as out:
                    out.write(line + b"\n")
                run = subprocess.run([sys.executable, "-m", "quenz", "merge", "--json", path],
                                     stdout=subprocess.PIPE, timeout=60, check=True)
                got = json.loads(run.stdout)
                with self.subTest(line=line):
                    self.assertEqual(got["tag"], shown_tag(record["tag"]))
                    self.assertEqual(got["line"], record["line"] or None)
                    self.assertEqual(got["message"], record["message"])
                    self.assertEqual(got["rank"], record["rank"] if record["size"] > 1 else 0)
                    self.assertEqual(got["size"], max(record["size"], 1))

    def test_a_json_record_writes_the_line_the_library_wrote(self):
        # merge, view and stacks read QUENZ_JSON files by writing each object's text lines as
        # the library wrote them beside it: every shape, every elapsed field, byte for byte.
        from quenz import header
        now = int(time.time() * 1000)
        for number, (extra, level, tag, path, line) in enumerate(SHAPES):
            start = STARTS[number % len(STARTS)](now)
            text = TEXTS[number % len(TEXTS)]
            env = dict(extra, QUENZ_TIME=str(start), QUENZ_COLOR="OFF",
                       PATH=os.environ.get("PATH", ""))
            written_line, record = written(env, level, tag, path, line, text)
            if record is None:
                continue
            with self.subTest(env=extra, level=level, tag=tag, path=path, line=line, text=text):
                fields = header.json_fields(json.dumps(record).encode())
                self.assertIsNotNone(fields)
                self.assertEqual(header.lines_of_json(fields)[-1].rstrip(b"\n"), written_line)

    def test_lines_that_are_no_header(self):
        for line in (b"", b"plain text", b"[", b"[WARN ]", b"[WARN ][ 1.00]", b"[WARN ][ x ][t] a",
                     b"[1/2[WARN ][  1.00][t] a", b"[WARN ][  1.00]x", b"[WARN ][  1.00][no end"):
            with self.subTest(line=line):
                self.assertIsNone(header.read(line))


if __name__ == "__main__":
    unittest.main()
