"""quenz for Python: the same fixed-width, rank-aware log as the native parts of a job.

    import quenz
    quenz.warn("data", "epoch %d done" % epoch)      # the text is never a format
    quenz.error("io", "cannot read shard")

    import logging
    logging.basicConfig(handlers=[quenz.Handler()], level=logging.NOTSET)

A thin layer over the shared library (libquenz.so.0), so that Python code and native
extensions linked against quenz share one library, one set of settings and one log file.
The library is found, in this order: the path in QUENZ_LIBRARY; a copy already loaded into
the process; the one installed beside this package; the system's loader.
"""
import ctypes
import enum
import logging
import os
import sys

__all__ = [
    "Level", "Handler", "log", "error", "warn", "info", "debug", "trace", "fatal", "flush",
    "get_level", "set_level", "is_active", "is_color", "set_color", "get_file", "set_file",
    "global_rank", "global_size", "local_rank", "local_size", "library",
]


class Level(enum.IntEnum):
    """The library's levels. INFO (2) ranks below WARN (3), as in C."""
    ERROR = 1
    INFO = 2
    WARN = 3
    DEBUG = 4
    TRACE = 5


def _load():
    tried = []
    path = os.environ.get("QUENZ_LIBRARY")
    if path:
        try:
            return ctypes.CDLL(path)
        except OSError as error:
            raise ImportError(f"quenz: QUENZ_LIBRARY={path!r} cannot be loaded: {error}") from None
    # A copy already in the process (a native extension linked against it) is the one to share.
    try:
        return ctypes.CDLL("libquenz.so.0", mode=os.RTLD_NOLOAD)
    except OSError:
        tried.append("a copy already loaded into the process")
    try:
        from . import _location
        beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), _location.LIBRARY)
        try:
            return ctypes.CDLL(beside)
        except OSError as error:
            tried.append(f"{beside} ({error})")
    except ImportError:
        tried.append("the library installed beside the package (none recorded)")
    try:
        return ctypes.CDLL("libquenz.so.0")
    except OSError as error:
        tried.append(f"libquenz.so.0 through the system's loader ({error})")
    raise ImportError("quenz: the shared library libquenz.so.0 was not found; tried " +
                      "; ".join(tried) + ". Set QUENZ_LIBRARY to its path.")


library = _load()
_libc = ctypes.CDLL(None)
_c_stdout = ctypes.c_void_p.in_dll(_libc, "stdout")

library.quenz_is_active.argtypes = [ctypes.c_int]
library.quenz_is_active.restype = ctypes.c_int
library.quenz_get_level.restype = ctypes.c_int
library.quenz_set_level.argtypes = [ctypes.c_int]
library.quenz_get_level_str.argtypes = [ctypes.c_char_p]
library.quenz_get_level_str.restype = ctypes.c_int
library.quenz_is_color.restype = ctypes.c_int
library.quenz_set_color.argtypes = [ctypes.c_int]
library.quenz_get_file.restype = ctypes.c_char_p
library.quenz_set_file.argtypes = [ctypes.c_char_p]
for _name in ("global_rank", "global_size", "local_rank", "local_size"):
    getattr(library, "quenz_dist_" + _name).restype = ctypes.c_int
_libc.fflush.argtypes = [ctypes.c_void_p]
_libc.getenv.argtypes = [ctypes.c_char_p]
_libc.getenv.restype = ctypes.c_char_p

# The library publishes the job's start in the C environment when it loads; processes that
# Python starts take their environment from os.environ, so copy it there.
_start = _libc.getenv(b"QUENZ_TIME")
if _start is not None and "QUENZ_TIME" not in os.environ:
    os.environ["QUENZ_TIME"] = _start.decode()

# The hot test without argument types: ctypes converts a plain int faster on its own.
_is_active = library["quenz_is_active"]
_quenz_log = library.quenz_log
_quenz_throw = library.quenz_throw
_fflush = _libc.fflush


def _text(value):
    return value if isinstance(value, bytes) else str(value).encode("utf-8", "backslashreplace")


def _format_and_lines(message):
    """The format the package builds and its arguments: every line of the message is an
    argument, so its text is never read as a format. Lines split as the library splits a
    format: a final line feed opens no line, a line that ends in a carriage return gets no
    line feed."""
    lines = _text(message).split(b"\n")
    if len(lines) > 1 and lines[-1] == b"":
        lines.pop()
    parts = []
    for index, line in enumerate(lines):
        if line.endswith(b"\r"):
            parts.append(b"%s\r")
            lines[index] = line[:-1]
        else:
            parts.append(b"%s")
    return b"\n".join(parts), lines


