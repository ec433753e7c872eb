"""varnix: Standard MIDI Files as NumPy arrays, read and written by the C++
library varnix.

    import varnix
    song = varnix.read("song.mid")
    notes = song.notes()          # one row per note, both ends paired
    for event in varnix.iter_events("big.mid"):
        ...                       # event.track, event.tick, event.status ...
    score = varnix.load("song.mid")
    score.transpose(2).save("up.mid")

See docs/python.md for the whole interface.
"""

import io as _io
import os as _os
import tempfile as _tempfile

import numpy as _np

from ._errors import MidiError, MidiWarning
from . import _varnix
from ._varnix import Event, drum_name, instrument_name, library_version, note_name
from ._render import render, render_source as _render_source
from ._score import (
    CHANNEL_PRESSURES_DTYPE,
    CONTROLS_DTYPE,
    KEY_PRESSURES_DTYPE,
    KEY_SIGNATURES_DTYPE,
    METAS_DTYPE,
    NOTE_OFFS_DTYPE,
    NOTES_DTYPE,
    PITCH_BENDS_DTYPE,
    PROGRAMS_DTYPE,
    SYSEX_DTYPE,
    TEMPOS_DTYPE,
    TEXTS_DTYPE,
    TIME_SIGNATURES_DTYPE,
    Score,
    Track,
    load,
)
from ._batch import load_many, read_many

__version__ = _varnix.__version__

__all__ = [
    "MidiError",
    "MidiWarning",
    "MidiFile",
    "Event",
    "Writer",
    "Score",
    "Track",
    "read",
    "load",
    "read_many",
    "load_many",
    "iter_events",
    "write",
    "render",
    "instrument_name",
    "drum_name",
    "note_name",
    "library_version",
    "NOTE_DTYPE",
    "EVENT_DTYPE",
    "TEMPO_DTYPE",
    "NOTES_DTYPE",
    "NOTE_OFFS_DTYPE",
    "CONTROLS_DTYPE",
    "PROGRAMS_DTYPE",
    "PITCH_BENDS_DTYPE",
    "CHANNEL_PRESSURES_DTYPE",
    "KEY_PRESSURES_DTYPE",
    "TEMPOS_DTYPE",
    "TIME_SIGNATURES_DTYPE",
    "KEY_SIGNATURES_DTYPE",
    "TEXTS_DTYPE",
    "SYSEX_DTYPE",
    "METAS_DTYPE",
]


def __dir__():
    return sorted(__all__ + ["__version__"])

# The record layouts of the arrays, as the compiled module builds them.
NOTE_DTYPE = _np.dtype(
    [
        ("track", "<i2"),
        ("channel", "u1"),
        ("key", "u1"),
        ("velocity", "u1"),
        ("release", "u1"),
        ("unended", "u1"),
        ("start", "<u4"),
        ("end", "<u4"),
        ("start_ms", "<u8"),
        ("end_ms", "<u8"),
    ],
    align=True,
)
EVENT_DTYPE = _np.dtype(
    [
        ("track", "<i2"),
        ("tick", "<u4"),
        ("ms", "<u8"),
        ("status", "u1"),
        ("data1", "u1"),
        ("data2", "u1"),
    ],
    align=True,
)
TEMPO_DTYPE = _np.dtype(
    [("track", "<i2"), ("tick", "<u4"), ("ms", "<u8"), ("tempo", "<u4")], align=True
)


def _source(source):
    """(bytes of the file or of its path, name for messages, is a path).
    A binary file object is read from where it stands."""
    label = "<bytes>"
    if hasattr(source, "read"):
        name = getattr(source, "name", None)
        label = name if isinstance(name, str) else "<file>"
        if isinstance(source, _io.TextIOBase):
            raise ValueError(f"{label}: the file object must be opened in binary mode ('rb')")
        source = source.read()
        if isinstance(source, str):
            raise ValueError(f"{label}: the file object must be opened in binary mode ('rb')")
    if isinstance(source, (bytes, bytearray, memoryview)):
        data = bytes(source)
        if len(data) > 0x7FFFFFFF:
            raise ValueError("a MIDI file holds at most 2147483647 bytes")
        return data, label, False
    return _path(source) + (True,)


