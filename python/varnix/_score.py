"""The score: a whole MIDI file as editable NumPy columns per track, written
back whole, with time units, transformations, beats and piano rolls."""

import os
import tempfile

import numpy as np

from . import _varnix  # type: ignore[attr-defined]

# The record layouts, field for field those of python/src/score.h (packed).
NOTES_DTYPE = np.dtype([("start", "<i4"), ("end", "<i4"), ("channel", "u1"), ("key", "u1"),
                        ("velocity", "u1"), ("release", "u1"), ("unended", "u1"), ("off_as_on", "u1")])
NOTE_OFFS_DTYPE = np.dtype([("tick", "<i4"), ("channel", "u1"), ("key", "u1"), ("velocity", "u1"),
                            ("as_on", "u1")])
CONTROLS_DTYPE = np.dtype([("tick", "<i4"), ("channel", "u1"), ("number", "u1"), ("value", "u1")])
PROGRAMS_DTYPE = np.dtype([("tick", "<i4"), ("channel", "u1"), ("program", "u1")])
PITCH_BENDS_DTYPE = np.dtype([("tick", "<i4"), ("channel", "u1"), ("value", "<i2")])
CHANNEL_PRESSURES_DTYPE = np.dtype([("tick", "<i4"), ("channel", "u1"), ("value", "u1")])
KEY_PRESSURES_DTYPE = np.dtype([("tick", "<i4"), ("channel", "u1"), ("key", "u1"), ("value", "u1")])
TEMPOS_DTYPE = np.dtype([("tick", "<i4"), ("tempo", "<u4")])
TIME_SIGNATURES_DTYPE = np.dtype([("tick", "<i4"), ("numerator", "u1"), ("denominator", "u1"),
                                  ("clocks", "u1"), ("notated_32nds", "u1")])
KEY_SIGNATURES_DTYPE = np.dtype([("tick", "<i4"), ("sharps", "i1"), ("minor", "u1")])
TEXTS_DTYPE = np.dtype([("tick", "<i4"), ("type", "u1"), ("text", "O")])
SYSEX_DTYPE = np.dtype([("tick", "<i4"), ("status", "u1"), ("data", "O")])
METAS_DTYPE = np.dtype([("tick", "<i4"), ("type", "u1"), ("data", "O")])

# Every kind of event a track holds, in the order the compiled module takes
# them; the last three hold data of any length.
DTYPES = {
    "notes": NOTES_DTYPE,
    "note_offs": NOTE_OFFS_DTYPE,
    "controls": CONTROLS_DTYPE,
    "programs": PROGRAMS_DTYPE,
    "pitch_bends": PITCH_BENDS_DTYPE,
    "channel_pressures": CHANNEL_PRESSURES_DTYPE,
    "key_pressures": KEY_PRESSURES_DTYPE,
    "tempos": TEMPOS_DTYPE,
    "time_signatures": TIME_SIGNATURES_DTYPE,
    "key_signatures": KEY_SIGNATURES_DTYPE,
    "texts": TEXTS_DTYPE,
    "sysex": SYSEX_DTYPE,
    "metas": METAS_DTYPE,
}
KINDS = tuple(DTYPES)
_FIXED = KINDS[:10]
_BLOBS = KINDS[10:]
_CHANNEL_KINDS = ("notes", "note_offs", "controls", "programs", "pitch_bends", "channel_pressures",
                  "key_pressures")

MAX_TICK = 0x7FFFFFFF
DRUM_CHANNEL = 9
_SYSTEM_STATUS = (0xF0, 0xF7, 0xF2, 0xF3, 0xF6, 0xF8, 0xFA, 0xFB, 0xFC, 0xFE)
_END_OF_TRACK = 0x2F

# (low, high) of each field when written; ticks separately.
_RANGES = {
    "channel": (0, 15), "key": (0, 127), "velocity": (0, 127), "release": (0, 127),
    "unended": (0, 1), "off_as_on": (0, 1), "as_on": (0, 1), "number": (0, 127), "value": (0, 127),
    "program": (0, 127), "tempo": (1, 0xFFFFFF), "numerator": (0, 255), "denominator": (1, 128),
    "clocks": (0, 255), "notated_32nds": (0, 255), "sharps": (-7, 7), "minor": (0, 1),
}


def _tick_fields(kind):
    return ("start", "end") if kind == "notes" else ("tick",)


def _empty(kind):
    return np.zeros(0, DTYPES[kind])


