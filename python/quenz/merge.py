"""Reads the log files of a job as one log: ``python3 -m quenz merge FILE...``.

The lines of several files (a file per rank, per node, or one shared file) come out ordered by
elapsed time, each message's lines kept together, equal times in rank order and then in input
order. Lines without a header (a traceback that something else printed into the file) stay
with the message above them. A file of one rank is read as a stream; a file that several ranks
share is split by rank (each rank's messages are in its own time order there), through
temporary files beyond a budget, and the streams are merged k ways, so memory does not grow
with the size of the files. Standard input is taken in its own order, as it comes.

This module needs nothing but the standard library. Where the merge engine (libquenz_merge,
installed beside the library) can be loaded, files of one rank each are merged by its reader,
which declines every shape it does not read exactly as this module.
"""
import argparse
import glob
import heapq
import io
import itertools
import json
import os
import re
import sys
import tempfile
import time

try:
    import resource
except ImportError:  # not a POSIX system: no limit to raise
    resource = None

from quenz import header as _header
from quenz.rank_files import fast_merge, native_merge, several_ranks

_COLOUR = _header.COLOUR
LEVEL_NAMES = {"ERROR": 1, "INFO": 2, "WARN": 3, "DEBUG": 4, "TRACE": 5}


class Message:
    """One message: its header's fields and its lines, as they stand in the file."""

    __slots__ = ("time", "rank", "level", "tag", "prefix", "lines", "key", "ranks", "exact",
                 "fields")

    def __init__(self, fields, line, order):
        self.time, self.rank, self.level, self.tag, self.prefix = fields
        self.lines = [line] if line is not None else []
        self.key = (self.time, self.rank, order)
        self.ranks = None  # the ranks it stands for, when --collapse made it one of several
        # Read from a QUENZ_JSON file: one message for certain. In a text log alike lines of
        # one rank within one tick cannot be told from one message of several lines.
        self.exact = False
        self.fields = None  # a JSON file's "fields" of the message

    def shown_lines(self):
        """Its lines, with the compressed rank list in place of its rank where it stands for
        several."""
        if self.ranks is None:
            return self.lines
        listed = rank_list(self.ranks).encode()
        return [_header.with_rank_text(line, listed) for line in self.lines]


def parse_header(line):
    """(time, rank, level, tag, prefix) of a line that starts with a header, where prefix is
    the header's bytes up to the tag (None when colours are in the way); None for any other."""
    if not line.startswith(b"[") and not line.startswith(b"\x1b"):
        return None
    found, plain = _header.read_coloured(line)
    if found is None:
        return None
    return (found.time, found.rank if found.rank is not None else 0, found.level, found.tag,
            None if plain is not line else line[:found.tag_end])


_BEFORE_ANY_HEADER = (float("-inf"), -1, 0, b"", None)
# The most of one message held at once; the rest follows in further parts.
PART = 1 << 20


def messages(stream, index):
    """The messages of one input, in its order. Lines of one message share their header's
    fields and follow each other; a line without a header joins the message above it (before
    the first header, it stands alone and sorts first)."""
    lines = _header.bounded_lines(stream)
    first = next(lines, None)
    if first is None:
        return
    if first.startswith(b"{"):
        yield from json_messages(itertools.chain([first], lines), index)
        return
    current = None
    seq = 0
    held = 0  # bytes of the current message
    for line in itertools.chain([first], lines):
        if not line.endswith(b"\n"):
            line += b"\n"
        launcher_rank = None
        if _header.may_be_prefixed(line):
            launcher_rank, line = _header.launcher_prefix(line)
        if current is not None and held >= PART:
            # A message this long (most often lines without any header) goes on in a part of
            # its own, which sorts right after it: memory stays bounded and output starts.
            yield current
            current = Message((current.time, current.rank, current.level, current.tag,
                               current.prefix), None, (index, seq))
            seq += 1
            held = 0
        held += len(line)
        # The next line of the same message repeats its header: no need to parse it again.
        if current is not None and current.prefix is not None and line.startswith(current.prefix):
            current.lines.append(line)
            continue
        fields = parse_header(line)
        if launcher_rank is not None:
            if fields is None:
                # A line of the rank's own, not logged: it stands alone, in place.
                if current is not None and current.lines:
                    yield current
                time = current.time if current is not None else _BEFORE_ANY_HEADER[0]
                current = Message((time, launcher_rank, 0, b"", None), line, (index, seq))
                seq += 1
                held = len(line)
                continue
            if _header.RANK_AT_LINE_START.match(line) is None:
                fields = (fields[0], launcher_rank) + fields[2:]
        if fields is None:
            if current is None:
                current = Message(_BEFORE_ANY_HEADER, line, (index, seq))
                seq += 1
            else:
                current.lines.append(line)
            continue
        if current is not None and current.rank >= 0 and fields[:4] == (
            current.time, current.rank, current.level, current.tag
        ):
            current.lines.append(line)
            continue
        if current is not None and current.lines:
            yield current
        current = Message(fields, line, (index, seq))
        held = len(line)
        seq += 1
    if current is not None and current.lines:
        yield current