def _write(level, tag, path, line, message):
    form, lines = _format_and_lines(message)
    if lines == [b""] and form == b"%s" and not _text(message):
        return  # an empty message writes nothing, as an empty format does
    # print() and quenz lines keep their order: Python's buffer first, the C library's after.
    sys.stdout.flush()
    _quenz_log(int(level), _text(tag), os.fsencode(path), int(line), form, *lines)
    _fflush(_c_stdout)


def _caller(depth):
    frame = sys._getframe(depth + 1)
    return frame.f_code.co_filename, frame.f_lineno


def log(level, tag, message):
    """Logs `message` (any object, shown with str) at `level` under `tag`, with the caller's
    file name and line. Every line of a multi-line message gets the header."""
    if not _is_active(int(level)):
        return
    path, line = _caller(1)
    _write(level, tag, path, line, message)


def _at(level, name):
    def emit(tag, message):
        if _is_active(level):
            path, line = _caller(1)
            _write(level, tag, path, line, message)
    emit.__name__ = emit.__qualname__ = name
    emit.__doc__ = f"log(Level.{Level(level).name}, tag, message)."
    return emit


error = _at(1, "error")
info = _at(2, "info")
warn = _at(3, "warn")
debug = _at(4, "debug")
trace = _at(5, "trace")


def fatal(tag, message):
    """Logs `message` at ERROR, writes out every stream and aborts the process (SIGABRT), as
    quenz_throw does. Python's own buffered streams are written out first."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:  # a closed or broken stream must not stop the abort
            pass
    path, line = _caller(1)
    form, lines = _format_and_lines(message)
    _quenz_throw(_text(tag), os.fsencode(path), int(line), form, *lines)


def flush():
    """Writes out what standard output and the log file still hold."""
    sys.stdout.flush()
    library.quenz_flush()


def get_level():
    """The threshold, as a Level when it is one of the five, else the stored integer."""
    value = library.quenz_get_level()
    return Level(value) if 1 <= value <= 5 else value


def set_level(level):
    """Sets the threshold from a Level, an integer, or a name ("TRACE" ... "ERROR")."""
    if isinstance(level, str):
        library.quenz_set_level(library.quenz_get_level_str(level.encode()))
    else:
        library.quenz_set_level(int(level))


def is_active(level):
    return bool(_is_active(int(level)))


def is_color():
    return bool(library.quenz_is_color())


def set_color(enabled):
    library.quenz_set_color(1 if enabled else 0)


# The library borrows the path's bytes; they live here for as long as it may read them.
_file_path = None


def get_file():
    """The log file's path, or None."""
    path = library.quenz_get_file()
    return None if path is None else os.fsdecode(path)


def set_file(path):
    """Closes the log file and opens `path` for appending (None: no log file)."""
    global _file_path
    encoded = None if path is None else os.fsencode(path)
    library.quenz_set_file(encoded)
    _file_path = encoded


def global_rank():
    return library.quenz_dist_global_rank()


def global_size():
    return library.quenz_dist_global_size()


def local_rank():
    return library.quenz_dist_local_rank()


def local_size():
    return library.quenz_dist_local_size()


def _level_of(levelno):
    if levelno >= logging.ERROR:
        return Level.ERROR
    if levelno >= logging.WARNING:
        return Level.WARN
    if levelno >= logging.INFO:
        return Level.INFO
    if levelno >= logging.DEBUG:
        return Level.DEBUG
    return Level.TRACE


class Handler(logging.Handler):
    """Sends standard `logging` records through quenz: CRITICAL and ERROR as ERROR, WARNING as
    WARN, INFO, DEBUG, and anything lower as TRACE; the logger's name is the tag, the record's
    file and line the call site, and a record's traceback follows its message. quenz's own
    threshold decides what is written:

        logging.basicConfig(handlers=[quenz.Handler()], level=logging.NOTSET)
    """

    _formatter = logging.Formatter()

    def emit(self, record):
        try:
            level = _level_of(record.levelno)
            if not _is_active(level):
                return
            message = record.getMessage()
            if record.exc_info:
                message += "\n" + self._formatter.formatException(record.exc_info)
            elif record.exc_text:
                message += "\n" + record.exc_text
            if record.stack_info:
                message += "\n" + self._formatter.formatStack(record.stack_info)
            _write(level, record.name, record.pathname, record.lineno, message)
        except Exception:
            self.handleError(record)