def _path(path):
    """(the path as the file system's bytes, the path as str)."""
    path = _os.fspath(path)
    return _os.fsencode(path), _os.fsdecode(path)


def _named(array, dtype, writeable=False):
    # The compiled records carry the library's field names; give them the
    # documented ones (same layout, so no copy).  The file keeps the array and
    # hands the same one out again: read-only, so that no caller changes what
    # the next one gets.
    array = array.view(dtype)
    array.flags.writeable = writeable
    return array


class MidiFile:
    """A MIDI file read whole by :func:`read`.

    The header fields, the tempo changes and the track names are read at
    once; :meth:`notes`, :meth:`events` and :meth:`meta` read the file again
    when first asked and keep their result.  The arrays are read-only (take
    a ``.copy()`` to change one).

    Their ticks are 32-bit: for a file with a track that runs past tick
    4294967295, :attr:`tempo_map`, :meth:`notes`, :meth:`events` and
    :meth:`meta` raise MidiError instead of giving wrapped ticks.
    """

    def __init__(self, source):
        self._source = _source(source)
        self._file = _varnix.MidiFile(*self._source)
        self._notes = None
        self._events = {}
        self._meta = None

    @classmethod
    def _wrap(cls, compiled):
        song = cls.__new__(cls)
        song._file = compiled
        song._notes = None
        song._events = {}
        song._meta = None
        return song

    @classmethod
    def _restore(cls, data, filename):
        return cls._wrap(_varnix.MidiFile(data, filename, False))

    def __reduce__(self):
        # The file's bytes and name: read again where it is unpickled.
        return (MidiFile._restore, (self._file.data(), self.filename))

    def __eq__(self, other):
        if not isinstance(other, MidiFile):
            return NotImplemented
        return self._file.data() == other._file.data()

    __hash__ = None  # type: ignore[assignment]

    @property
    def n_tracks(self):
        """Tracks the header announces (``ntracks``)."""
        return self._file.ntracks

    def score(self):
        """The whole file as an editable :class:`Score`."""
        return Score._from_compiled(self._file.score())

    filename = property(lambda self: self._file.filename, doc="Path, or '<bytes>'.")
    format = property(lambda self: self._file.format, doc="0, 1 or 2.")
    ntracks = property(lambda self: self._file.ntracks, doc="Tracks the header announces.")
    division = property(
        lambda self: self._file.division,
        doc="Ticks per quarter note (negative for a time-code division).",
    )

    @property
    def tempo_map(self):
        """Tempo changes: track, tick, ms (from the start), tempo (us per quarter).

        Raises MidiError when a track runs past tick 4294967295.
        """
        return _named(self._file.tempo_map, TEMPO_DTYPE)

    @property
    def track_names(self):
        """The first track name of each track read ('' for none), Latin-1."""
        return self._file.track_names

    def notes(self):
        """Every note, note-on paired with its note-off, ordered by start and
        track.

        Fields: track, channel, key, velocity, release (the note-off's
        velocity), unended (1 when the track ended first), start, end (ticks),
        start_ms, end_ms.  Raises MidiError when a track runs past tick
        4294967295.
        """
        if self._notes is None:
            self._notes = _named(self._file.notes(), NOTE_DTYPE)
        return self._notes

    def events(self, merged=True):
        """Channel messages: track, tick, ms, status, data1, data2.

        Merged (the default), in time order over all tracks, ties in track
        order; otherwise track after track, each in file order.  ``status``
        is the whole status byte, as stored or implied by running status.
        Raises MidiError when a track runs past tick 4294967295.
        """
        merged = bool(merged)
        if merged not in self._events:
            self._events[merged] = _named(self._file.events(merged), EVENT_DTYPE)
        return self._events[merged]

    def meta(self):
        """Meta events as a list of (track, tick, type, bytes), in file order.

        End of track is type 0x2F with empty bytes.  Raises MidiError when
        a track runs past tick 4294967295.
        """
        if self._meta is None:
            self._meta = self._file.meta()
        return list(self._meta)

    def render(self, soundfont=None, rate=44100, gain=0.2, tail=3.0):
        """The file played through FluidSynth: a float32 array of shape
        (frames, 2), `rate` frames a second (see :func:`varnix.render`)."""
        return _render_source(self._source, soundfont, rate, gain, tail)

    def __repr__(self):
        return (
            f"<varnix.MidiFile {self.filename!r} format {self.format}, "
            f"{self.ntracks} tracks, division {self.division}>"
        )


