"""quenz for Python: the same fixed-width, rank-aware log as the native parts of a job.

    import quenz
    quenz.warn("data", "epoch %d done" % epoch)      # the text is never a format
    quenz.error("io", "cannot read shard")

    import logging
    quenz.basic_config()        # logging's records through quenz, one threshold for both
    logging.getLogger("train").info("step %d", step)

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
import threading

__all__ = [
    "Level", "Handler", "basic_config", "level_of", "log_uncaught", "log", "error", "warn", "info", "debug", "trace", "fatal", "flush", "log_stacks",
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


__version__ = "0.1.0"  # the library's version it was made with


def _for_tools():
    """Whether the package is being imported to run one of its command-line tools (merge,
    stacks): they read log files and need no shared library."""
    program = os.path.basename(sys.argv[0]) if sys.argv else ""
    return sys.argv[:1] == ["-m"] or program in ("quenz-merge", "quenz-stacks")


try:
    library = _load()
except ImportError:
    if not _for_tools():
        raise
    library = None  # the tools run; a logging call would fail, and none is made

if library is not None:
    # A library older than the package lacks functions the package calls: say so now, rather than
    # fail on the first message.
    for _needed in ("quenz_log", "quenz_log_always", "quenz_log_text", "quenz_log_fields",
                    "quenz_flush", "quenz_is_active_tag", "quenz_set_file"):
        if not hasattr(library, _needed):
            raise ImportError(f"quenz {__version__}: {library._name} has no {_needed}: it is not "
                              "the quenz library this package was made with (an older one?). "
                              "Install the package and the library together.")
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
    _libc.setvbuf.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_size_t]
    _libc.getenv.argtypes = [ctypes.c_char_p]
    _libc.getenv.restype = ctypes.c_char_p

    # The library publishes the job's start in the C environment when it loads; processes that
    # Python starts take their environment from os.environ, so copy it there.
    _start = _libc.getenv(b"QUENZ_TIME")
    if _start is not None and "QUENZ_TIME" not in os.environ:
        os.environ["QUENZ_TIME"] = _start.decode()

    # The hot tests without argument types: ctypes converts a plain int and bytes faster on its own.
    _is_active = library["quenz_is_active"]
    _is_active_tag = library["quenz_is_active_tag"]
    _quenz_log = library.quenz_log
    _quenz_log_always = library.quenz_log_always
    _quenz_log_text = library.quenz_log_text
    _quenz_log_text.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int,
                                ctypes.c_char_p, ctypes.c_size_t]
    _quenz_log_fields = library.quenz_log_fields
    _quenz_log_fields.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int,
                                  ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
                                  ctypes.c_size_t]
    _quenz_log_fields.restype = None
    for _void in (_quenz_log, _quenz_log_always, _quenz_log_text, library.quenz_flush):
        _void.restype = None  # no int made of what a void function left in a register
    _quenz_throw = library.quenz_throw

    # print() and quenz lines keep their order when each quenz line leaves C's buffer before the
    # call returns. A line-buffered stdout has the library write a message straight out, in the
    # same call, where a separate fflush would cost a second trip through ctypes. C code in the
    # process then writes its own stdout a line at a time too, as on a terminal.
    _libc.setvbuf(_c_stdout, None, 1, 0)  # _IOLBF


def _text(value):
    if type(value) is str:
        return value.encode("utf-8", "backslashreplace")
    return value if isinstance(value, bytes) else str(value).encode("utf-8", "backslashreplace")


# Tags and file names, encoded once: a program logs from a few of each, over and over. Bounded,
# for one that makes up a tag per message.
_tag_bytes = {}
_path_bytes = {}


def _encode(value, known, encode):
    if value.__class__ is not str:
        return encode(value)
    if len(known) >= 4096:
        known.clear()
    result = known[value] = encode(value)
    return result


def _format(message):
    """The message as a format that prints it as it stands: every '%' doubled. The library
    splits it into lines as it splits any format: a final line feed opens no line, a line that
    ends in a carriage return gets no line feed. Any number of lines, any length."""
    return _text(message).replace(b"%", b"%%")


# Set at a fork, and found true in multiprocessing's workers (forked, spawned or from a
# forkserver): there every message is written out before the call returns, since a worker may
# leave by os._exit or die of a Pool's SIGTERM, and nothing would write out what it held.
_in_worker = False


def _check_worker():
    global _in_worker
    multiprocessing = sys.modules.get("multiprocessing")
    if multiprocessing is not None and multiprocessing.parent_process() is not None:
        _in_worker = True
    return _in_worker


def _forked():
    global _in_worker
    _in_worker = False  # decided again at the next message: a plain fork is no worker


os.register_at_fork(after_in_child=_forked)


def _flush_python_stdout():
    """Writes out Python's own standard output, if there is one that can be: a daemon's or
    pythonw's is None, a host may have put any object in its place, and a closed one raises."""
    try:
        sys.stdout.flush()
    except Exception:  # None (no flush), an object without it, a closed or broken stream
        pass


