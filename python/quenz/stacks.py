"""Where the ranks of a job stand: ``python3 -m quenz stacks FILE...``.

Reads the last stack report of each rank (the "stacks" messages that QUENZ_STACKS_QUIET,
QUENZ_STACKS_SIGNAL or quenz_log_stacks write, or a crash report) from per-rank files or one
shared file, groups the ranks whose threads stand at the same frames — compared by function,
addresses ignored — and prints the groups largest first, then one sentence: the frame most
ranks wait in, and the ranks that are elsewhere.

This module needs nothing but the standard library: it never loads the shared library.
"""
import argparse
import os
import re
import sys

from quenz import header
from quenz import merge
from quenz.merge import rank_list

_FRAME = re.compile(r"#(\d+) 0x[0-9a-f]+(?: (.+?)\+0x[0-9a-f]+)? \((.*)\+0x[0-9a-f]+\)$")
_NOT_MAPPED = re.compile(r"#(\d+) 0x[0-9a-f]+ \(not in a mapped file\)$")
_PYTHON_FRAME = re.compile(r'File "(.*)", line (\d+), in (.*)$')
_THREAD = re.compile(r'thread (\d+) "(.*)"( \(main\))?(?:: (.*))?$')
_CRASH_THREAD = re.compile(r', thread (\d+) "(.*)"')
_PYTHON_THREAD = re.compile(r"Python thread (0x[0-9a-f]+), most recent call first:$")

SHOWN_FRAMES = 8  # per group; the rest are counted
SHOWN_GROUPS = 4  # the rest are summed up on one line: 64 ranks fit one screen


class Thread:
    """One thread of a report: its label and its frames, innermost first."""

    __slots__ = ("label", "is_main", "frames", "python", "note")

    def __init__(self, label, is_main, note=None):
        self.label = label
        self.is_main = is_main
        self.frames = []  # native, innermost first
        self.python = []  # Python, innermost first
        self.note = note  # "not answering ..." and the like

    def path(self, depth):
        """What the thread is compared by: its frames, innermost first (the Python ones where
        it has them: they say more than the interpreter's), at most `depth` of them."""
        frames = self.python or self.frames
        if not frames:
            frames = [f"({self.note or 'no frames'})"]
        return tuple(frames[:depth] if depth else frames)


class Report:
    __slots__ = ("kind", "threads", "time")

    def __init__(self, kind, time):
        self.kind = kind  # "stacks", or the crash report's signal ("SIGSEGV")
        self.threads = []
        self.time = time  # the job's seconds when it began


class Reports(dict):
    """{rank: its last Report}, and the job's size as the headers give it (0 unknown)."""

    size = 0


# A report that began this many seconds before the newest is said to be older.
STALE_AFTER = 2.0


def frame_name(text):
    """A frame line's function ("MPI_Barrier"), or its object for a frame without one."""
    match = _FRAME.match(text)
    if match is not None:
        function, path = match.group(2), match.group(3)
        return function if function else f"?? ({os.path.basename(path)})"
    if _NOT_MAPPED.match(text):
        return "?? (not in a mapped file)"
    match = _PYTHON_FRAME.match(text)
    if match is not None:
        return f"{match.group(3)} ({os.path.basename(match.group(1))})"
    return None


def read_reports(streams):
    """The last report of each rank, as {rank: Report} (a Reports)."""
    last = Reports()
    current = {}  # rank -> the report being read
    for stream in streams:
        for raw in header.bounded_lines(stream):
            if raw.startswith(b"{"):  # a QUENZ_JSON file's object
                if b'"stacks"' in raw or b'"crash"' in raw:
                    _read_object(raw, current, last)
                continue
            if b"][stacks]" not in raw and b"][crash]" not in raw and b"\x1b" not in raw:
                continue  # most lines: no need to parse them
            found, line = header.read_coloured(raw)
            if found is None or found.tag not in (b"stacks", b"crash"):
                continue
            rank = found.rank if found.rank is not None else 0
            if found.size is not None and found.size > last.size:
                last.size = found.size
            text = header.text_of(line, found).decode("utf-8", "replace").rstrip("\r").lstrip(" ")
            _read_line(rank, found.tag, text, found.time, current, last)
    return last


def _read_object(raw, current, last):
    fields = header.json_fields(raw)
    if fields is None or fields[4] not in (b"stacks", b"crash"):
        return
    elapsed, rank, size, _, tag, _, _, message, _ = fields
    if size is not None and size > last.size:
        last.size = size
    for text in message.split("\n"):
        _read_line(rank, tag, text.rstrip("\r").lstrip(" "), elapsed, current, last)