def read(source):
    """Reads a MIDI file: a path, or the file's bytes.

    Raises OSError when the file cannot be opened and MidiError (with the
    reader's message) when it is not a MIDI file the reader accepts; oddities
    it reads past come as MidiWarning warnings.
    """
    return MidiFile(source)


def iter_events(source, merged=False, batch=None):
    """Yields the channel messages of a file of any size in constant memory.

    Each as an :class:`Event` (a named tuple: track, tick, ms, status, data1,
    data2), the same fields as :meth:`MidiFile.events`; with ``batch=N``, as
    arrays of ``EVENT_DTYPE`` of N events (the last may hold fewer).  In file
    order (track after track) by default; ``merged=True`` gives time order
    over all tracks.  An error in the file raises MidiError when the reading
    reaches it, as does the first event past tick 4294967295, the most the
    tick field holds.  The iterator is a context manager: leaving the block stops
    the reading.
    """
    if batch is not None:
        if isinstance(batch, bool) or not isinstance(batch, (int, _np.integer)) or batch < 1:
            raise ValueError(f"batch must be a whole number of at least 1, not {batch!r}")
        return _Batches(_varnix.EventIterator(*_source(source), bool(merged)), int(batch))
    return _varnix.EventIterator(*_source(source), bool(merged))


class _Batches:
    """The events of iter_events(..., batch=N) as arrays."""

    def __init__(self, events, count):
        self._events = events
        self._count = count

    def __iter__(self):
        return self

    def __next__(self):
        return _named(self._events.next_batch(self._count), EVENT_DTYPE, writeable=True)

    def close(self):
        self._events.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class Writer(_varnix.Writer):
    """Writes a MIDI file event by event.

        with varnix.Writer("out.mid") as w:
            w.header(0, 1, 480)
            w.track()
            w.tempo(500000)
            w.noteon(0, 60, 100)
            w.time(480)
            w.noteoff(0, 60)

    ``time(ticks)`` places the next event that much later.  Closing (or
    leaving the ``with`` block) ends the track and completes the file.  A
    binary file object is written into when the writer is closed.
    """

    def __init__(self, path):
        self._target = None
        if hasattr(path, "write"):
            # The writer patches lengths behind what it wrote: a temporary
            # file, copied into the object once complete.
            self._target = path
            fd, path = _tempfile.mkstemp(suffix=".mid")
            _os.close(fd)
            self._temporary = path
        super().__init__(*_path(path))

    def close(self):
        """Completes the file; raises MidiError when writing it failed."""
        try:
            super().close()
            if self._target is not None:
                with open(self._temporary, "rb") as f:
                    self._target.write(f.read())
        finally:
            if self._target is not None:
                self._target = None
                _os.unlink(self._temporary)

    def __del__(self):
        # Never closed: nothing reaches the file object, and the temporary
        # file goes.
        if getattr(self, "_target", None) is not None:
            self._target = None
            try:
                _os.unlink(self._temporary)
            except OSError:
                pass

    # snake_case names; the run-together ones stay as aliases.
    note_on = _varnix.Writer.noteon
    note_off = _varnix.Writer.noteoff
    pitch_bend = _varnix.Writer.pitchbend
    end_track = _varnix.Writer.endtrack
    end_of_track = _varnix.Writer.endoftrack

    def text(self, type, data):
        """A text meta event of type 1 to 15; str is written as Latin-1."""
        if isinstance(data, str):
            data = data.encode("latin-1")
        super().text(type, bytes(data))

    def meta(self, type, data):
        """A meta event of any type with the bytes given."""
        super().meta(type, bytes(data))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def _column(notes, name, dtype, low, high, default=None):
    if name in notes.dtype.names:
        values = _np.asarray(notes[name])
    elif default is not None:
        values = _np.full(len(notes), default)
    else:
        raise ValueError(f"notes have no field {name!r}")
    if len(values) and (values.min() < low or values.max() > high):
        raise ValueError(f"notes field {name!r} must be {low} to {high}")
    return _np.ascontiguousarray(values, dtype=dtype)


