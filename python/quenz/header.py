"""The header line as the library writes it (src/quenz/header.cpp), read back: the one reader of
the layout that merge, stacks and view share.

A header, colours removed, is [rank/size] (only in a job of several processes), [LEVEL] (empty
for a level outside the five), [elapsed] (right-aligned in at least six columns, negative before
the job's start), then "[tag] " or a lone blank for no tag, the file's name, " (line)" where the
line is not 0, and blanks up to the end of a 40-column budget that the rank, tag, name and line
fields share. Where those fields need more than the budget (a crowded header), the name shows
as "..." or not at all and the message follows at once.

A tag may hold "] ": the tag field ends at the last "] " that can still be its end. A file name
that holds "] " is read into the tag (the JSON file keeps both exactly).

tests/python/test_header.py writes headers of every shape through the library and reads them
back here, so a change of layout there fails until both agree.
"""
import json
import re
import struct

COLOUR = re.compile(rb"\x1b\[[0-9;]*m")
LEVELS = {b"ERROR": 1, b"INFO ": 2, b"WARN ": 3, b"DEBUG": 4, b"TRACE": 5, b"": 0}
LEVEL_WORDS = {1: "ERROR", 2: "INFO", 3: "WARN", 4: "DEBUG", 5: "TRACE"}

BUDGET = 40  # columns of the rank, tag, name, line fields and the padding
TAG_SHOWN_WHOLE = 20  # a longer tag shows its first 17 bytes and "..."
TAG_FIELD_MOST = 23  # "[" + 20 bytes (or 17 and "...") + "] "

# The fields up to the elapsed one, which every header has in this order.
_RANK = rb"\[(-?\d{1,19})/(-?\d{1,19})\]"
_LEVEL = rb"\[(ERROR|INFO |WARN |DEBUG|TRACE|)\]"
_START = re.compile(rb"(?:" + _RANK + rb")?" + _LEVEL + rb"\[( *[0-9.e+-]+)\]")
_LINE_FIELD = re.compile(rb" \((-?\d{1,11})\)$")
_CROWDED_NAME = re.compile(rb"(\.\.\.)?(?: \((-?\d{1,11})\))?")

# For the readers that only need a line's time or rank from a whole chunk at once, at the
# regular expression engine's speed. Each takes only lines that read() reads the same way.
#
# A line's header up to its elapsed field, in plain decimals, searched for from the line feed
# before it.
TIMES = re.compile(rb"\n\[(?:-?\d{1,19}/-?\d{1,19}\]\[)?(?:ERROR|INFO |WARN |DEBUG|TRACE|)\]"
                   rb"\[ *(-?[0-9]+\.[0-9]+)\](?=\[.*?\] | )")
# The part before the level that every line of one rank starts with, and the elapsed field's
# columns.
COLUMNS = re.compile(rb"(\[-?\d{1,19}/-?\d{1,19}\]\[|\[)(?:ERROR|INFO |WARN |DEBUG|TRACE|)\]"
                     rb"\[( *-?[0-9]+\.[0-9]+)\](?=\[.*?\] | )")
# The rank of a line, coloured or not, at the start of any line of a chunk.
RANK_AT_LINE_START = re.compile(rb"^\[(?:\x1b\[[0-9;]*m)?(-?\d{1,19})(?:\x1b\[[0-9;]*m)?/", re.M)
# The rank field's number, colour codes before it kept (group 1).
_RANK_NUMBER = re.compile(rb"^((?:\x1b\[[0-9;]*m)*\[(?:\x1b\[[0-9;]*m)*)-?\d{1,19}")


def other_rank(seen):
    """A pattern for a line that starts with any rank but `seen` (its digits, as bytes)."""
    return re.compile(rb"^\[(?:\x1b\[[0-9;]*m)?(?!" + re.escape(seen) +
                      rb"(?:\x1b\[[0-9;]*m)?/)-?\d{1,19}(?:\x1b\[[0-9;]*m)?/", re.M)


def with_rank_text(line, text):
    """The line with `text` (bytes, such as a rank list) in place of its rank's number."""
    return _RANK_NUMBER.sub(lambda m: m.group(1) + text, line, count=1)