def _read_line(rank, tag, text, time, current, last):
    """One line of a report of `rank`'s, logged `time` seconds into the job."""
    report = current.get(rank)
    name = frame_name(text)
    if tag == b"stacks":
        if text.startswith("stacks of "):
            report = current[rank] = last[rank] = Report("stacks", time)
            return
        if report is None or report.kind != "stacks":
            return
        match = _THREAD.match(text)
        if match is not None:
            report.threads.append(Thread(f'thread "{match.group(2)}"', bool(match.group(3)),
                                         match.group(4)))
            return
    elif name is None:  # a crash report: its first line names the signal and the thread
        match = _CRASH_THREAD.search(text)
        if match is None or not text.startswith("SIG"):
            return  # a termination line, or the host's own message
        report = current[rank] = last[rank] = Report(text.split(" ", 1)[0], time)
        report.threads.append(Thread(f'thread "{match.group(2)}"', True))
        return
    if report is None:
        return
    match = _PYTHON_THREAD.match(text)
    if match is not None:  # a Python thread whose native thread did not answer
        report.threads.append(Thread(f"Python thread {match.group(1)}", False))
        return
    if not report.threads or name is None:
        return
    thread = report.threads[-1]
    (thread.python if _PYTHON_FRAME.match(text) else thread.frames).append(name)


def _ranks_text(ranks):
    return ("rank " if len(ranks) == 1 else "ranks ") + rank_list(ranks)


def groups_of(reports, which, depth):
    """[(label, path, ranks)] largest first: the ranks whose chosen threads stand alike."""
    groups = {}
    for rank, report in reports.items():
        threads = report.threads
        if which == "main":
            main = [t for t in threads if t.is_main]
            threads = main[:1] or threads[:1]
        for thread in threads:
            label = thread.label if which == "all" else ""
            if report.kind != "stacks":
                label = f"crashed ({report.kind})" + (f", {thread.label}" if label else "")
            groups.setdefault((label, thread.path(depth)), set()).add(rank)
    ordered = sorted(groups.items(), key=lambda item: (-len(item[1]), min(item[1])))
    return [(label, path, sorted(ranks)) for (label, path), ranks in ordered]


def summary(reports):
    """The plain sentence: the frame most ranks wait in and the ranks that are elsewhere,
    from the main thread of each rank (the crashed thread for a crashed rank)."""
    return _summary(reports)[0]


def _summary(reports):
    """(the sentence, the ranks it names as elsewhere)."""
    paths = {}
    for rank, report in reports.items():
        main = [t for t in report.threads if t.is_main] or report.threads[:1]
        if main:
            # Outermost first: ranks part where their paths from the start first differ.
            paths[rank] = tuple(reversed(main[0].path(0)))
    crashed = sorted(r for r, report in reports.items() if report.kind != "stacks")
    total = len(paths)
    if total == 0:
        return "No stack report found.", set()
    # The largest group of identical paths leads (the one with the lowest rank of those as
    # large); the ranks part from it where a first one leaves its path.
    counts = {}
    lowest = {}
    for rank, path in paths.items():
        counts[path] = counts.get(path, 0) + 1
        if rank < lowest.get(path, rank + 1):
            lowest[path] = rank
    lead = max(counts, key=lambda p: (counts[p], -lowest[p]))
    depth = 0
    while depth < len(lead) and all(len(p) > depth and p[depth] == lead[depth]
                                   for p in paths.values()):
        depth += 1
    sentences = []
    named = set()
    if depth >= len(lead) and all(len(p) == len(lead) for p in paths.values()):
        who = f"All {total} ranks" if total > 1 else "The one rank"
        if getattr(reports, "size", 0) > total:
            who += " with a report"
        sentences.append(f"{who} stand{'s' if total == 1 else ''} at the same frames, "
                         f"innermost {lead[-1]}.")
    else:
        # The ranks with the lead at the frame where they part, and those elsewhere.
        frame = lead[min(depth, len(lead) - 1)]
        with_lead = sorted(r for r, p in paths.items() if p[:depth + 1] == lead[:depth + 1])
        leading = set(with_lead)
        elsewhere = {}
        for rank, path in paths.items():
            if rank not in leading:
                where = path[depth] if depth < len(path) else path[-1]
                elsewhere.setdefault(where, []).append(rank)
                named.add(rank)
        for ranks in elsewhere.values():
            ranks.sort()
        caller = f" (called from {lead[depth - 1]})" if 0 < depth <= len(lead) - 1 else ""
        most = "Most ranks" if len(with_lead) * 2 > total else "The largest group of ranks"
        sentences.append(f"{most}, {rank_list(with_lead)} ({len(with_lead)} of {total}), wait in "
                         f"{frame}{caller}; "
                         + "; ".join(f"{_ranks_text(ranks)} {'is' if len(ranks) == 1 else 'are'}"
                                     f" elsewhere: in {where}"
                                     for where, ranks in sorted(elsewhere.items(),
                                                                key=lambda i: (-len(i[1]), i[1])))
                         + ".")
    if crashed:
        sentences.append(f"{_ranks_text(crashed).capitalize()} crashed.")
    size = getattr(reports, "size", 0)
    if size > total:
        missing = sorted(set(range(size)) - set(reports))
        if missing:
            sentences.append(f"{_ranks_text(missing).capitalize()} ({len(missing)} of {size}) "
                             f"{'has' if len(missing) == 1 else 'have'} no report.")
            named.update(missing)
    times = [r.time for r in reports.values() if r.time is not None]
    if times:
        newest = max(times)
        stale = sorted(rank for rank, r in reports.items()
                       if r.time is not None and r.time < newest - STALE_AFTER)
        if stale:
            oldest = min(reports[rank].time for rank in stale)
            sentences.append(
                f"{_ranks_text(stale).capitalize()}: the last report is older than the others' "
                f"(from {oldest:.2f} s, the newest {newest:.2f} s): "
                f"{'it shows' if len(stale) == 1 else 'they show'} where "
                f"{'it' if len(stale) == 1 else 'they'} stood then.")
    return " ".join(sentences), named


