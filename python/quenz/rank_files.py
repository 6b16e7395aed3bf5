"""Files of one rank each, merged whole: the case of ``python3 -m quenz merge`` that most jobs
give it (a file per rank), without a Message per line. The merge engine (libquenz_merge,
installed beside the library) merges them where it can be loaded; otherwise they are read a
window at a time, each line's time taken from the columns its header puts it in. Either declines,
with nothing written, any input that is not such a file; merge then reads it message by message.
"""
import bisect
import itertools
import os
import sys
import weakref

from quenz import header


# What several_ranks found of each stream, from where: the window merge asks first, and when it
# declines the message merge asks again of the same files.
_SCANNED = weakref.WeakKeyDictionary()


def several_ranks(stream):
    """Whether the file holds the messages of more than one rank: its rank fields scanned a
    megabyte at a time, from where the stream stands, which is put back after."""
    start = stream.tell()
    known = _SCANNED.get(stream)
    if known is not None and known[0] == start:
        return known[1]
    found = _scan_for_ranks(stream, start)
    _SCANNED[stream] = (start, found)
    return found


def _scan_for_ranks(stream, start):
    seen = None
    tail = b""
    try:
        while True:
            piece = stream.read(1 << 20)
            if not piece:
                return False
            # Text without headers seldom holds a "[" or an escape at all: a one-byte search
            # (memchr's speed) passes such a megabyte by before anything is copied or matched.
            if seen is None and b"[" not in piece and b"\x1b" not in piece:
                cut = piece.rfind(b"\n")
                tail = tail + piece if cut < 0 else piece[cut + 1:]
                continue
            chunk = tail + piece
            cut = chunk.rfind(b"\n") + 1
            chunk, tail = chunk[:cut], chunk[cut:]
            if seen is None:
                match = header.RANK_AT_LINE_START.search(chunk)
                if match is None:
                    continue
                seen = match.group(1)
                ours = b"\n[" + seen + b"/"
                # A line that starts with any other rank: one search at C speed per chunk.
                other = header.other_rank(seen)
            # Where every line starts with the rank seen (a file per rank), two counts at
            # memchr's speed say so without the pattern.
            if b"\x1b" not in chunk and chunk.count(b"\n") == chunk.count(ours) + chunk.startswith(
                    ours[1:]):
                continue
            if other.search(chunk):
                return True
    finally:
        stream.seek(start)


# What each file reads at a time: about 4 MB for all of them together, so that memory follows
# the number of files and not the lines.
_FAST_BUDGET = 4 << 20


def _times_in_columns(data, lines, latest):
    """The times of a window's lines read from the columns where its first line has its elapsed
    field, or None where that cannot be shown to be right for every line. Every line must start
    with the first line's rank field, the last line must have its field in the same columns, and
    the times must not go back: a wider field between them would read as a time beyond the last
    line's, a narrower one would take in its closing bracket."""
    first = header.COLUMNS.match(lines[0])
    if first is None:
        return None
    last = header.COLUMNS.match(lines[-1])
    if last is None or last.span(2) != first.span(2) or last.group(1) != first.group(1):
        return None
    if data.count(b"\n" + first.group(1)) != len(lines) - 1:
        return None
    begin, end = first.span(2)
    fields = [line[begin:end] for line in lines]
    if b"".join(fields).translate(None, b"0123456789 .-"):
        return None
    try:
        times = list(map(float, fields))
    except ValueError:
        return None
    if times[0] < latest or times != sorted(times):
        return None
    return times


class _RankFile:
    """A file that holds one rank's lines: what has been read of it, as each line and its time,
    where a line without a header has the time of the line before it and a time never goes
    back (the file's own order is kept)."""

    __slots__ = ("stream", "chunk", "times", "lines", "partial", "skipped", "done", "latest")

    def __init__(self, stream, chunk):
        self.stream = stream
        self.chunk = chunk
        self.times = []
        self.lines = []
        self.partial = b""
        self.skipped = None  # while the rest of a line too long is skipped: its bytes so far
        self.done = False
        self.latest = float("-inf")

    def _cut(self, data):
        """`data` past the part of a line longer than the limit that is skipped, that line's
        kept part ended as the other readers end it; b"" while the line goes on."""
        feed = data.find(b"\n")
        if feed < 0:
            self.skipped += len(data)
            return b""
        self.skipped += feed
        kept = self.partial + (header.cut_mark(self.skipped) if self.skipped else b"")
        self.partial, self.skipped = b"", None
        return kept + data[feed:]

    def read(self):
        data = self.stream.read(self.chunk)
        if not data:
            self.done = True
            if self.skipped is not None:
                data = self._cut(b"\n")
            if not self.partial and not data:
                return
            data, self.partial = data + self.partial + (b"\n" if self.partial else b""), b""
        else:
            if self.skipped is not None:
                data = self._cut(data)
                if not data:
                    return
            data = self.partial + data
            cut = data.rfind(b"\n") + 1
            data, self.partial = data[:cut], data[cut:]
            if len(self.partial) > header.LINE_LIMIT:
                # A line longer than the limit: its first part is kept, the rest skipped.
                self.skipped = len(self.partial) - header.LINE_LIMIT
                self.partial = self.partial[:header.LINE_LIMIT]
            if not data:
                return
        lines = data.split(b"\n")
        lines.pop()
        times = _times_in_columns(data, lines, self.latest)
        if times is not None:
            self.latest = times[-1]
            self.times += times
            self.lines += lines
            return
        found = header.TIMES.findall(b"\n" + data)
        if len(found) == len(lines):
            times = list(map(float, found))
            # A clock that stepped back: its lines keep their place after the line before.
            if times[0] < self.latest or times != sorted(times):
                times = list(itertools.accumulate(times, max, initial=self.latest))
                del times[0]
        else:
            times = []
            latest = self.latest
            for line in lines:
                found = header.read_coloured(line)[0] if line[:1] in (b"[", b"\x1b") else None
                if found is not None and found.time > latest:
                    latest = found.time
                times.append(latest)
        if times:
            self.latest = times[-1]
        self.times.extend(times)
        self.lines.extend(lines)