def json_messages(lines, index):
    """The messages of a QUENZ_JSON file's lines, each exactly one message, with the text lines
    the library wrote beside it; a line that is no such object is a plain line, in place."""
    seq = 0
    last_time = float("-inf")
    for raw in lines:
        fields = _header.json_fields(raw)
        if fields is None:
            if raw.strip():
                yield Message((last_time, -1, 0, b"", None),
                              raw if raw.endswith(b"\n") else raw + b"\n", (index, seq))
                seq += 1
            continue
        elapsed, rank, _, level, tag, _, _, _, extra = fields
        shown_tag = tag if len(tag) <= _header.TAG_SHOWN_WHOLE else tag[:17] + b"..."
        message = Message((elapsed, rank, level, shown_tag, None), None, (index, seq))
        message.lines = _header.lines_of_json(fields)
        message.exact = True
        message.fields = extra
        last_time = elapsed
        seq += 1
        yield message


def _is_json(stream):
    """Whether a file is a QUENZ_JSON file (its first byte opens an object)."""
    try:
        return os.pread(stream.fileno(), 1, stream.tell()) == b"{"
    except (AttributeError, OSError, ValueError):
        return False


def parse_ranks(text):
    """A set test for "0-3,17": ranges and single ranks, blanks allowed around numbers."""
    ranges = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        try:
            low = int(first)
            high = int(last) if last.strip() else low
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a rank list: {text!r}") from None
        if low < 0 or high < low:
            raise argparse.ArgumentTypeError(f"not a rank list: {text!r}")
        ranges.append((low, high))
    return lambda rank: any(low <= rank <= high for low, high in ranges)


def parse_levels(text):
    return {parse_level(name.strip()) for name in text.split(",") if name.strip()}


def parse_level(text):
    try:
        return LEVEL_NAMES[text.upper()]
    except KeyError:
        raise argparse.ArgumentTypeError(
            f"not a level: {text!r} (ERROR, INFO, WARN, DEBUG or TRACE)"
        ) from None


def _text(raw):
    return raw.decode("utf-8", "replace")


def as_json(message):
    """The message as one JSON Lines object, with the keys of QUENZ_JSON that a text line
    holds, in their order: elapsed, rank, size, level, tag, file, line, message. The tag and
    the file are as the header shows them (a long tag cut, the file's name without its folder
    and extension); a level outside the five, and a line number not shown, are null. A message
    that stands for several ranks (--collapse) has its first rank, and then "ranks": "0-63"."""
    if message.rank < 0:  # lines before any header
        text = b"".join(message.lines).rstrip(b"\n").decode("utf-8", "replace")
        return json.dumps({"message": text}, ensure_ascii=False)
    first, texts = _body(message)
    if first is None:  # a launcher's line of a rank, without a header of its own
        text = b"".join(message.lines).rstrip(b"\n").decode("utf-8", "replace")
        return json.dumps({"elapsed": message.time if message.time > float("-inf") else None,
                           "rank": message.rank, "message": text}, ensure_ascii=False)
    fields = {
        "elapsed": message.time,
        "rank": message.rank,
        "size": first.size if first.size is not None else 1,
        "level": _header.LEVEL_WORDS.get(message.level),
        "tag": _text(first.tag),
        "file": _text(first.name),
        "line": first.line,
        "message": _text(b"\n".join(texts)),
    }
    if message.fields is not None:  # passed on from a JSON file
        fields["fields"] = message.fields
    if message.ranks is not None:
        fields["ranks"] = rank_list(message.ranks)
    if not message.exact and len(texts) > 1:
        # A text log cannot tell one message of these lines from as many messages of one line
        # (alike headers in one tick): the count says what it read.
        fields["lines"] = len(texts)
    return json.dumps(fields, ensure_ascii=False)