def _write(level, tag, path, line, message, write=None):
    """Logs `message` under `tag` at the call site through `write` (quenz_log, which asks the
    threshold, unless another is given). The hot path: every step inline."""
    form = _text(message).replace(b"%", b"%%")  # _format, inline
    if not form:
        return  # an empty message writes nothing, as an empty format does
    # print() and quenz lines keep their order: Python's buffer first, the C library's after.
    try:
        sys.stdout.flush()
    except Exception:  # None, an object without flush, a closed or broken stream
        pass
    tag_bytes = (tag.__class__ is str and _tag_bytes.get(tag)) or _encode(tag, _tag_bytes, _text)
    path_bytes = ((path.__class__ is str and _path_bytes.get(path))
                  or _encode(path, _path_bytes, os.fsencode))
    if 0 in form:
        _write_text(level, tag_bytes, path_bytes, line, message, write is None)
    else:
        (write or _quenz_log)(level, tag_bytes, path_bytes, line, form)
    if _in_worker or ("multiprocessing" in sys.modules and _check_worker()):
        library.quenz_flush()


def _write_text(level, tag_bytes, path_bytes, line, message, ask_threshold):
    """A message that holds a NUL, which a format cannot: the library writes its bytes as they
    stand, each NUL as \\x00 (\\u0000 in the JSON file)."""
    if ask_threshold and not _is_active_tag(level, tag_bytes):
        return
    text = _text(message)
    _quenz_log_text(level, tag_bytes, path_bytes, line, text, len(text))


def _field_value(value):
    """A field's value as JSON takes it: numbers, strings, booleans and None as they are, NaN
    and the infinities as the strings "nan", "inf" and "-inf", anything else as its repr."""
    if value is None or value is True or value is False or value.__class__ in (str, int):
        return value
    if value.__class__ is float:
        if value != value:
            return "nan"
        if value in (float("inf"), float("-inf")):
            return "inf" if value > 0 else "-inf"
        return value
    if isinstance(value, (str, int)) and not isinstance(value, bool):
        return value if isinstance(value, str) else int(value)
    if isinstance(value, float):
        return _field_value(float(value))
    return repr(value)


def _fields_text(fields):
    """The JSON object's text of a message's fields (a dict with str keys)."""
    import json
    return json.dumps({str(key): _field_value(value) for key, value in fields.items()},
                      ensure_ascii=False, allow_nan=False, separators=(",", ":"))


def _write_fields(level, tag, path, line, message, fields):
    """A message with fields for the JSON file: its text goes to every sink as it stands; the
    fields after it in the JSON file only."""
    text = _text(message)
    if not text:
        return
    _flush_python_stdout()
    tag_bytes = (tag.__class__ is str and _tag_bytes.get(tag)) or _encode(tag, _tag_bytes, _text)
    path_bytes = ((path.__class__ is str and _path_bytes.get(path))
                  or _encode(path, _path_bytes, os.fsencode))
    encoded = _fields_text(fields).encode("utf-8", "surrogatepass")
    _quenz_log_fields(level, tag_bytes, path_bytes, line, text, len(text), encoded, len(encoded))
    if _in_worker or ("multiprocessing" in sys.modules and _check_worker()):
        library.quenz_flush()


_getframe = sys._getframe


def _caller(depth):
    frame = _getframe(depth + 1)
    return frame.f_code.co_filename, frame.f_lineno


# Per-tag levels are read once, at load: without them, the test takes the level alone and the
# tag is not even encoded for an inactive message.
_tag_levels = bool(os.environ.get("QUENZ_LOG_TAGS"))


def _active(level, tag):
    return _is_active_tag(level, _text(tag)) if _tag_levels else _is_active(level)


