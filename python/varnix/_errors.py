"""The exception and warning classes of varnix."""

import os
import sys
import warnings

_PACKAGE = os.path.dirname(os.path.abspath(__file__))


class MidiError(ValueError):
    """A MIDI file could not be read (or written): the reader's message.

    ``filename`` is the file's path (or the label of bytes read from memory),
    ``message`` the reader's own text, such as "missing midi header MThd".
    """

    def __init__(self, filename, message):
        super().__init__(f"{filename}: {message}")
        self.filename = filename
        self.message = message

    def __reduce__(self):
        return (type(self), (self.filename, self.message))


class MidiWarning(UserWarning):
    """Something odd in a MIDI file that did not stop the reading."""


def warn(message):
    """Issues a MidiWarning attributed to the first caller outside varnix,
    wherever in the package the reading was started."""
    level, frame = 2, sys._getframe(1)
    while frame is not None and os.path.dirname(os.path.abspath(frame.f_code.co_filename)) == _PACKAGE:
        level, frame = level + 1, frame.f_back
    warnings.warn(message, MidiWarning, stacklevel=level)