def _body(message):
    """(the first line's Header, the lines' texts without their headers or colours)."""
    first = None
    texts = []
    for raw in message.lines:
        line = _COLOUR.sub(b"", raw).rstrip(b"\n")
        found = _header.read(line)
        if found is None:  # a line something else printed, kept with the message
            texts.append(line)
            continue
        if first is None:
            first = found
        texts.append(line[found.end:])
    return first, texts


def rank_list(ranks):
    """Ranks in the compressed form: [0, 1, 2, 3, 5, 7, 8] gives "0-3,5,7-8"; none gives ""."""
    parts = []
    ranks = sorted(ranks)
    for index, rank in enumerate(ranks):
        if index == 0 or rank != ranks[index - 1] + 1:
            parts.append([rank, rank])
        else:
            parts[-1][1] = rank
    return ",".join(str(low) if low == high else f"{low}-{high}" for low, high in parts)


def collapse(stream, window=1.0):
    """Messages that several ranks log alike (same level, tag and text) within `window` seconds
    of the first of them, shown once: the first one's lines, with the compressed rank list in
    place of its rank. The rest pass as they are, in the same order. Holds one window of
    messages."""
    collapser = Collapser(window)
    for message in stream:
        yield from collapser.take(message)
    yield from collapser.finish()


class Collapser:
    """collapse() a message at a time, for --follow: what has been held longest can also be let
    go by the clock (a batch's end), not only by the log's time."""

    def __init__(self, window=1.0):
        self.window = window
        self.held = []  # [first message, ranks, key, when it came], in time order
        self.open_groups = {}  # key -> the entry of held it joins

    def take(self, message):
        """The messages that `message` lets go."""
        held = self.held
        while held and held[0][0].time < message.time - self.window:
            yield _collapsed(*held.pop(0)[:2], self.open_groups)
        if message.rank < 0:
            held.append([message, None, None, time.monotonic()])
            return
        key = (message.level, message.tag, tuple(_body(message)[1]))
        entry = self.open_groups.get(key)
        if entry is not None and message.rank not in entry[1]:
            entry[1].add(message.rank)
            return
        entry = [message, {message.rank}, key, time.monotonic()]
        held.append(entry)
        self.open_groups[key] = entry

    def older_than_window(self):
        """The messages held for a window of seconds on the clock."""
        held = self.held
        now = time.monotonic()
        while held and held[0][3] <= now - self.window:
            yield _collapsed(*held.pop(0)[:2], self.open_groups)

    def finish(self):
        while self.held:
            yield _collapsed(*self.held.pop(0)[:2], self.open_groups)


def _collapsed(message, ranks, open_groups):
    if ranks is None:
        return message
    key = (message.level, message.tag, tuple(_body(message)[1]))
    if open_groups.get(key, [None])[0] is message:
        del open_groups[key]
    if len(ranks) > 1:
        message.ranks = ranks
    return message


def merge(inputs, ranks=None, level=None, tags=None):
    """The messages of every input in one order, filtered; a generator of lines (bytes)."""
    for message in merged_messages(inputs, ranks, level, tags):
        yield from message.lines


# How many messages of one input are held in memory while it is split by rank; beyond it they
# go to temporary files, a file per rank.
HOLD = 100000