def log(level, tag, message, **fields):
    """Logs `message` (any object, shown with str) at `level` under `tag`, with the caller's
    file name and line. Every line of a multi-line message gets the header. Keyword arguments
    (`step=3`) go to the JSON file as the message's "fields"; the text logs are unchanged."""
    level = int(level)
    if not _active(level, tag):
        return
    path, line = _caller(1)
    if fields:
        _write_fields(level, tag, path, int(line), message, fields)
        return
    _write(level, tag, path, int(line), message)


# The threshold as last read here. A message it calls active goes to quenz_log, which asks the
# library's own threshold anyway; one it calls inactive is asked of the library before it is
# dropped. So a threshold that C code changed behind Python's back costs time, never a message,
# and an active message saves a trip through ctypes.
_seen_threshold = library.quenz_get_level() if library is not None else 0


def _active_now(level):
    global _seen_threshold
    if not _is_active(level):
        return False
    _seen_threshold = library.quenz_get_level()
    return True


def _at(level, name):
    if _tag_levels:
        def emit(tag, message, **fields):
            if _is_active_tag(level, _text(tag)):
                code = _getframe(1)
                if fields:
                    _write_fields(level, tag, code.f_code.co_filename, code.f_lineno, message,
                                  fields)
                    return
                _write(level, tag, code.f_code.co_filename, code.f_lineno, message)
    else:
        def emit(tag, message, **fields):
            # _write, inline: the most common call of all.
            if level > _seen_threshold and not _active_now(level):
                return
            if fields:
                frame = _getframe(1)
                _write_fields(level, tag, frame.f_code.co_filename, frame.f_lineno, message,
                              fields)
                return
            form = (message.encode("utf-8", "backslashreplace") if message.__class__ is str
                    else _text(message)).replace(b"%", b"%%")
            if not form:
                return
            try:
                sys.stdout.flush()
            except Exception:  # None, an object without flush, a closed or broken stream
                pass
            frame = _getframe(1)
            path = frame.f_code.co_filename
            tag_bytes = (tag.__class__ is str and _tag_bytes.get(tag)) or _encode(tag, _tag_bytes,
                                                                                  _text)
            path_bytes = _path_bytes.get(path) or _encode(path, _path_bytes, os.fsencode)
            if 0 in form:
                _write_text(level, tag_bytes, path_bytes, frame.f_lineno, message, True)
            else:
                _quenz_log(level, tag_bytes, path_bytes, frame.f_lineno, form)
            if _in_worker or ("multiprocessing" in sys.modules and _check_worker()):
                library.quenz_flush()
    emit.__name__ = emit.__qualname__ = name
    emit.__doc__ = f"log(Level.{Level(level).name}, tag, message, **fields)."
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
    _quenz_throw(_text(tag), os.fsencode(path), int(line), _format(message))


def flush():
    """Writes out what standard output and the log file still hold."""
    _flush_python_stdout()
    library.quenz_flush()


def log_stacks():
    """Logs the stack of every thread now, at WARN under the tag "stacks": each thread's native
    frames and, under them, its Python frames. For a watchdog of the program's own; the same
    report as QUENZ_STACKS_QUIET and QUENZ_STACKS_SIGNAL make."""
    _flush_python_stdout()
    if not hasattr(library, "quenz_log_stacks"):
        raise RuntimeError(f"quenz: {library._name} has no quenz_log_stacks (an older library)")
    library.quenz_log_stacks()


def get_level():
    """The threshold, as a Level when it is one of the five, else the stored integer."""
    value = library.quenz_get_level()
    return Level(value) if 1 <= value <= 5 else value


# logging's names and constants, as the quenz level of the same meaning. NOTSET shows all.
_LOGGING_NAMES = {"CRITICAL": 1, "FATAL": 1, "ERROR": 1, "WARNING": 3, "WARN": 3, "INFO": 2,
                  "DEBUG": 4, "TRACE": 5, "NOTSET": 5}
_LOGGING_VALUES = {logging.CRITICAL: 1, logging.ERROR: 1, logging.WARNING: 3, logging.INFO: 2,
                   logging.DEBUG: 4, logging.NOTSET: 5}


def level_of(level):
    """The quenz level that `level` names: a Level; quenz's integers 1 to 5; logging's
    constants (logging.WARNING is WARN, logging.NOTSET shows all, TRACE); a name of either,
    in any case ("warning", "INFO", "Trace"). Any other integer stands for itself, as in C. An
    unknown name raises ValueError."""
    if isinstance(level, str):
        try:
            return _LOGGING_NAMES[level.strip().upper()]
        except KeyError:
            raise ValueError(f"quenz: not a level name: {level!r}") from None
    value = int(level)
    if isinstance(level, Level) or 1 <= value <= 5:
        return value
    return _LOGGING_VALUES.get(value, value)


