"""The exception and warning classes of varnix."""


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