def by_rank(stream, index, scratch, hold=HOLD):
    """One input as streams in time order: itself where it holds one rank's messages (a file
    per rank), else a stream per rank. A file that several ranks share (or a file per host) has
    each rank's messages in that rank's own order, which is its time order, but the ranks'
    interleaved as their buffers were written out: split by rank and merged again, they come in
    time order. Memory holds up to `hold` messages; beyond it each rank's go to a file of its
    own in `scratch`."""
    if not stream.seekable() or not (_is_json(stream) or several_ranks(stream)):
        return [messages(stream, index)]
    held = {}  # rank -> messages, in order
    spilled = {}  # rank -> the file its earlier messages went to
    count = 0
    for message in messages(stream, index):
        held.setdefault(message.rank, []).append(message)
        count += 1
        if count < hold:
            continue
        for rank, kept in held.items():
            if rank not in spilled:
                spilled[rank] = os.path.join(scratch, f"rank-{index}-{len(spilled)}.log")
            with open(spilled[rank], "ab") as out:
                for each in kept:
                    out.writelines(each.lines)
        held.clear()
        count = 0
    streams = []
    for rank in sorted(set(held) | set(spilled)):
        parts = []
        if rank in spilled:
            parts.append(messages(_lines_then_gone(spilled[rank]), index))
        parts.append(held.get(rank, []))
        streams.append(itertools.chain(*parts))
    return streams


def _lines_then_gone(path):
    with open(path, "rb") as lines:
        yield from lines
    os.unlink(path)


# How far apart in time two processes of one rank may append to one file out of order (quenz-run
# and its program, each writing out its own buffers): a rank's messages are put back in time
# order within this window.
REORDER_WINDOW = 2.0


def in_time_order(stream, window=REORDER_WINDOW):
    """A rank's messages in time order, where the file holds them at most `window` seconds out
    of it; alike times keep their order in the file."""
    held = []
    for message in stream:
        heapq.heappush(held, (message.key, message))
        while held and held[0][0][0] <= message.time - window:
            yield heapq.heappop(held)[1]
    while held:
        yield heapq.heappop(held)[1]


def input_names(names, keep_patterns=False):
    """The inputs that arguments name, in order: a path as it is ('-' for standard input), a
    pattern's matches (in name order), every regular file directly in a directory (not in its
    folders, in name order), and the paths a list file @FILE holds, one a line (a relative
    one taken from the current directory; empty lines skipped). A list that cannot be read
    raises OSError naming it; so does a listed file, when it is opened. With `keep_patterns`
    (--follow, which expands them anew each time) a pattern stays one, and a folder becomes
    the pattern of the files in it."""
    found = []
    for name in names:
        if name.startswith("@") and len(name) > 1:
            with open(name[1:], "rb") as listed:
                for entry in listed:
                    entry = entry.rstrip(b"\n").rstrip(b"\r")
                    if entry:
                        found.append(os.fsdecode(entry))
        elif name != "-" and os.path.isdir(name):
            if keep_patterns:
                found.append(os.path.join(glob.escape(name), "*"))
            else:
                found.extend(sorted(entry.path for entry in os.scandir(name)
                                    if entry.is_file()))
        elif glob.has_magic(name) and not os.path.exists(name) and not keep_patterns:
            found.extend(sorted(glob.glob(name)) or [name])
        else:
            found.append(name)
    return found


def _prefixed(stream):
    """Whether an input's first lines carry a launcher's prefix (the fast paths keep lines as
    they are)."""
    try:
        # A file is read where it stands, so that its descriptor is left where it was for the
        # engine; a pipe only through its buffer.
        start = os.pread(stream.fileno(), 1 << 16, 0)
    except (AttributeError, OSError, ValueError):
        try:
            start = stream.peek(1 << 16)[:1 << 16]
        except (AttributeError, OSError, ValueError):
            return False
    return any(_header.launcher_prefix(line)[0] is not None
               for line in start.split(b"\n")[:64])