def _loaded_blobs(kind, loaded):
    # (ticks, types, objects) from the compiled module, texts already str.
    if loaded is None:
        return np.zeros(0, DTYPES[kind])
    ticks, types, data = loaded
    array = np.empty(len(data), DTYPES[kind])
    names = DTYPES[kind].names
    array["tick"] = ticks
    array[names[1]] = types
    array[names[2]] = data
    return array


def coerce(kind, value):
    """``value`` as a contiguous array of the kind's records, every field
    checked; ValueError names the column and what is wrong."""
    dtype = DTYPES[kind]
    array = np.asarray(value)
    if array.dtype == dtype and array.ndim == 1 and array.flags.c_contiguous:
        # The score's own layout: the compiled writer checks every value of
        # the fixed columns, _blob_items those of the others.
        return array
    if array.dtype.names is None:
        if array.size == 0:
            return _empty(kind)
        raise ValueError(f"{kind}: a structured array with fields {', '.join(dtype.names)} is needed, "
                         f"not {array.dtype}")
    array = array.reshape(-1)
    missing = [name for name in dtype.names if name not in array.dtype.names]
    if missing:
        raise ValueError(f"{kind}: missing fields {', '.join(missing)}")
    out = np.empty(len(array), dtype)
    for name in dtype.names:
        column = array[name]
        target = dtype.fields[name][0]
        if target.kind == "O":
            out[name] = column
            continue
        if column.dtype.kind not in "iub":
            raise ValueError(f"{kind}.{name}: integers are needed, not {column.dtype}")
        if len(column):
            low, high = (0, MAX_TICK) if name in ("tick", "start", "end") else _RANGES.get(
                name, (np.iinfo(target).min, np.iinfo(target).max))
            if kind == "pitch_bends" and name == "value":
                low, high = -8192, 8191
            if kind == "notes" and name == "velocity":
                low = 1
            least, most = int(column.min()), int(column.max())
            if least < low or most > high:
                bad = least if least < low else most
                what = "negative ticks" if bad < 0 and name in ("tick", "start", "end") else f"{bad}"
                raise ValueError(f"{kind}.{name} must be {low} to {high}: found {what}")
        out[name] = column
    if kind == "notes" and len(out) and np.any(out["end"] < out["start"]):
        raise ValueError("notes: a note ends before it starts")
    if kind == "time_signatures" and len(out):
        d = out["denominator"].astype(np.int64)
        if np.any(d & (d - 1)):
            raise ValueError("time_signatures.denominator must be a power of two from 1 to 128")
    return out


def _blob_items(kind, array):
    items = []
    limit = 32767 if kind == "sysex" else 65535
    for tick, type_, data in array.tolist():
        if not 0 <= tick <= MAX_TICK:
            raise ValueError(f"{kind}.tick must be 0 to {MAX_TICK}: found "
                             f"{'negative ticks' if tick < 0 else tick}")
        if kind == "texts":
            if not 1 <= type_ <= 15:
                raise ValueError(f"texts.type must be 1 to 15: found {type_}")
            if not isinstance(data, (str, bytes)):
                raise ValueError(f"texts.text must be str or bytes, not {type(data).__name__}")
        elif not isinstance(data, (bytes, bytearray, memoryview)):
            raise ValueError(f"{kind}.data must be bytes, not {type(data).__name__}")
        elif kind == "sysex" and type_ not in _SYSTEM_STATUS:
            raise ValueError(f"sysex.status must be one of F0, F7, F2, F3, F6, F8, FA, FB, FC, FE: "
                             f"found {type_:02X}")
        elif kind == "metas" and (type_ > 127 or type_ == _END_OF_TRACK):
            raise ValueError(f"metas.type must be 0 to 127 and no end of track: found {type_}")
        if isinstance(data, str):
            try:
                data = data.encode("latin-1")
            except UnicodeEncodeError:
                raise ValueError(f"{kind}: a text holds characters beyond Latin-1: {data!r}") from None
        data = bytes(data)
        if len(data) > limit:
            raise ValueError(f"{kind}: data of {len(data)} bytes, more than the {limit} that can be written")
        items.append((int(tick), int(type_), data))
    return items