def set_level(level):
    """Sets the threshold (see level_of for what `level` may be). In logging's words — its
    constants and the level names — a level means itself and everything more severe:
    logging.INFO or "INFO" keeps warnings too (quenz's WARN threshold, since quenz ranks INFO
    below WARN). quenz's own Level.INFO or 2 means ERROR and INFO, as QUENZ_LOG=INFO does. After
    basic_config(), the root logger's level follows, so that logging drops what quenz would
    drop."""
    global _seen_threshold
    threshold = level_of(level)
    if threshold == Level.INFO and not isinstance(level, Level) and (
            isinstance(level, str) or int(level) == logging.INFO):
        threshold = Level.WARN
    library.quenz_set_level(threshold)
    _seen_threshold = library.quenz_get_level()
    _stdlib_logging.follow_threshold(library.quenz_get_level())


def is_active(level, tag=None):
    """Whether a message of `level` would be written; with a `tag`, by that tag's own level
    when QUENZ_LOG_TAGS lists it."""
    if tag is None:
        return bool(_is_active(int(level)))
    return bool(_is_active_tag(int(level), _text(tag)))


def is_color():
    return bool(library.quenz_is_color())


def set_color(enabled):
    library.quenz_set_color(1 if enabled else 0)


# The library borrows the path's bytes; they live here for as long as it may read them. Two
# threads that set a file at once must not leave here the bytes of the one the library lost.
_file_path = None
_file_lock = threading.Lock()


def get_file():
    """The log file's path, or None."""
    path = library.quenz_get_file()
    return None if path is None else os.fsdecode(path)


def set_file(path):
    """Closes the log file and opens `path` for appending (None: no log file)."""
    global _file_path
    encoded = None if path is None else os.fsencode(path)
    with _file_lock:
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


_uncaught_hooks = None  # the hooks log_uncaught replaced, once it has run


def log_uncaught(tag="uncaught"):
    """Logs uncaught exceptions at ERROR with their traceback, every line with the header: of
    the main thread (sys.excepthook) and of threading's threads (threading.excepthook); the
    hooks that were there run after, so the traceback still reaches standard error (but for
    the interpreter's own under quenz-run, which captures standard error). On by itself at
    import when QUENZ_CRASH=ON. Calling it again changes only the tag."""
    global _uncaught_hooks, _uncaught_tag
    import threading
    import traceback

    _uncaught_tag = _text(tag)
    if _uncaught_hooks is not None:
        return
    _uncaught_hooks = (sys.excepthook, threading.excepthook)

    def log_exception(kind, value, trace, where):
        text = "".join(traceback.format_exception(kind, value, trace)).rstrip("\n")
        site = trace
        while site is not None and site.tb_next is not None:
            site = site.tb_next
        path, line = (site.tb_frame.f_code.co_filename, site.tb_lineno) if site else ("", 0)
        _write(Level.ERROR, _uncaught_tag, path, line, f"uncaught{where}: {text}")

    # Under quenz-run the interpreter's own print of the traceback would reach the log a
    # second time, through the capture of standard error; a host's own hook still runs.
    under_run = "QUENZ_RUN_STDERR" in os.environ

    def main_hook(kind, value, trace):
        try:
            log_exception(kind, value, trace, "")  # (SystemExit never comes here)
        finally:
            if not (under_run and _uncaught_hooks[0] is sys.__excepthook__):
                _uncaught_hooks[0](kind, value, trace)

    def thread_hook(args):
        try:
            if args.exc_type is not SystemExit:
                name = args.thread.name if args.thread is not None else "a thread"
                log_exception(args.exc_type, args.exc_value, args.exc_traceback,
                              f" in thread {name}")
        finally:
            if not (under_run and _uncaught_hooks[1] is threading.__excepthook__):
                _uncaught_hooks[1](args)

    sys.excepthook = main_hook
    threading.excepthook = thread_hook


_uncaught_tag = b"uncaught"
if os.environ.get("QUENZ_CRASH") == "ON" and library is not None:
    log_uncaught()


# logging's records through quenz: quenz.Handler and quenz.basic_config().
from quenz import _stdlib_logging  # noqa: E402 (it uses what this module defines above)
from quenz._stdlib_logging import Handler, basic_config  # noqa: E402