def merged_messages(inputs, ranks=None, level=None, tags=None, scratch=None, hold=HOLD,
                    window=None, levels=None):
    """The messages of every input in one order, filtered. With `scratch` (a folder for
    temporary files) each input is split by rank first, so that a file several ranks share
    comes out in time order too; standard input and inputs without it are taken in their own
    order. With `window`, each rank's messages of a split file are put back in time order
    within that many seconds (in_time_order)."""
    streams = []
    for index, stream in enumerate(inputs):
        if scratch is None or stream is sys.stdin.buffer:
            streams.append(messages(stream, index))
        else:
            parts = by_rank(stream, index, scratch, hold)
            streams.extend(parts if window is None else
                           (in_time_order(part, window) for part in parts))
    if scratch is not None:
        # A shared file of many ranks spills a file per rank: no more of them open at once
        # than the descriptors left allow.
        streams = _streams_in_passes(streams, scratch, max(_open_limit() - len(inputs), 16))
    for message in heapq.merge(*streams, key=lambda m: m.key):
        if message.rank >= 0:  # lines before any header pass only without a filter
            if ranks is not None and not ranks(message.rank):
                continue
            if level is not None and not 0 < message.level <= level:
                continue
            if levels is not None and message.level not in levels:
                continue
            if tags is not None and message.tag not in tags:
                continue
        elif ranks is not None or level is not None or tags is not None or levels is not None:
            continue
        yield message