def fast_merge(streams, write):
    """Writes the lines of files that each hold one rank's lines, in the order merge gives them
    (by time, equal times by rank and then input order, a message's lines together), without
    making a Message of each: a window of every file is read, the lines older than the newest
    time that every unfinished file has reached are sorted by time at C speed and written, and
    the files that held that window back read on. False, with nothing written, when an input is
    not such a file (one that several ranks share, or whose first line has no header)."""
    files = []
    chunk = min(max(_FAST_BUDGET // max(len(streams), 1), 4096), 1 << 16)
    for index, stream in enumerate(streams):
        if stream is sys.stdin.buffer or not stream.seekable() or several_ranks(stream):
            return False
        start = stream.tell()
        first = stream.readline(header.LINE_LIMIT + 1)
        stream.seek(start)
        if not first:
            continue
        found = header.read_coloured(first)[0] if first[:1] in (b"[", b"\x1b") else None
        if found is None:  # lines before any header sort before all others: merge's own way
            return False
        files.append((found.rank or 0, index, _RankFile(stream, chunk)))
    # Concatenated in rank order and then input order, a stable sort by time alone gives merge's
    # order for equal times.
    files = [rank_file for _, _, rank_file in sorted(files, key=lambda f: f[:2])]
    for rank_file in files:
        rank_file.read()
    while True:
        live = [f for f in files if not f.done]
        horizon = min((f.times[-1] if f.times else f.latest for f in live), default=None)
        times, lines = [], []
        for f in files:
            count = len(f.times) if horizon is None else bisect.bisect_left(f.times, horizon)
            if count:
                times += f.times[:count]
                lines += f.lines[:count]
                del f.times[:count], f.lines[:count]
        if lines:
            order = sorted(range(len(times)), key=times.__getitem__)
            write(b"\n".join(map(lines.__getitem__, order)))
            write(b"\n")
        if not live:
            return True
        for f in live:
            # The files at the horizon held lines back; those about to run dry read on too, so
            # that the next window moves the horizon well on.
            if len(f.times) < 32 or f.times[-1] <= horizon:
                f.read()


_ENGINE = []  # the merge engine's function once looked for (None: there is none)


def _native_merger():
    """The merge engine's function (libquenz_merge, installed beside the library, or the one
    QUENZ_MERGE_ENGINE names: empty for none) for files of one rank each; None where it cannot
    be loaded."""
    if _ENGINE:
        return _ENGINE[0]
    import ctypes
    places = []
    named = os.environ.get("QUENZ_MERGE_ENGINE")
    if named is not None:  # the engine's path; empty for none (the standard library's reader)
        places = [named] if named else []
    else:
        try:
            from quenz import _location
            places.append(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                       _location.MERGE_ENGINE))
        except (ImportError, AttributeError):
            pass
        places.append("libquenz_merge.so.0")
    function = None
    for place in places:
        try:
            engine = ctypes.CDLL(place, use_errno=True)
        except OSError:
            continue
        prototype = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_int),
                                     ctypes.c_size_t, ctypes.c_int, use_errno=True)
        function = prototype(("quenz_merge_rank_files", engine))
        break
    _ENGINE.append(function)
    return function


def native_merge(streams, out):
    """Writes the merge of files that each hold one rank's lines to `out` through the engine,
    as fast_merge would write it. False, with nothing written, where there is no engine, an
    input or the output is not a file descriptor, or the engine declines the files."""
    merger = _native_merger()
    if merger is None or not streams:
        return False
    try:
        target = out.fileno()
        descriptors = [stream.fileno() for stream in streams]
    except (AttributeError, OSError, ValueError):
        return False
    for stream, descriptor in zip(streams, descriptors):
        if stream is sys.stdin.buffer or not stream.seekable():
            return False
        os.lseek(descriptor, stream.tell(), os.SEEK_SET)  # the engine reads from there
    out.flush()
    import ctypes
    status = merger((ctypes.c_int * len(descriptors))(*descriptors), len(descriptors), target)
    if status < 0:
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number))
    return status == 0


