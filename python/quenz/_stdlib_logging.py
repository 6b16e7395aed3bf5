"""The standard logging module's records through quenz: quenz.Handler, and quenz.basic_config()
for one threshold over both. Imported by the package, which exports both names."""
import logging
import os

import quenz


# What every record carries: the rest of its attributes (logging's extra=) are its fields.
_RECORD_ATTRIBUTES = frozenset(logging.makeLogRecord({}).__dict__) | {"message", "asctime", "tag"}


def _tag_thresholds():
    """QUENZ_LOG_TAGS as the library reads it: each well-formed entry's tag and level, the last
    entry of a tag winning."""
    levels = {}
    for entry in os.environ.get("QUENZ_LOG_TAGS", "").split(","):
        tag, _, name = (part.strip() for part in entry.partition("="))
        if tag and name in ("ERROR", "INFO", "WARN", "DEBUG", "TRACE"):
            levels[tag] = quenz._LOGGING_NAMES[name]
    return levels


def _logging_threshold(threshold):
    """The lowest logging level that a quenz threshold lets through (INFO under WARN)."""
    if threshold >= 5:
        return 1  # TRACE: below DEBUG, everything
    if threshold <= 0:
        return logging.CRITICAL + 1  # nothing
    return {1: logging.ERROR, 2: logging.INFO, 3: logging.INFO, 4: logging.DEBUG}[threshold]


def follow_threshold(threshold):
    """After basic_config(), the root logger's level follows quenz's threshold."""
    if _configured_root is not None:
        _configured_root.setLevel(_logging_threshold(threshold))


_configured_root = None  # the root logger basic_config set up, whose level follows quenz's


def basic_config(**handler_options):
    """Sends the logging module's records through quenz, with one threshold for both: attaches
    a quenz.Handler (given `handler_options`) to the root logger, sets the root logger's level
    to the lowest that quenz's threshold admits (INFO under the default WARN, DEBUG under
    QUENZ_LOG=DEBUG), and the level of each logger named in QUENZ_LOG_TAGS to its tag's (the
    handler's tag is the logger's name). Returns the handler. Calling it again replaces the
    handler it attached."""
    global _configured_root
    root = logging.getLogger()
    for handler in list(root.handlers):
        if getattr(handler, "_quenz_basic_config", False):
            root.removeHandler(handler)
    handler = Handler(**handler_options)
    handler._quenz_basic_config = True
    root.addHandler(handler)
    root.setLevel(_logging_threshold(quenz.library.quenz_get_level()))
    for tag, threshold in _tag_thresholds().items():
        logging.getLogger(tag).setLevel(_logging_threshold(threshold))
    _configured_root = root
    return handler


def _level_of(levelno):
    if levelno >= logging.ERROR:
        return quenz.Level.ERROR
    if levelno >= logging.WARNING:
        return quenz.Level.WARN
    if levelno >= logging.INFO:
        return quenz.Level.INFO
    if levelno >= logging.DEBUG:
        return quenz.Level.DEBUG
    return quenz.Level.TRACE


class Handler(logging.Handler):
    """Sends standard `logging` records through quenz: CRITICAL and ERROR as ERROR, WARNING as
    WARN, INFO, DEBUG, and anything lower as TRACE; the record's file and line are the call
    site. The text is the handler's formatter's (setFormatter works; the default gives the
    message, then the traceback and stack of the record, if any). The tag is, in this order,
    the handler's `tag`, the record's `tag` attribute (extra={"tag": "io"}), or the logger's
    name. logging's own levels decide what is written (the loggers' and the handler's):
    a record that reaches the handler is written whatever quenz's threshold, which keeps
    deciding for quenz.info(...) and the C side. quenz.basic_config() sets logging's levels from
    quenz's threshold and QUENZ_LOG_TAGS, for one setting over both:

        quenz.basic_config()
    """

    def __init__(self, level=logging.NOTSET, tag=None):
        super().__init__(level)
        self.tag = tag
        # A formatter of its own, so that logging.basicConfig(handlers=[...]) does not put
        # its "LEVEL:name:" prefix before the text the header already says.
        self.setFormatter(logging.Formatter())

    def emit(self, record):
        try:
            level = _level_of(record.levelno)
            tag = self.tag
            if tag is None:
                tag = getattr(record, "tag", None) or record.name
            fields = {key: value for key, value in record.__dict__.items()
                      if key not in _RECORD_ATTRIBUTES}
            if fields:
                quenz._write_fields(int(level), tag, record.pathname, int(record.lineno),
                                    self.format(record), fields)
                return
            quenz._write(int(level), tag, record.pathname, int(record.lineno),
                         self.format(record), quenz._quenz_log_always)
        except Exception:
            self.handleError(record)

    def flush(self):
        """Writes out what standard output and the log file hold."""
        quenz.flush()