def follow(patterns, write, ranks=None, level=None, tags=None, interval=0.5, duration=None,
           levels=None, collapsing=False, as_json_lines=False):
    """Like ``tail -f`` over a job's files: what they hold now, merged, then every `interval`
    seconds the whole lines added since, each batch merged in time order. A pattern is
    expanded anew each time, so files that appear later (a rank that starts late, a file per
    node) are picked up; a file that shrank (truncated, rotated) is read again from its start.
    Runs until interrupted, or for `duration` seconds."""
    offsets = {}
    skipping = {}  # path -> (the kept part, bytes skipped) of a line longer than the limit
    collapser = Collapser()  # one window across the batches
    ends = None if duration is None else time.monotonic() + duration
    while True:
        paths = sorted({path for pattern in patterns
                        for path in (glob.glob(pattern) if glob.has_magic(pattern) else [pattern])})
        batch = []
        for path in paths:
            try:
                with open(path, "rb") as stream:
                    size = os.fstat(stream.fileno()).st_size
                    start = offsets.get(path, 0)
                    if size < start:
                        start = 0
                    stream.seek(start)
                    data = stream.read(min(size - start, 16 << 20))
            except OSError:
                continue  # gone meanwhile, or not there yet
            if path in skipping:  # the rest of a line too long to hold
                kept, skipped = skipping[path]
                feed = data.find(b"\n")
                if feed < 0:
                    skipping[path] = (kept, skipped + len(data))
                    offsets[path] = start + len(data)
                    continue
                del skipping[path]
                batch.append(io.BytesIO(kept + _header.cut_mark(skipped + feed) + b"\n"))
                start += feed + 1
                data = data[feed + 1:]
            whole = data.rfind(b"\n") + 1  # a line still being written waits for its end
            tail = len(data) - whole
            if tail > _header.LINE_LIMIT:
                skipping[path] = (data[whole:whole + _header.LINE_LIMIT], tail - _header.LINE_LIMIT)
                offsets[path] = start + len(data)
            else:
                offsets[path] = start + whole
            if whole:
                batch.append(io.BytesIO(data[:whole]))
        shown = merged_messages(batch, ranks, level, tags, levels=levels)
        if collapsing:
            shown = itertools.chain(itertools.chain.from_iterable(map(collapser.take, shown)),
                                    collapser.older_than_window())
        finished = ends is not None and time.monotonic() >= ends
        if finished and collapsing:
            shown = itertools.chain(shown, collapser.finish())
        for message in shown:
            if as_json_lines:
                write(as_json(message).encode("utf-8") + b"\n")
            else:
                for line in message.shown_lines():
                    write(line)
        sys.stdout.buffer.flush()
        if finished:
            return
        time.sleep(interval)


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m quenz merge",
        description="Write the lines of quenz log files as one log, ordered by elapsed time "
        "(equal times by rank, then input order), each message's lines together.",
    )
    parser.add_argument("files", nargs="*", metavar="FILE",
                        help="log files, folders (every file directly in one) or @LIST (a file naming "
                        "one path a line); '-' (or none) reads standard input")
    parser.add_argument("--ranks", type=parse_ranks, metavar="LIST",
                        help="only these global ranks, e.g. 0-3,17 (a single process is rank 0)")
    parser.add_argument("--level", type=parse_level, metavar="LEVEL",
                        help="only messages shown at this threshold, in quenz's order ERROR, "
                        "INFO, WARN, DEBUG, TRACE: WARN keeps ERROR, INFO and WARN")
    parser.add_argument("--levels", type=parse_levels, metavar="LEVEL,...",
                        help="only messages of these levels, e.g. ERROR,WARN")
    parser.add_argument("--tag", action="append", metavar="TAG",
                        help="only messages of this tag, as the header shows it; repeat or "
                        "separate with commas for several")
    parser.add_argument("--collapse", action="store_true",
                        help="show once a message that several ranks log alike (same level, "
                        "tag and text, within a second), with their ranks as a list: 0-63")
    parser.add_argument("--hold", type=int, default=HOLD, help=argparse.SUPPRESS)
    parser.add_argument("--follow", action="store_true",
                        help="like tail -f: keep showing new lines; quote a pattern ('logs/*.log') "
                        "so that files that appear later are picked up")
    parser.add_argument("--follow-for", type=float, metavar="SECONDS", help=argparse.SUPPRESS)
    parser.add_argument("--json", action="store_true",
                        help="write JSON Lines, one object a message, with the keys of "
                        "QUENZ_JSON that a text line holds")
    args = parser.parse_args(argv)

    tags = None
    if args.tag:
        # As the bytes given: a tag that is not UTF-8 comes in surrogate-escaped.
        tags = {os.fsencode(t) for entry in args.tag for t in entry.split(",")}
    _end_on_termination()
    try:
        names = (input_names(args.files, keep_patterns=args.follow or
                             args.follow_for is not None) if args.files else ["-"])
    except OSError as error:
        parser.exit(2, f"python3 -m quenz merge: {error}\n")
    out = sys.stdout.buffer
    # A terminal acts on control bytes: a message's are shown, not sent (files get them as
    # they are).
    terminal = out.isatty()
    if args.follow or args.follow_for is not None:
        if "-" in names:
            parser.error("--follow reads files, not standard input")
        try:
            follow(names, (lambda line: out.write(for_terminal(line))) if terminal else
                   out.write, args.ranks, args.level, tags, duration=args.follow_for,
                   levels=args.levels, collapsing=args.collapse, as_json_lines=args.json)
        except KeyboardInterrupt:
            pass
        except BrokenPipeError:
            os.dup2(os.open(os.devnull, os.O_WRONLY), out.fileno())
        return 0
    files = []
    try:
        with tempfile.TemporaryDirectory(prefix="quenz-merge-") as scratch:
            names = _in_passes(names, _open_limit(), scratch)
            for name in names:
                files.append(sys.stdin.buffer if name == "-" else open(name, "rb"))
            plain = not (args.ranks or args.level or tags or args.collapse or args.json or
                         args.levels or terminal or any(_prefixed(f) for f in files))
            # A file per rank, merged whole: the lines need no Message each.
            if plain and args.hold == HOLD and (native_merge(files, out) or
                                                fast_merge(files, out.write)):
                out.flush()
                return 0
            stream = merged_messages(files, args.ranks, args.level, tags, scratch, args.hold,
                                     REORDER_WINDOW, args.levels)
            if args.collapse:
                stream = collapse(stream)
            if args.json:
                for message in stream:
                    out.write(as_json(message).encode("utf-8") + b"\n")
            elif args.collapse:
                for message in stream:
                    out.writelines(map(for_terminal, message.shown_lines()) if terminal else
                                   message.shown_lines())
            else:
                write = (lambda line: out.write(for_terminal(line))) if terminal else out.write
                for message in stream:
                    for line in message.lines:
                        write(line)
            out.flush()
    except OSError as error:
        if isinstance(error, BrokenPipeError):
            # A reader that stopped early (| head) is not an error; nothing more is written.
            os.dup2(os.open(os.devnull, os.O_WRONLY), out.fileno())
            return 0
        parser.exit(2, f"python3 -m quenz merge: {error}\n")
    finally:
        for stream in files:
            if stream is not sys.stdin.buffer:
                stream.close()
    return 0