class Track:
    """One track: a column set (a NumPy structured array) per kind of event.

    Ticks count from the start of the track.  The arrays may be edited in
    place or replaced by arrays with the same fields; :meth:`Score.save`
    checks them.  ``end`` is the tick of the end-of-track event (None when
    the track had none: one is written after the last event).
    """

    __slots__ = KINDS + ("end",)

    def __init__(self, **columns):
        for kind in KINDS:
            value = columns.pop(kind, None)
            object.__setattr__(self, kind, _empty(kind) if value is None else np.asarray(value))
        object.__setattr__(self, "end", columns.pop("end", None))
        if columns:
            raise TypeError(f"Track() got unexpected columns: {', '.join(columns)}")

    @property
    def name(self):
        """The first track name (text of type 3), or ''."""
        names = self.texts["text"][self.texts["type"] == 3]
        if not len(names):
            return ""
        name = names[0]
        return name.decode("latin-1") if isinstance(name, bytes) else str(name)

    def copy(self):
        return Track(end=self.end, **{kind: np.array(getattr(self, kind), copy=True) for kind in KINDS})

    def last_tick(self):
        """The tick of the track's last event (its end of track included)."""
        last = -1 if self.end is None else int(self.end)
        for kind in KINDS:
            array = getattr(self, kind)
            for field in _tick_fields(kind):
                if len(array):
                    last = max(last, int(np.max(array[field])))
        return last

    def __eq__(self, other):
        if not isinstance(other, Track):
            return NotImplemented
        if self.end != other.end:
            return False
        for kind in KINDS:
            a, b = getattr(self, kind), getattr(other, kind)
            if len(a) != len(b) or a.dtype.names != b.dtype.names:
                return False
            if any(a[name].tolist() != b[name].tolist() for name in a.dtype.names):
                return False
        return True

    __hash__ = None  # type: ignore[assignment]

    def __getstate__(self):
        return {name: getattr(self, name) for name in self.__slots__}

    def __setstate__(self, state):
        for name, value in state.items():
            object.__setattr__(self, name, value)

    def __repr__(self):
        counts = ", ".join(f"{len(getattr(self, k))} {k}" for k in KINDS if len(getattr(self, k)))
        return f"<varnix.Track {self.name!r}: {counts or 'empty'}>"


_LOADED = tuple(zip(_FIXED, (DTYPES[kind] for kind in _FIXED)))
_new_track = object.__new__
_set = object.__setattr__


def _track_from(columns):
    # The compiled module's columns as they come, without Track()'s checks.
    track = _new_track(Track)
    for (kind, dtype), raw in zip(_LOADED, columns):
        _set(track, kind, np.zeros(0, dtype) if raw is None else raw.view(dtype))
    for kind, loaded in zip(_BLOBS, columns[10:13]):
        _set(track, kind, _loaded_blobs(kind, loaded))
    end = columns[13]
    _set(track, "end", None if end < 0 else end)
    return track


def _check_division(division):
    if isinstance(division, bool) or not isinstance(division, (int, np.integer)):
        raise ValueError(f"division must be an integer, not {type(division).__name__}")
    division = int(division)
    if division == 0 or not -32768 <= division <= 32767:
        raise ValueError(f"division must be 1 to 32767 ticks per quarter note, or a negative "
                         f"time-code division; not {division}")
    return division


def _ticks_arg(name, value, low=0):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ValueError(f"{name} must be an integer number of ticks, not {type(value).__name__}")
    value = int(value)
    if value < low:
        raise ValueError(f"{name} must be at least {low}, not {value}")
    return value