def render(reports, which, depth):
    lines = []
    groups = groups_of(reports, which, depth)
    total = len(reports)
    thread_word = "main thread" if which == "main" else "every thread"
    size = getattr(reports, "size", 0)
    of = f" of {size}" if size > total else ""
    lines.append(f"{total}{of} rank{'s' if total != 1 or of else ''} with a report "
                 f"({thread_word} of each):")
    sentence, named = _summary(reports)
    # The largest groups, and always those of the ranks the closing sentence names.
    if which != "main":
        named = set()  # the sentence speaks of main threads
    shown_groups = [g for i, g in enumerate(groups)
                    if i < SHOWN_GROUPS or (named and not named.isdisjoint(g[2]))]
    for label, path, ranks in shown_groups:
        lines.append("")
        heading = f"{_ranks_text(ranks)} ({len(ranks)} of {total})"
        lines.append(heading + (f", {label}" if label else ""))
        shown = 0
        index = 0
        while index < len(path) and shown < SHOWN_FRAMES:
            # A run of alike frames (a library without symbols) is one line.
            run = 1
            while index + run < len(path) and path[index + run] == path[index]:
                run += 1
            lines.append(f"  #{index} {path[index]}" + (f" ({run} frames)" if run > 1 else ""))
            index += run
            shown += 1
        if index < len(path):
            lines.append(f"  ({len(path) - index} more frames)")
    shown_ids = {id(g) for g in shown_groups}
    rest = [g for g in groups if id(g) not in shown_ids]
    if rest:
        ranks = sorted({r for _, _, group in rest for r in group})
        lines.append("")
        lines.append(f"... and {len(rest)} more group{'s' if len(rest) > 1 else ''}: "
                     f"{_ranks_text(ranks)}")
    lines.append("")
    lines.append(sentence)
    return "\n".join(lines) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m quenz stacks",
        description="Group the ranks of a job by where their threads stand, from the last "
        "stack report (or crash report) of each rank in quenz log files.",
    )
    parser.add_argument("files", nargs="*", metavar="FILE",
                        help="log files, per rank or shared, folders (every file directly in one) or "
                        "@LIST (a file naming one path a line); '-' (or none) reads standard input")
    parser.add_argument("--thread", choices=("main", "all"), default="main",
                        help="compare the main thread of each rank (default) or every thread")
    parser.add_argument("--depth", type=_depth, default=0, metavar="N",
                        help="compare the N innermost frames only (default: whole stacks)")
    args = parser.parse_args(argv)
    try:
        names = merge.input_names(args.files) if args.files else ["-"]
        # One file open at a time: any number of them, under any descriptor limit.
        reports = read_reports(_opened(name) for name in names)
    except OSError as error:
        parser.exit(2, f"python3 -m quenz stacks: {error}\n")
    if not reports:
        sys.stderr.write("python3 -m quenz stacks: no stack report in the input\n")
        return 1
    try:
        sys.stdout.write(render(reports, args.thread, args.depth))
        sys.stdout.flush()
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    return 0


def _opened(name):
    if name == "-":
        return sys.stdin.buffer
    return _ClosedAfter(name)


class _ClosedAfter:
    """A file's lines, the file closed once they are read."""

    def __init__(self, name):
        self.stream = open(name, "rb")  # opened now: a missing file is an error here

    def readline(self, limit=-1):
        line = self.stream.readline(limit)
        if not line:
            self.stream.close()
        return line


def _depth(text):
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a number of frames: {text!r}")
    return value


def main_entry():
    """The quenz-stacks command that pip installs."""
    sys.exit(main())