def _open_limit():
    """How many inputs one pass may hold open: the soft descriptor limit, raised to the hard
    one where it is lower, less what the interpreter and the output need."""
    if resource is None:
        return 1000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = hard if hard != resource.RLIM_INFINITY else max(soft, 1 << 16)
    if soft == resource.RLIM_INFINITY or soft >= wanted:
        return max((1 << 16 if soft == resource.RLIM_INFINITY else soft) - 24, 8)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
        soft = wanted
    except (ValueError, OSError):
        pass
    return max(soft - 24, 8)


# What a terminal would act on in a message's text: the C0 controls but TAB, DEL, and the C1
# controls U+0080-U+009F (as UTF-8).
_CONTROL = re.compile(rb"[\x00-\x08\x0a-\x1f\x7f]|\xc2[\x80-\x9f]")
_RESET = b"\x1b[0m"


def _shown(match):
    found = match.group(0)
    if len(found) == 2:
        return b"<U+%04X>" % found[1]
    return b"^?" if found[0] == 0x7f else b"^" + bytes([found[0] + 64])


def for_terminal(line):
    """A line as a terminal may show it: every control byte of the message's text but TAB in
    caret notation (ESC as ^[) or as <U+009B>; the header, and the colour quenz gave the whole
    text, as they are."""
    end = b"\n" if line.endswith(b"\n") else b""
    core = line[:len(line) - len(end)]
    start = 0
    if core[:1] in (b"[", b"\x1b"):
        found, plain = _header.read_coloured(core)
        if found is not None:
            if plain is core:
                start = found.end
            else:  # the header's end in the coloured line
                kept = 0
                while kept < found.end and start < len(core):
                    colour = _header.COLOUR.match(core, start)
                    if colour is not None:
                        start = colour.end()
                        continue
                    start += 1
                    kept += 1
                colour = _header.COLOUR.match(core, start)  # the text's own colour
                if colour is not None:
                    start = colour.end()
    head, text = core[:start], core[start:]
    tail = b""
    if start > 0 and text.endswith(_RESET):
        text, tail = text[:-len(_RESET)], _RESET
    if _CONTROL.search(text) is None:
        return line
    return head + _CONTROL.sub(_shown, text) + tail + end


def _end_on_termination():
    """A SIGTERM (or SIGHUP) ends the command as Ctrl-C does, through its clean-up: no
    temporary file is left behind."""
    import signal

    def end(number, _frame):
        raise SystemExit(128 + number)

    for number in (signal.SIGTERM, signal.SIGHUP):
        try:
            if signal.getsignal(number) == signal.SIG_DFL:
                signal.signal(number, end)
        except (ValueError, OSError):  # not the main thread
            pass


def _passes(items, limit, scratch, name, write_run, read_back):
    """`items` (inputs, or streams of messages) that one pass can hold open: while there are
    more than `limit`, each run of `limit` of them is written in time order by
    `write_run(run, out)` into a file in `scratch`, which `read_back(path, first)` stands for.
    The order of equal times is kept: a run's items are consecutive, and the runs follow each
    other."""
    passes = 0
    while len(items) > limit:
        merged = []
        for first in range(0, len(items), limit):
            run = items[first:first + limit]
            if len(run) == 1:
                merged.append(run[0])
                continue
            path = os.path.join(scratch, f"{name}{passes}-{first}.log")
            with open(path, "wb") as out:
                write_run(run, out)
            merged.append(read_back(path, first))
        items = merged
        passes += 1
    return items


def _streams_in_passes(streams, scratch, budget):
    """Message streams that one merge can read at once (a shared file's spills per rank)."""
    def write_run(run, out):
        for message in heapq.merge(*run, key=lambda m: m.key):
            out.writelines(message.lines)

    return _passes(streams, budget, scratch, "ranks-pass", write_run,
                   lambda path, first: messages(_lines_then_gone(path), first))


def _in_passes(names, limit, scratch):
    """Inputs that one pass can hold open, merged unfiltered into files where there are more."""
    def write_run(run, out):
        streams = []
        try:
            for name in run:
                streams.append(sys.stdin.buffer if name == "-" else open(name, "rb"))
            out.writelines(merge(streams))
        finally:
            for stream in streams:
                if stream is not sys.stdin.buffer:
                    stream.close()

    return _passes(names, limit, scratch, "pass", write_run, lambda path, first: path)


def main_entry():
    """The quenz-merge command that pip installs."""
    sys.exit(main())
