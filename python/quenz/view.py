"""Draws a job's log files as one page: ``python3 -m quenz view FILE... -o job.html``.

The page is one HTML file that holds everything it needs (its script, its style and the
messages), so that it opens from a mail or a shared folder with nothing fetched. It shows a
timeline with a row per rank and a mark per message coloured by level, crash and stack reports
marked above their rows; hovering or clicking a mark shows the message with its header. The
messages are read as merge reads them (time order, a message's lines kept together), and the
page draws them on a canvas so that a job of a thousand ranks stays responsive.

The log's text reaches the page only as JSON data in a script element that is never run, with
"<", ">" and "&" escaped, and the page puts it on screen as text, never as markup: a message
cannot add script or markup to the page.
"""
import argparse
import json
import os
import re
import sys
import tempfile

from quenz import merge

_TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "view.html")
_SLOT = "/*QUENZ_DATA*/"
_SIGNAL = re.compile(r"\bSIG[A-Z0-9]+")


class _Table:
    """Strings numbered in the order they are first seen: each message stores a small number."""

    def __init__(self):
        self.numbers = {}
        self.names = []

    def number(self, name):
        found = self.numbers.get(name)
        if found is None:
            found = self.numbers[name] = len(self.names)
            self.names.append(name)
        return found


def _entries(stream):
    """The page's entries: a message of a JSON file as it is; a text log's message of several
    lines with their header a line each, as alike lines of one tick may be as many messages."""
    for message in stream:
        if message.exact or len(message.lines) == 1 or message.rank < 0:
            yield message
            continue
        group = None
        for line in message.lines:
            if group is None or _header_line(line):
                if group is not None:
                    yield group
                group = merge.Message((message.time, message.rank, message.level, message.tag,
                                       None), line, message.key[2])
            else:  # a line without a header stays with the one above
                group.lines.append(line)
        yield group


def _header_line(line):
    return line[:1] in (b"[", b"\x1b") and merge.parse_header(line) is not None


def job_data(stream, inputs):
    """The page's data: a column per field, one entry per message, in the stream's order."""
    columns = {key: [] for key in ("rank", "level", "time", "tag", "file", "line", "text")}
    tags, files = _Table(), _Table()
    reports = []
    size = 1
    time_width, decimals = 0, 0
    in_crash = set()  # ranks whose latest message was part of a crash report
    counted = "message"
    for message in _entries(stream):
        if message.rank < 0:  # lines before any header: no rank or time to place them at
            continue
        if not message.exact:
            counted = "line"
        first, texts = merge._body(message)
        if first.size is not None:
            size = max(size, first.size)
        if time_width == 0:
            # The field's width, its right-aligning blanks included.
            time_width = len(first.elapsed)
            elapsed = first.elapsed.strip()
            decimals = len(elapsed) - elapsed.index(b".") - 1 if b"." in elapsed else 0
        tag = merge._text(first.tag)
        text = merge._text(b"\n".join(texts))
        index = len(columns["rank"])
        # A crash report is many messages of the tag "crash"; its first one is the mark.
        if tag == "crash":
            if message.rank not in in_crash:
                # Its first line names the signal: a fault ("SIGSEGV (segmentation fault) at
                # ..."), or a signal that ended the rank ("terminated by SIGTERM ...").
                signal = _SIGNAL.search(text.split("\n", 1)[0])
                reports.append([index, "crash", signal.group(0) if signal else "signal"])
                in_crash.add(message.rank)
        else:
            in_crash.discard(message.rank)
            if tag == "stacks" and text.startswith("stacks of "):
                reports.append([index, "stacks", ""])
            elif tag == "run" and text.startswith("killed by "):
                # quenz-run's end line of a program a signal ended (SIGKILL leaves no report).
                signal = _SIGNAL.search(text)
                reports.append([index, "crash", signal.group(0) if signal else "signal"])
        columns["rank"].append(message.rank)
        columns["level"].append(message.level)
        columns["time"].append(message.time)
        columns["tag"].append(tags.number(tag))
        columns["file"].append(files.number(merge._text(first.name)))
        columns["line"].append(first.line if first.line is not None else -1)
        columns["text"].append(text)
    columns.update(tags=tags.names, files=files.names, reports=reports, size=size, counted=counted,
                   timeWidth=time_width, timeDecimals=decimals,
                   inputs=[os.path.basename(name) for name in inputs])
    return columns


def page(data):
    """The whole HTML page with `data` in it."""
    with open(_TEMPLATE, encoding="utf-8") as template:
        html = template.read()
    # Inside a script element only "</" could end it early; escaping every "<", ">" and "&"
    # (and the two line separators JavaScript once took as line ends) keeps the JSON inert.
    text = json.dumps(data, ensure_ascii=False, separators=(",", ":"))
    for raw, escaped in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                         ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(raw, escaped)
    return html.replace(_SLOT, text, 1)


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m quenz view",
        description="Write one self-contained HTML page that shows a job's quenz log files as a "
        "timeline: a row per rank, a mark per message coloured by level, crash and stack "
        "reports marked; filters by rank, level and tag, text search, zoom and pan.",
    )
    parser.add_argument("files", nargs="+", metavar="FILE", help="log files, folders (every file directly "
                        "in one) or @LIST (a file naming one path a line); '-' reads standard input")
    parser.add_argument("-o", "--output", required=True, metavar="PAGE",
                        help="the HTML file to write ('-' for standard output)")
    args = parser.parse_args(argv)

    merge._end_on_termination()
    files = []
    try:
        with tempfile.TemporaryDirectory(prefix="quenz-view-") as scratch:
            names = merge._in_passes(merge.input_names(args.files), merge._open_limit(),
                                     scratch)
            for name in names:
                files.append(sys.stdin.buffer if name == "-" else open(name, "rb"))
            data = job_data(merge.merged_messages(files, scratch=scratch,
                                                   window=merge.REORDER_WINDOW), args.files)
        html = page(data).encode("utf-8")
        if args.output == "-":
            sys.stdout.buffer.write(html)
            sys.stdout.buffer.flush()
        else:
            with open(args.output, "wb") as out:
                out.write(html)
    except OSError as error:
        parser.exit(2, f"python3 -m quenz view: {error}\n")
    finally:
        for stream in files:
            if stream is not sys.stdin.buffer:
                stream.close()
    sys.stderr.write(f"python3 -m quenz view: {summary(data)} -> {args.output}\n")
    return 0


def _count(number, word):
    return f"{number} {word}" if number == 1 else f"{number} {word}s"


def summary(data):
    """"R ranks, M messages, E errors", as the page's title gives it ("lines" where a text log
    cannot tell messages apart)."""
    return ", ".join((_count(len(set(data["rank"])), "rank"),
                      _count(len(data["rank"]), data.get("counted", "message")),
                      _count(data["level"].count(1), "error")))


def main_entry():
    """The quenz-view command that pip installs."""
    sys.exit(main())