def write(path, notes, division=480, tempo_map=None):
    """Writes notes (an array like :meth:`MidiFile.notes` gives) as a file
    (a path, or a binary file object).

    Fields used: track (default 1), channel, key, velocity, release (default
    0), start and end in ticks.  ``tempo_map``: an array with fields tick and
    tempo (as :attr:`MidiFile.tempo_map`), or (tick, tempo) pairs; written in
    the first track.  Format 0 when every note is in track 1, else format 1.
    """
    notes = _np.asarray(notes)
    if notes.dtype.names is None:
        raise ValueError("notes must be a structured array")
    columns = [
        _column(notes, "track", _np.int16, 1, 32767, default=1),
        _column(notes, "channel", _np.uint8, 0, 15),
        _column(notes, "key", _np.uint8, 0, 127),
        _column(notes, "velocity", _np.uint8, 1, 127),
        _column(notes, "release", _np.uint8, 0, 127, default=0),
        _column(notes, "start", _np.uint32, 0, 0x0FFFFFFF),
        _column(notes, "end", _np.uint32, 0, 0x0FFFFFFF),
    ]
    if len(notes) and _np.any(columns[6] < columns[5]):
        raise ValueError("notes must not end before they start")
    if tempo_map is None:
        ticks = tempos = _np.zeros(0, _np.uint32)
    else:
        tempo_map = _np.asarray(tempo_map)
        if tempo_map.dtype.names is not None:
            ticks, tempos = tempo_map["tick"], tempo_map["tempo"]
        else:
            tempo_map = tempo_map.reshape(-1, 2)
            ticks, tempos = tempo_map[:, 0], tempo_map[:, 1]
        if len(tempos) and (_np.min(tempos) < 1 or _np.max(tempos) > 0xFFFFFF):
            raise ValueError("tempo must be 1 to 16777215 microseconds per quarter note")
        if len(ticks) and (_np.min(ticks) < 0 or _np.max(ticks) > 0x0FFFFFFF):
            raise ValueError("tempo ticks must be 0 to 268435455")
        order = _np.argsort(ticks, kind="stable")
        ticks = _np.ascontiguousarray(_np.asarray(ticks)[order], dtype=_np.uint32)
        tempos = _np.ascontiguousarray(_np.asarray(tempos)[order], dtype=_np.uint32)
    if hasattr(path, "write"):
        fd, temporary = _tempfile.mkstemp(suffix=".mid")
        _os.close(fd)
        try:
            _varnix.write_notes(*_path(temporary), int(division), *columns, ticks, tempos)
            with open(temporary, "rb") as f:
                path.write(f.read())
        finally:
            _os.unlink(temporary)
        return
    _varnix.write_notes(*_path(path), int(division), *columns, ticks, tempos)