class Score:
    """A whole MIDI file: ``format``, ``division`` and ``tracks`` (a list of
    :class:`Track`).  Made by :func:`load`, by :meth:`MidiFile.score`, or
    empty (``Score(division=480)``) to be filled.  Every transformation
    returns a new score and leaves this one as it is."""

    def __init__(self, division=480, format=1, tracks=None):
        self.division = _check_division(division)
        if format not in (0, 1, 2):
            raise ValueError(f"format must be 0, 1 or 2, not {format!r}")
        self.format = int(format)
        self.tracks = list(tracks) if tracks is not None else []

    @classmethod
    def _from_compiled(cls, loaded):
        format, division, tracks = loaded
        score = cls.__new__(cls)
        score.format = int(format)
        score.division = int(division)
        score.tracks = [_track_from(t) for t in tracks]
        return score

    # ----------------------------------------------------------- writing

    def dumps(self):
        """The score as the bytes of a Standard MIDI File."""
        division = _check_division(self.division)
        if self.format not in (0, 1, 2):
            raise ValueError(f"format must be 0, 1 or 2, not {self.format!r}")
        if len(self.tracks) > 32767:
            raise ValueError(f"a file holds at most 32767 tracks, not {len(self.tracks)}")
        compiled = []
        for number, track in enumerate(self.tracks, 1):
            if not isinstance(track, Track):
                raise ValueError(f"track {number} is a {type(track).__name__}, not a varnix.Track")
            columns = [coerce(kind, getattr(track, kind)) for kind in _FIXED]
            blobs = [_blob_items(kind, coerce(kind, getattr(track, kind))) for kind in _BLOBS]
            end = -1 if track.end is None else _ticks_arg("end", track.end)
            if end > MAX_TICK:
                raise ValueError(f"end must be at most {MAX_TICK}, not {end}")
            compiled.append(tuple(columns) + tuple(blobs) + (end,))
        return _varnix.dump_score(self.format, division, compiled)

    def save(self, target):
        """Writes the score to a path (replaced only once the whole file is
        written) or into a binary file object."""
        data = self.dumps()
        if hasattr(target, "write"):
            target.write(data)
            return
        path = os.fspath(target)
        folder = os.path.dirname(os.path.abspath(path))
        fd, temporary = tempfile.mkstemp(prefix=".varnix-", suffix=".mid", dir=folder)
        try:
            with os.fdopen(fd, "wb") as out:
                out.write(data)
            os.replace(temporary, path)
        except BaseException:
            try:
                os.unlink(temporary)
            except OSError:
                pass
            raise

    # --------------------------------------------------------- the basics

    def copy(self):
        return Score._make(self, [t.copy() for t in self.tracks])

    @staticmethod
    def _make(like, tracks, format=None):
        score = Score.__new__(Score)
        score.format = like.format if format is None else format
        score.division = like.division
        score.tracks = tracks
        return score

    def __eq__(self, other):
        if not isinstance(other, Score):
            return NotImplemented
        return (self.format, self.division) == (other.format, other.division) and self.tracks == other.tracks

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self):
        return f"<varnix.Score format {self.format}, {len(self.tracks)} tracks, division {self.division}>"

    def end(self):
        """The tick of the last event of any track (0 for an empty score)."""
        return max([t.last_tick() for t in self.tracks] + [0])

    # ----------------------------------------------------------- time units

    def _tempo_segments(self):
        """(ticks, tempos, offsets): where each tempo starts, the tempo, and
        the time before it in microseconds times the division (exact)."""
        ticks, tempos, order = [], [], []
        for number, track in enumerate(self.tracks):
            t = track.tempos
            ticks.extend(t["tick"].tolist())
            tempos.extend(t["tempo"].tolist())
            order.extend([number] * len(t))
        # The merging reader's order: by tick, ties in track order; the last
        # change at a tick rules from it on.
        rows = sorted(range(len(ticks)), key=lambda i: (ticks[i], order[i]))
        seg_ticks, seg_tempos = [0], [500000]
        for i in rows:
            if ticks[i] == seg_ticks[-1]:
                seg_tempos[-1] = tempos[i]
            else:
                seg_ticks.append(ticks[i])
                seg_tempos.append(tempos[i])
        seg_ticks = np.array(seg_ticks, np.int64)
        seg_tempos = np.array(seg_tempos, np.int64)
        offsets = np.zeros(len(seg_ticks), np.int64)
        if len(seg_ticks) > 1:
            offsets[1:] = np.cumsum(np.diff(seg_ticks) * seg_tempos[:-1])
        return seg_ticks, seg_tempos, offsets

    def _microseconds_times_division(self, ticks):
        ticks = np.asarray(ticks, np.int64)
        seg_ticks, seg_tempos, offsets = self._tempo_segments()
        segment = np.searchsorted(seg_ticks, ticks, side="right") - 1
        return offsets[segment] + (ticks - seg_ticks[segment]) * seg_tempos[segment]

    def seconds(self, ticks):
        """Seconds from the start of the file of each tick (tempo changes of
        every track count, as the merging reader counts them)."""
        ticks = np.asarray(ticks, np.int64)
        if self.division < 0:
            fps = -(self.division >> 8)
            per_frame = self.division & 0xFF
            rate = 30000 / 1001 if fps == 29 else fps
            return ticks / (rate * per_frame)
        return self._microseconds_times_division(ticks) / (self.division * 1e6)

    def milliseconds(self, ticks):
        """Whole milliseconds of each tick, exactly as the library's clock
        counts them (metrical divisions)."""
        if self.division < 0:
            return np.floor(self.seconds(ticks) * 1000).astype(np.int64)
        return self._microseconds_times_division(ticks) // (self.division * 1000)

    def quarters(self, ticks):
        """Quarter notes from the start of the track of each tick."""
        if self.division < 0:
            raise ValueError("a time-code division counts no quarter notes")
        return np.asarray(ticks, np.int64) / self.division

    def to_unit(self, array, unit):
        """A copy of an event array with its tick fields (``tick``, or
        ``start`` and ``end``) in ``unit``: "tick", "quarter" or "second"
        (float64 for the last two)."""
        convert = {"tick": None, "quarter": self.quarters, "second": self.seconds}
        if unit not in convert:
            raise ValueError(f"unit must be 'tick', 'quarter' or 'second', not {unit!r}")
        array = np.asarray(array)
        if convert[unit] is None:
            return array.copy()
        fields = [name for name in ("tick", "start", "end") if name in (array.dtype.names or ())]
        if not fields:
            raise ValueError("the array has no tick, start or end field")
        dtype = np.dtype([(name, np.float64 if name in fields else array.dtype.fields[name][0])
                          for name in array.dtype.names])
        out = np.empty(len(array), dtype)
        for name in array.dtype.names:
            out[name] = convert[unit](array[name]) if name in fields else array[name]
        return out

    # ------------------------------------------------------ transformations

    def _mapped(self, change, format=None):
        """A new score whose tracks are change(track copy) each."""
        return Score._make(self, [change(t.copy()) for t in self.tracks], format)

    def resample(self, division):
        """The score at another division, every event moved to the nearest
        tick (halves up)."""
        new = _check_division(division)
        if new < 0 or self.division < 0:
            raise ValueError("resample works on divisions in ticks per quarter note")
        old = self.division

        def scale(values):
            return (np.asarray(values, np.int64) * (2 * new) + old) // (2 * old)

        def change(track):
            for kind in KINDS:
                array = getattr(track, kind)
                for field in _tick_fields(kind):
                    array[field] = scale(array[field])
            if track.end is not None:
                track.end = int(scale(track.end))
            return track

        score = self._mapped(change)
        score.division = new
        return score

    def shift(self, ticks):
        """Every event ``ticks`` later (earlier for a negative number); an
        event moved before tick 0 raises ValueError."""
        ticks = int(ticks)
        least = min([_least_tick(t) for t in self.tracks] + [MAX_TICK])
        if ticks < 0 and least + ticks < 0:
            raise ValueError(f"shifting by {ticks} would move an event at tick {least} before tick 0")

        def change(track):
            for kind in KINDS:
                array = getattr(track, kind)
                for field in _tick_fields(kind):
                    moved = array[field].astype(np.int64) + ticks
                    if len(moved) and moved.max() > MAX_TICK:
                        raise ValueError(f"shifting by {ticks} would move an event past tick {MAX_TICK}")
                    array[field] = moved
            if track.end is not None:
                track.end = max(0, track.end + ticks)
            return track

        return self._mapped(change)

    def transpose(self, semitones, drums=False):
        """Every note (and key pressure) ``semitones`` higher; the drum
        channel (10, numbered 9 from 0) is left alone unless ``drums``.  A key
        moved beyond 0 to 127 raises ValueError."""
        semitones = int(semitones)

        def change(track):
            for kind in ("notes", "note_offs", "key_pressures"):
                array = getattr(track, kind)
                moving = np.ones(len(array), bool) if drums else array["channel"] != DRUM_CHANNEL
                keys = array["key"].astype(np.int64) + np.where(moving, semitones, 0)
                if len(keys) and (keys.min() < 0 or keys.max() > 127):
                    raise ValueError(f"transposing by {semitones} moves a key beyond 0 to 127")
                array["key"] = keys
            return track

        return self._mapped(change)

    def scale_velocities(self, factor):
        """Note velocities times ``factor``, rounded, kept within 1 to 127."""
        factor = float(factor)
        if not factor >= 0:
            raise ValueError(f"factor must be 0 or more, not {factor}")

        def change(track):
            v = np.rint(track.notes["velocity"] * factor)
            track.notes["velocity"] = np.clip(v, 1, 127)
            return track

        return self._mapped(change)

    def scale_tempo(self, factor):
        """Every tempo ``factor`` times faster (microseconds per quarter note
        divided by it, within 1 to 16777215)."""
        factor = float(factor)
        if not factor > 0:
            raise ValueError(f"factor must be above 0, not {factor}")

        def change(track):
            tempo = np.rint(track.tempos["tempo"] / factor)
            track.tempos["tempo"] = np.clip(tempo, 1, 0xFFFFFF)
            return track

        score = self._mapped(change)
        if not any(len(t.tempos) for t in score.tracks) and score.tracks and factor != 1:
            # A file without a tempo event plays at 500000 us a quarter.
            first = score.tracks[0]
            first.tempos = np.array([(0, max(1, min(0xFFFFFF, round(500000 / factor))))], TEMPOS_DTYPE)
        return score

    def clip(self, start, end, cut=True):
        """The events from tick ``start`` up to (not including) ``end``.
        Notes that sound across an edge are cut at it (``cut``) or dropped.
        The setting in force at ``start`` (tempo, time and key signature, each
        channel's program, controllers, pitch bend and pressure) moves to
        ``start``."""
        start = _ticks_arg("start", start)
        end = _ticks_arg("end", end)
        if end < start:
            raise ValueError(f"end ({end}) is before start ({start})")

        def change(track):
            notes = track.notes
            if cut:
                keep = (notes["start"] < end) & ((notes["end"] > start) | (notes["start"] >= start))
                notes = notes[keep]
                notes["start"] = np.maximum(notes["start"], start)
                notes["end"] = np.minimum(notes["end"], end)
            else:
                notes = notes[(notes["start"] >= start) & (notes["end"] <= end) & (notes["start"] < end)]
            track.notes = notes
            for kind in KINDS[1:]:
                array = getattr(track, kind)
                inside = array[(array["tick"] >= start) & (array["tick"] < end)]
                carried = _carried(kind, array, start)
                setattr(track, kind, np.concatenate([carried, inside]) if len(carried) else inside)
            if track.end is not None:
                track.end = min(max(track.end, start), end)
            return track

        return self._mapped(change)

    def trim(self, start, end, cut=True):
        """As :meth:`clip`, then moved so that ``start`` becomes tick 0."""
        clipped = self.clip(start, end, cut)
        start = int(start)

        def change(track):
            for kind in KINDS:
                array = getattr(track, kind)
                for field in _tick_fields(kind):
                    array[field] = array[field] - start
            if track.end is not None:
                track.end -= start
            return track

        return clipped._mapped(change)

    def quantize(self, grid, ends=True):
        """Note starts (and, with ``ends``, their ends) moved to the nearest
        multiple of ``grid`` ticks (halves up); a note that would last no tick
        lasts one grid step."""
        grid = _ticks_arg("grid", grid, low=1)

        def snap(values):
            return (np.asarray(values, np.int64) + grid // 2) // grid * grid

        def change(track):
            notes = track.notes
            length = notes["end"].astype(np.int64) - notes["start"]
            starts = snap(notes["start"])
            stops = snap(notes["end"]) if ends else starts + length
            stops = np.where((stops <= starts) & (length > 0), starts + grid, stops)
            stops = np.maximum(stops, starts)
            if len(stops) and stops.max() > MAX_TICK:
                raise ValueError(f"quantizing moves a note past tick {MAX_TICK}")
            notes["start"] = starts
            notes["end"] = stops
            if track.end is not None and len(stops):
                track.end = max(track.end, int(stops.max()))
            return track

        return self._mapped(change)

    def select_tracks(self, indices):
        """A score of the tracks at ``indices`` (from 0), in that order."""
        indices = [int(i) for i in indices]
        for i in indices:
            if not -len(self.tracks) <= i < len(self.tracks):
                raise ValueError(f"no track {i} in a score of {len(self.tracks)} tracks")
        tracks = [self.tracks[i].copy() for i in indices]
        return Score._make(self, tracks, 0 if len(tracks) == 1 and self.format == 0 else None)

    def select_channels(self, channels):
        """The channel messages of ``channels`` (0 to 15) and every other
        event."""
        wanted = np.array(sorted({_channel(c) for c in channels}), np.uint8)

        def change(track):
            for kind in _CHANNEL_KINDS:
                array = getattr(track, kind)
                setattr(track, kind, array[np.isin(array["channel"], wanted)])
            return track

        return self._mapped(change)

    def merge_tracks(self, indices=None):
        """The tracks at ``indices`` (all by default) as one track in place of
        the first of them; events of one tick keep the order of their
        tracks.  Format 0 when one track remains."""
        if indices is None:
            indices = range(len(self.tracks))
        indices = sorted({int(i) % max(len(self.tracks), 1) for i in indices})
        if not indices:
            return self.copy()
        merged = _merge([self.tracks[i] for i in indices])
        tracks = []
        for i, track in enumerate(self.tracks):
            if i == indices[0]:
                tracks.append(merged)
            elif i not in indices:
                tracks.append(track.copy())
        return Score._make(self, tracks, 0 if len(tracks) == 1 else (1 if self.format == 0 else None))

    def split_channels(self):
        """One track per channel of each track, after a track of its other
        events (when it has any); format 1."""
        tracks = []
        for track in self.tracks:
            rest = track.copy()
            used = set()
            for kind in _CHANNEL_KINDS:
                array = getattr(rest, kind)
                used.update(array["channel"].tolist())
                setattr(rest, kind, array[:0])
            if any(len(getattr(rest, kind)) for kind in KINDS) or not used:
                tracks.append(rest)
            for channel in sorted(used):
                part = Track(end=track.end)
                for kind in _CHANNEL_KINDS:
                    array = getattr(track, kind)
                    setattr(part, kind, array[array["channel"] == channel].copy())
                tracks.append(part)
        return Score._make(self, tracks, 1)

    # --------------------------------------------------------------- beats

    def _signatures(self):
        rows = []
        for number, track in enumerate(self.tracks):
            for tick, numerator, denominator in zip(track.time_signatures["tick"].tolist(),
                                                    track.time_signatures["numerator"].tolist(),
                                                    track.time_signatures["denominator"].tolist()):
                rows.append((tick, number, max(numerator, 1), denominator))
        rows.sort()
        signatures = {}
        for tick, _, numerator, denominator in rows:
            signatures[tick] = (numerator, denominator)
        if 0 not in signatures:
            signatures[0] = (4, 4)
        return sorted((t, n, d) for t, (n, d) in signatures.items())

    def _beat_grid(self):
        if self.division < 0:
            raise ValueError("a time-code division counts no beats")
        end = self.end()
        signatures = self._signatures()
        beats, downbeats = [], []
        for i, (tick, numerator, denominator) in enumerate(signatures):
            stop = signatures[i + 1][0] if i + 1 < len(signatures) else end + 1
            length = self.division * 4 / denominator
            count = 0
            while True:
                at = tick + int(round(count * length))
                if at >= stop:
                    break
                beats.append(at)
                if count % numerator == 0:
                    downbeats.append(at)
                count += 1
        return np.array(beats, np.int64), np.array(downbeats, np.int64)

    def beats(self):
        """Ticks of every beat (a note value of the time signature's
        denominator) from 0 to the score's end; 4/4 until the first time
        signature."""
        return self._beat_grid()[0]

    def downbeats(self):
        """Ticks of the first beat of every bar."""
        return self._beat_grid()[1]

    # ---------------------------------------------------------- piano roll

    def pianoroll(self, step=None, unit="tick", mode="frame", tracks=None, by_track=False,
                  velocity=True, drums=True):
        """The notes as a (frames, 128) array: frame ``i`` covers ``[i * step,
        (i + 1) * step)`` ticks (``unit="tick"``, ``step`` default a 16th
        note) or seconds (``unit="second"``).  ``mode``: "frame" (a note
        fills every frame it sounds in, at least one), "onset" (its first
        frame) or "offset" (the frame of its end).  Values are velocities (the
        largest where notes meet) or, without ``velocity``, 1.
        ``by_track`` gives (tracks, frames, 128)."""
        if mode not in ("frame", "onset", "offset"):
            raise ValueError(f"mode must be 'frame', 'onset' or 'offset', not {mode!r}")
        if unit not in ("tick", "second"):
            raise ValueError(f"unit must be 'tick' or 'second', not {unit!r}")
        if step is None:
            if unit == "second":
                raise ValueError("a step in seconds must be given")
            step = max(1, self.division // 4) if self.division > 0 else 1
        if not step > 0:
            raise ValueError(f"step must be above 0, not {step}")
        chosen = range(len(self.tracks)) if tracks is None else [int(i) for i in tracks]
        for i in chosen:
            if not 0 <= i < len(self.tracks):
                raise ValueError(f"no track {i} in a score of {len(self.tracks)} tracks")

        def frames(ticks, round_up=False):
            # Frame i covers [i * step, (i + 1) * step): a start lies in the
            # frame it falls in, a sounding note's end closes the frame it
            # reaches into.
            if unit == "tick" and float(step).is_integer():
                ticks = np.asarray(ticks, np.int64)
                return -(-ticks // int(step)) if round_up else ticks // int(step)
            times = self.seconds(ticks) if unit == "second" else np.asarray(ticks, np.int64)
            return (np.ceil if round_up else np.floor)(times / step).astype(np.int64)

        parts = []
        for i in chosen:
            notes = self.tracks[i].notes
            if not drums:
                notes = notes[notes["channel"] != DRUM_CHANNEL]
            last = frames(notes["end"], round_up=mode == "frame")
            parts.append((frames(notes["start"]), last, notes["key"].astype(np.int64),
                          notes["velocity"] if velocity else np.ones(len(notes), np.uint8), notes))
        count = 0
        for first, last, _, _, notes in parts:
            if len(first):
                ends = np.maximum(last, first + 1) if mode == "frame" else (last + 1 if mode == "offset" else first + 1)
                count = max(count, int(ends.max()))
        roll = np.zeros((len(parts) if by_track else 1, count, 128), np.uint8)
        for layer, (first, last, keys, values, _) in enumerate(parts):
            target = roll[layer if by_track else 0]
            if mode == "onset":
                np.maximum.at(target, (first, keys), values)
            elif mode == "offset":
                np.maximum.at(target, (last, keys), values)
            else:
                lengths = np.maximum(last - first, 1)
                rows = np.repeat(first, lengths) + (np.arange(lengths.sum()) -
                                                    np.repeat(np.cumsum(lengths) - lengths, lengths))
                np.maximum.at(target, (rows, np.repeat(keys, lengths)), np.repeat(values, lengths))
        return roll if by_track else roll[0]

    # ------------------------------------------------------------- audio

    def render(self, soundfont=None, rate=44100, gain=0.2, tail=3.0):
        """The score played through FluidSynth: a float32 array of shape
        (frames, 2), ``rate`` frames a second, with ``soundfont`` (by default
        the system's General MIDI font).  RuntimeError when the module was
        built without FluidSynth."""
        from ._render import render_source

        return render_source((self.dumps(), "<score>", False), soundfont, rate, gain, tail)


def _least_tick(track):
    least = MAX_TICK
    for kind in KINDS:
        array = getattr(track, kind)
        for field in _tick_fields(kind):
            if len(array):
                least = min(least, int(np.min(array[field])))
    return least


def _channel(value):
    value = int(value)
    if not 0 <= value <= 15:
        raise ValueError(f"channel must be 0 to 15, not {value}")
    return value


# The setting a kind carries: the columns that tell one setting from another
# (the last before a clip's start of each is moved to the start).
_SETTINGS = {
    "tempos": (),
    "time_signatures": (),
    "key_signatures": (),
    "programs": ("channel",),
    "controls": ("channel", "number"),
    "pitch_bends": ("channel",),
    "channel_pressures": ("channel",),
}


def _carried(kind, array, start):
    if kind not in _SETTINGS or not len(array):
        return array[:0]
    before = array[array["tick"] < start]
    if not len(before):
        return before
    at_start = array[array["tick"] == start]
    fields = _SETTINGS[kind]
    # The last of each setting before the start, unless the start sets it.
    order = np.argsort(before["tick"], kind="stable")
    latest = {}
    for i in order.tolist():
        latest[tuple(before[f][i] for f in fields)] = i
    taken = {tuple(row[f] for f in fields) for row in at_start} if len(at_start) else set()
    rows = sorted(i for k, i in latest.items() if k not in taken)
    carried = before[rows].copy()
    carried["tick"] = start
    return carried


def _merge(tracks):
    merged = Track()
    for kind in KINDS:
        array = np.concatenate([getattr(t, kind) for t in tracks])
        field = "start" if kind == "notes" else "tick"
        setattr(merged, kind, array[np.argsort(array[field], kind="stable")])
    ends = [t.end for t in tracks if t.end is not None]
    merged.end = max(ends) if ends else None
    return merged


def load(source):
    """Reads a whole MIDI file into a :class:`Score`: a path, the file's
    bytes or a binary file object."""
    from . import _source

    return Score._from_compiled(_varnix.load_score(*_source(source)))