class Header:
    """The fields of one header line. `tag_end` is where the tag field ends (every line of one
    message repeats the header up to there); `end` is where the message's text starts."""

    __slots__ = ("rank", "size", "level", "time", "elapsed", "tag", "name", "line", "tag_end",
                 "end")

    def __init__(self, rank, size, level, time, elapsed, tag, name, line, tag_end, end):
        self.rank = rank  # None for a single process (read as rank 0 by the commands)
        self.size = size  # None for a single process
        self.level = level  # 1..5, 0 for a level outside the five
        self.time = time  # the elapsed seconds, a float
        self.elapsed = elapsed  # the field's text, its right-aligning blanks included
        self.tag = tag
        self.name = name
        self.line = line  # None where the header shows no line
        self.tag_end = tag_end
        self.end = end


def read(line):
    """The Header of a line (bytes, colours removed, with or without its line feed) that starts
    with one; None for any other line."""
    match = _START.match(line)
    if match is None:
        return None
    rank, size, level, elapsed = match.groups()
    try:
        seconds = float(elapsed)
    except ValueError:
        return None
    at = match.end()
    rank_width = match.start(3) - 1  # the "[" of the level field
    uncrowded_end = at + BUDGET - rank_width
    opener = line[at:at + 1]
    if opener == b" ":
        tag, tag_end = b"", at + 1
    elif opener == b"[":
        # In a header that is not crowded the tag ends before the budget does, so a "] " of the
        # message is never taken for its end.
        close = line.rfind(b"] ", at + 1, min(at + TAG_FIELD_MOST, max(uncrowded_end, at + 3)))
        if close < 0:
            close = line.rfind(b"] ", at + 1, at + TAG_FIELD_MOST)
            if close < 0:
                return None
        tag, tag_end = line[at + 1:close], close + 2
    else:
        return None

    room = uncrowded_end - tag_end
    crowded = _CROWDED_NAME.match(line, tag_end)
    width = crowded.end() - tag_end
    if width > room or (room < 0 and width == 0):
        # Crowded: the name is "..." or none, the line field follows, then the message.
        name = crowded.group(1) or b""
        number = crowded.group(2)
        end = crowded.end()
    else:
        rest = line[tag_end:uncrowded_end].rstrip(b"\n").rstrip(b" ")
        field = _LINE_FIELD.search(rest)
        name = rest[:field.start()] if field else rest
        number = field.group(1) if field else None
        end = uncrowded_end
    return Header(int(rank) if rank is not None else None,
                  int(size) if size is not None else None, LEVELS[level], seconds, elapsed, tag,
                  name, int(number) if number is not None else None, tag_end, end)


def read_coloured(line):
    """read() of a line that may hold colour codes, and the line as read (colours removed). A
    launcher's prefix before the header is taken off (launcher_prefix), and its rank stands for
    a header that shows none."""
    if may_be_prefixed(line):
        rank, rest = launcher_prefix(line)
        if rank is not None:
            found, plain = read_coloured(rest)
            if found is not None and found.rank is None:
                found.rank = rank
            return found, plain
    plain = COLOUR.sub(b"", line) if b"\x1b" in line else line
    return read(plain), plain


# What launchers put before each line of a rank: Open MPI's --tag-output ("[1,3]<stdout>:"),
# torchrun's --tee ("[default3]:") and srun's --label ("  3: ", right-aligned), each with or
# without one space after it. srun's label is taken only before a header: text of a program's
# own may well start with digits and a colon.
_TAGGED = re.compile(rb"(?:\[\d{1,9},(\d{1,9})\]<std(?:out|err|diag)>:|\[default(\d{1,9})\]:) ?")
_LABELLED = re.compile(rb" *(\d{1,9}): ?(?=\[|\x1b)")


_LEVEL_FIELDS = {1: b"ERROR", 2: b"INFO ", 3: b"WARN ", 4: b"DEBUG", 5: b"TRACE"}
LEVEL_NUMBERS = {"ERROR": 1, "INFO": 2, "WARN": 3, "DEBUG": 4, "TRACE": 5}


def _single(value):
    """`value` rounded to a 32-bit float, as the library's arithmetic rounds it."""
    return struct.unpack("f", struct.pack("f", value))[0]


def elapsed_field(milliseconds):
    """The time field's text of a moment `milliseconds` after the job's start, as the library
    writes it: the seconds as a 32-bit float, to two decimals, right-aligned in six columns."""
    seconds = _single(_single(float(abs(milliseconds))) / 1000.0)
    cents = round(seconds * 100.0)  # to nearest, ties to even, as the library's conversion
    text = f"{'-' if milliseconds < 0 else ''}{cents // 100}.{cents % 100:02d}"
    return text.rjust(6).encode()


def write(rank, size, level, milliseconds, tag, path, line):
    """The plain header line the library writes for these fields (bytes; tag and path bytes):
    the inverse of read()."""
    budget = BUDGET
    parts = []
    if line:
        budget -= len(str(line)) + 3
    if size is not None and size > 1:
        rank_field = b"[%d/%d]" % (rank, size)
        budget -= len(rank_field)
        parts.append(rank_field)
    parts.append(b"[" + _LEVEL_FIELDS.get(level, b"") + b"][" + elapsed_field(milliseconds) +
                 b"]")
    tag = COLOUR.sub(b"", tag)
    if not tag:
        parts.append(b" ")
        budget -= 1
    else:
        shown = tag if len(tag) <= TAG_SHOWN_WHOLE else tag[:17] + b"..."
        parts.append(b"[" + shown + b"] ")
        budget -= len(shown) + 3
    base = path[path.rfind(b"/") + 1:]
    dot = base.rfind(b".")
    name = COLOUR.sub(b"", base[:dot] if dot >= 0 else base)
    if name and len(name) > budget:
        name = b"..." + name[:budget - 3] if budget > 3 else b"..."
        budget = 0
    else:
        budget -= len(name)
    parts.append(name)
    if line:
        parts.append(b" (%d)" % line)
    parts.append(b" " * max(budget, 0))
    return b"".join(parts)


def json_fields(text):
    """(elapsed seconds, rank, size, level, tag, path, line, message, fields) of one line of a
    QUENZ_JSON file (bytes), None for a line that is no such object; fields None for none."""
    try:
        found = json.loads(text)
        elapsed = float(found["elapsed"])
        message = found["message"]
    except (ValueError, KeyError, TypeError):
        return None
    if not isinstance(found, dict) or not isinstance(message, str):
        return None
    level = LEVEL_NUMBERS.get(found.get("level"), 0)
    return (elapsed, int(found.get("rank", 0)), found.get("size"), level,
            str(found.get("tag", "")).encode("utf-8", "replace"),
            str(found.get("file", "")).encode("utf-8", "replace"), int(found.get("line", 0) or 0),
            message, found.get("fields"))


def lines_of_json(fields):
    """The text lines (bytes, each with its line feed) the library wrote beside a JSON object's
    fields: its header on each line of the message; a NUL as the four characters \\x00."""
    elapsed, rank, size, level, tag, path, line, message = fields[:8]
    # The header's clock read in whole milliseconds: the JSON's microseconds, floored.
    milliseconds = round(elapsed * 1e6) // 1000
    head = write(rank, size, level, milliseconds, tag, path, line)
    text = message.replace("\0", "\\x00").encode("utf-8", "replace")
    return [head + part + b"\n" for part in text.split(b"\n")]


# The most of one line a reader holds; the rest of a longer line is skipped and said.
LINE_LIMIT = 1 << 20


def cut_mark(skipped):
    """What ends the kept part of a line longer than LINE_LIMIT."""
    return " [\u2026 {} bytes cut]".format(skipped).encode()


def bounded_lines(stream, limit=LINE_LIMIT):
    """The lines of a binary stream, each with its line feed (a last one without), none longer
    than `limit` bytes before it: the rest of a longer line is skipped, and cut_mark ends the
    kept part. Lines that come already split (an iterable of them) pass as they are."""
    readline = getattr(stream, "readline", None)
    if readline is None:
        yield from stream
        return
    while True:
        line = readline(limit)
        if len(line) < limit or line.endswith(b"\n"):
            if not line:
                return
            yield line
            continue
        skipped = 0
        while True:
            rest = readline(limit)
            if not rest:
                break
            if rest.endswith(b"\n"):
                skipped += len(rest) - 1
                break
            skipped += len(rest)
        yield line + (cut_mark(skipped) if skipped else b"") + b"\n"


def may_be_prefixed(line):
    """Whether launcher_prefix could find a prefix: cheap, and false for a header's "[0/4]"
    or "[INFO ]"."""
    return line[:1] != b"[" or line[1:2].isdigit() and line.find(b"<", 2, 14) > 0 or \
        line.startswith(b"[default")


def launcher_prefix(line):
    """(rank, the rest of the line) of a line a launcher prefixed, (None, line) otherwise."""
    match = _TAGGED.match(line)
    if match is not None:
        return int(match.group(1) or match.group(2)), line[match.end():]
    match = _LABELLED.match(line)
    if match is not None:
        return int(match.group(1)), line[match.end():]
    return None, line


def text_of(line, header):
    """The message text of a plain line after its header, without its line feed."""
    return line[header.end:].rstrip(b"\n")
