"""The score: every corpus file written back whole, a table of edits on a
small fixture, time units, beats, piano rolls, pickling and bad input."""

import collections
import io
import os
import pickle
import subprocess
import warnings

import numpy as np
import pytest

import varnix
from conftest import corpus_params, header, skip_unless, track

SMFDUMP = os.environ.get("VARNIX_SMFDUMP", "")

# Two tracks at 96 ticks a quarter: a conductor track, then c4 and e4 on
# channel 0, a bass drum on channel 9, a g4 off the grid, a volume, a pitch
# bend and an expression change.
FIXTURE = header(1, 2, 96) + track("""
    00 FF 03 09 'conductor'
    00 FF 51 03 07A120      # 500000 us a quarter
    00 FF 58 04 04 02 18 08 # 4/4
    00 FF 2F 00
""") + track("""
    00 FF 03 05 'piano'
    00 C0 00                # program 0
    00 B0 07 64             # volume 100
    00 90 3C 64             # c4 on
    00 99 24 50             # bass drum on, channel 9
    30 89 24 00             # off at 48
    00 E0 00 50             # pitch bend at 48: 0x50 * 128 - 8192 = 2048
    02 90 43 46             # g4 on at 50
    2E 80 3C 00             # c4 off at 96
    00 90 40 64             # e4 on at 96
    22 80 43 00             # g4 off at 130
    3E 80 40 00             # e4 off at 192
    00 B0 0B 40             # expression at 192
    00 FF 2F 00
""")


def quiet(call, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", varnix.MidiWarning)
        return call(*args, **kwargs)


def events_of(score):
    """Every event of a score as (track, kind, ticks..., values...) rows,
    sorted within each track."""
    rows = []
    for number, t in enumerate(score.tracks):
        for kind in ("notes", "programs", "controls", "pitch_bends", "tempos", "time_signatures"):
            array = getattr(t, kind)
            for row in array.tolist():
                if kind == "notes":
                    row = row[:5]  # start, end, channel, key, velocity
                rows.append((number, kind) + tuple(row))
    return sorted(rows)


def fixture_events():
    return events_of(varnix.load(FIXTURE))


def moved(rows, change):
    return sorted(change(r) for r in rows)


def ticks(row, f):
    """The row with its tick fields passed through f."""
    number, kind = row[:2]
    count = 2 if kind == "notes" else 1
    return (number, kind) + tuple(f(v) for v in row[2:2 + count]) + row[2 + count:]


def note(start, end, key, channel=0, velocity=100, number=1):
    return (number, "notes", start, end, channel, key, velocity)


SETTINGS_AT_0 = [
    (0, "tempos", 0, 500000), (0, "time_signatures", 0, 4, 4, 24, 8),
    (1, "programs", 0, 0, 0), (1, "controls", 0, 0, 7, 100),
]
NOTES = [note(0, 96, 60), note(0, 48, 36, channel=9, velocity=80), note(50, 130, 67, velocity=70),
         note(96, 192, 64)]
OTHERS = [(1, "pitch_bends", 48, 0, 2048), (1, "controls", 192, 0, 11, 64)]


def test_the_fixture_loads_as_written():
    assert fixture_events() == sorted(SETTINGS_AT_0 + NOTES + OTHERS)
    score = varnix.load(FIXTURE)
    assert [t.name for t in score.tracks] == ["conductor", "piano"]
    assert [t.end for t in score.tracks] == [0, 192]


def transposed(rows, semitones, drums):
    def change(r):
        if r[1] == "notes" and (drums or r[4] != 9):
            return r[:5] + (r[5] + semitones,) + r[6:]
        return r
    return moved(rows, change)


def delete_first(score):
    del score.tracks[0]
    return score


def add_tempo(score):
    score.tracks[0].tempos = np.append(score.tracks[0].tempos,
                                       np.array([(96, 250000)], varnix.TEMPOS_DTYPE))
    return score


ALL = SETTINGS_AT_0 + NOTES + OTHERS

# (name, edit of the fixture's score, the events expected after saving it and
# loading the file back)
EDITS = [
    ("transpose_up_2", lambda s: s.transpose(2), transposed(ALL, 2, drums=False)),
    ("transpose_drums_too", lambda s: s.transpose(-3, drums=True), transposed(ALL, -3, drums=True)),
    ("shift_10", lambda s: s.shift(10), moved(ALL, lambda r: ticks(r, lambda v: v + 10))),
    # The window [48, 144): c4 cut at its start, g4 kept whole, e4 cut at the
    # end; the drum ends at 48, outside.  What was set before 48 (tempo,
    # signature, program, volume) is set at 0 of the trimmed score.
    ("trim_at_a_notes_middle", lambda s: s.trim(48, 144), sorted(
        [(0, "tempos", 0, 500000), (0, "time_signatures", 0, 4, 4, 24, 8), (1, "programs", 0, 0, 0),
         (1, "controls", 0, 0, 7, 100), (1, "pitch_bends", 0, 0, 2048),
         note(0, 48, 60), note(2, 82, 67, velocity=70), note(48, 96, 64)])),
    ("trim_dropping_cut_notes", lambda s: s.trim(48, 144, cut=False), sorted(
        [(0, "tempos", 0, 500000), (0, "time_signatures", 0, 4, 4, 24, 8), (1, "programs", 0, 0, 0),
         (1, "controls", 0, 0, 7, 100), (1, "pitch_bends", 0, 0, 2048), note(2, 82, 67, velocity=70)])),
    # g4 50..130 on a grid of 96 starts at 96 and would end there: one step.
    ("quantize_96", lambda s: s.quantize(96), sorted(
        SETTINGS_AT_0 + OTHERS + [note(0, 96, 60), note(0, 96, 36, channel=9, velocity=80),
                                  note(96, 192, 67, velocity=70), note(96, 192, 64)])),
    ("quantize_starts_only", lambda s: s.quantize(32, ends=False), sorted(
        SETTINGS_AT_0 + OTHERS + [note(0, 96, 60), note(0, 48, 36, channel=9, velocity=80),
                                  note(64, 144, 67, velocity=70), note(96, 192, 64)])),
    # To 40 ticks a quarter: 48 -> 20, 50 -> 20.83 -> 21, 130 -> 54.17 -> 54,
    # 96 -> 40, 192 -> 80.
    ("resample_to_a_smaller_division", lambda s: s.resample(40), moved(
        ALL, lambda r: ticks(r, lambda v: {0: 0, 48: 20, 50: 21, 96: 40, 130: 54, 192: 80}[v]))),
    ("merge", lambda s: s.merge_tracks(), moved(ALL, lambda r: (0,) + r[1:])),
    # Track 2 splits into channel 0 (after a track of its name) and 9.
    ("split_by_channel", lambda s: s.split_channels(), moved(
        ALL, lambda r: r if r[0] == 0 else ((3,) if r[1] == "notes" and r[4] == 9 else (2,)) + r[1:])),
    ("delete_a_track", delete_first, moved([r for r in ALL if r[0] == 1], lambda r: (0,) + r[1:])),
    ("add_a_tempo_change", add_tempo, sorted(ALL + [(0, "tempos", 96, 250000)])),
    ("select_channel_9", lambda s: s.select_channels([9]), sorted(
        r for r in ALL if r[1] in ("tempos", "time_signatures") or r[4] == 9)),
    ("scale_velocities", lambda s: s.scale_velocities(1.5), moved(
        ALL, lambda r: r[:6] + (min(127, round(r[6] * 1.5)),) if r[1] == "notes" else r)),
    ("scale_tempo_twice_as_fast", lambda s: s.scale_tempo(2), moved(
        ALL, lambda r: r[:3] + (250000,) if r[1] == "tempos" else r)),
]


@pytest.mark.parametrize("edit,expected", [pytest.param(e, x, id=n) for n, e, x in EDITS])
def test_edits_saved_give_the_expected_events(edit, expected):
    score = varnix.load(FIXTURE)
    before = score.copy()
    edited = edit(score)
    if edited is not score:
        assert score == before, "a transformation changed the score it was called on"
    saved = varnix.load(edited.dumps())
    assert events_of(saved) == expected
    assert saved == varnix.load(saved.dumps())


def test_damaged_copies_load_or_raise_and_what_loads_saves_as_loaded():
    # Every byte of the fixture replaced by bytes that break it in different
    # ways (a data byte, a status byte, a meta or length of 0xFF), and every
    # truncation: a MidiError, or a score that saves and loads back equal.
    damaged = [FIXTURE[:length] for length in range(len(FIXTURE))]
    for i in range(len(FIXTURE)):
        for value in (0x00, 0x7F, 0x80, 0xFF):
            damaged.append(FIXTURE[:i] + bytes([value]) + FIXTURE[i + 1:])
    loaded = 0
    for data in damaged:
        try:
            score = quiet(varnix.load, data)
        except varnix.MidiError:
            continue
        try:
            saved = score.dumps()
        except ValueError as error:
            # Data bytes of 128 or more read as values: refused, as any.
            assert "must be" in str(error)
            continue
        loaded += 1
        # A track that lacked its end-of-track event gets one after its last
        # event: the one difference saving makes.
        for t in score.tracks:
            if t.end is None:
                t.end = max(t.last_tick(), 0)
        assert quiet(varnix.load, saved) == score, data.hex()
    assert loaded > len(FIXTURE)


def one_track_bytes(score):
    """The events of a one-track score's file: its track chunk's data."""
    data = score.dumps()
    assert data[14:18] == b"MTrk"
    return data[22:]


# (column, rows, the track's bytes as written): system messages and pauses
# as the file format needs them.
WRITTEN = [
    ("sysex", [(0, 0xF0, b"\x7e\x7f\x09\x01\xf7")], "00 F0 05 7E 7F 09 01 F7  00 FF 2F 00"),
    # A body without its closing F7 gets one; so does an empty body.
    ("sysex", [(0, 0xF0, b"\x43\x10")], "00 F0 03 43 10 F7  00 FF 2F 00"),
    ("sysex", [(0, 0xF0, b"")], "00 F0 01 F7  00 FF 2F 00"),
    ("sysex", [(0, 0xF0, b"\xf0")], "00 F0 01 F7  00 FF 2F 00"),
    # The body ends at its first F7.
    ("sysex", [(0, 0xF0, b"\x01\xf7\x02")], "00 F0 02 01 F7  00 FF 2F 00"),
    ("sysex", [(5, 0xF7, b"\x01\x02")], "05 F7 02 01 02  00 FF 2F 00"),
    ("sysex", [(0, 0xF2, b"\x01\x02"), (0, 0xF6, b""), (1, 0xF8, b"")], "00 F2 01 02  00 F6  01 F8  00 FF 2F 00"),
    ("metas", [(0, 0x7F, b"\x00\x01")], "00 FF 7F 02 00 01  00 FF 2F 00"),
    ("tempos", [(0x80, 500000)], "81 00 FF 51 03 07 A1 20  00 FF 2F 00"),
    # The longest delta time a file can hold, and a longer one clipped to it.
    ("controls", [(0x0FFFFFFF, 0, 7, 1)], "FF FF FF 7F B0 07 01  00 FF 2F 00"),
    ("controls", [(0x10000005, 0, 7, 1)], "FF FF FF 7F B0 07 01  00 FF 2F 00"),
]


@pytest.mark.parametrize("kind,rows,expected", WRITTEN)
def test_events_are_written_as_the_format_needs(kind, rows, expected):
    score = varnix.Score(division=96, format=0)
    t = varnix.Track()
    setattr(t, kind, np.array(rows, varnix._score.DTYPES[kind]))
    score.tracks.append(t)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        written = one_track_bytes(score)
    assert written == bytes.fromhex(expected)
    pauses = [str(w.message) for w in caught]
    if rows[-1][0] >= 0x1000000:
        assert any("generating unrealistic large pause" in m for m in pauses)
    if rows[-1][0] > 0x0FFFFFFF:
        assert any("delta time too large, clipped to 0x0FFFFFFF" in m for m in pauses)


def test_columns_out_of_time_order_are_written_in_time_order():
    # Rows in any order (an edit may leave them so) are written by tick; a
    # note-off before the note-ons of its tick, a note of no length last.
    score = varnix.load(FIXTURE)
    expected = fixture_events()
    for t in score.tracks:
        for kind in varnix.Track.__slots__[:-1]:
            setattr(t, kind, getattr(t, kind)[::-1].copy())
    assert events_of(varnix.load(score.dumps())) == expected
    score = varnix.Score(division=96, format=0)
    score.tracks.append(varnix.Track(notes=np.array(
        [(10, 10, 0, 62, 90, 0, 0, 0), (0, 10, 0, 60, 100, 0, 0, 0), (10, 20, 0, 60, 80, 0, 0, 0)],
        varnix.NOTES_DTYPE)))
    # Running status leaves out a repeated note status.
    assert one_track_bytes(score) == bytes.fromhex(
        "00 90 3C 64  0A 80 3C 00  00 90 3E 5A  00 3C 50  00 80 3E 00  0A 3C 00  00 FF 2F 00")


def test_a_large_score_is_written_as_its_tracks_one_by_one():
    # A score this large has its tracks written side by side on threads:
    # the file is the header and each track's chunk as a one-track score
    # writes it, and the warnings come in the order of the tracks.
    def big(key, pause):
        notes = np.zeros(150_000, varnix.NOTES_DTYPE)
        notes["start"] = np.arange(len(notes)) * 10
        notes["end"] = notes["start"] + 1 + np.arange(len(notes)) % 9
        notes["key"], notes["velocity"], notes["channel"] = key, 90, key % 16
        controls = np.array([(pause, 0, 7, 100)], varnix.CONTROLS_DTYPE)
        return varnix.Track(notes=notes, controls=controls)

    tracks = [big(60, 0x12000000), big(62, 5), big(64, 0x2000000)]
    whole = varnix.Score(division=480, tracks=tracks)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        data = whole.dumps()
    chunks = []
    for t in tracks:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            chunks.append(varnix.Score(division=480, tracks=[t]).dumps()[14:])
    assert data == varnix.Score(division=480).dumps()[:10] + b"\x00\x03\x01\xe0" + b"".join(chunks)
    assert [str(w.message) for w in caught] == ["<score>: generating unrealistic large pause",
                                                "<score>: delta time too large, clipped to 0x0FFFFFFF"]
    loaded = quiet(varnix.load, data)
    assert all((a.notes == b.notes).all() for a, b in zip(loaded.tracks, tracks))


def test_split_and_merge_set_the_format():
    score = varnix.load(FIXTURE)
    assert score.merge_tracks().format == 0
    assert len(score.split_channels().tracks) == 4
    assert varnix.load(score.merge_tracks().dumps()).format == 0


def test_an_edit_in_place_is_saved_exactly(tmp_path):
    score = varnix.load(FIXTURE)
    piano = score.tracks[1]
    piano.notes["velocity"][piano.notes["key"] == 64] = 33
    piano.controls["value"][0] = 90
    piano.texts["text"][0] = "grand"
    path = tmp_path / "edited.mid"
    score.save(path)
    again = varnix.load(path)
    assert again == score
    assert again.tracks[1].name == "grand"
    # Ordered by start, then as they ended: the drum before c4.
    assert varnix.read(path).notes()[["key", "velocity"]].tolist() == [(36, 80), (60, 100), (67, 70), (64, 33)]


def test_the_clock_of_the_score_is_the_readers():
    score = add_tempo(varnix.load(FIXTURE))
    data = score.dumps()
    notes = varnix.read(data).notes()
    for field in ("start", "end"):
        assert score.milliseconds(notes[field]).tolist() == notes[field + "_ms"].tolist()
    # 96 ticks at 500000, then 96 at 250000: 0.5 s + 0.25 s.
    assert score.seconds([0, 96, 192]).tolist() == [0.0, 0.5, 0.75]
    assert score.quarters([48, 192]).tolist() == [0.5, 2.0]
    seconds = score.to_unit(score.tracks[1].notes, "second")
    assert seconds["end"].tolist() == pytest.approx([0.5, 0.25, 0.5 + 34 * 0.25 / 96, 0.75])
    assert seconds["key"].tolist() == [60, 36, 67, 64]


def test_beats_and_downbeats_follow_the_time_signatures():
    score = varnix.load(FIXTURE).resample(4)  # a quarter is 4 ticks; the end at 8
    first = score.tracks[0]
    # 3/8 from tick 4: beats of an eighth (2 ticks), bars of 3.
    first.time_signatures = np.array([(0, 4, 4, 24, 8), (4, 3, 8, 12, 8)], varnix.TIME_SIGNATURES_DTYPE)
    score.tracks[1].end = 16
    assert score.beats().tolist() == [0, 4, 6, 8, 10, 12, 14, 16]
    assert score.downbeats().tolist() == [0, 4, 10, 16]


PIANOROLL = [
    # (mode, step, key, frames where the key sounds with its value)
    ("frame", 48, 60, {0: 100, 1: 100}),
    ("frame", 48, 67, {1: 70, 2: 70}),  # 50..130: into the frame from 96
    ("frame", 7, 36, {0: 80, 1: 80, 2: 80, 3: 80, 4: 80, 5: 80, 6: 80}),  # 0..48: up to 49
    ("onset", 48, 64, {2: 100}),
    ("offset", 48, 64, {4: 100}),
    ("frame", 96, 36, {0: 80}),
]


@pytest.mark.parametrize("mode,step,key,frames", PIANOROLL)
def test_pianoroll_modes(mode, step, key, frames):
    score = varnix.load(FIXTURE)
    roll = score.pianoroll(step=step, mode=mode)
    assert roll.shape[1] == 128
    assert {i: int(v) for i, v in enumerate(roll[:, key]) if v} == frames
    by_track = score.pianoroll(step=step, mode=mode, by_track=True)
    assert by_track.shape[0] == 2 and not by_track[0].any()
    assert (by_track[1] == roll).all()


def test_pianoroll_in_seconds_and_without_velocities():
    score = varnix.load(FIXTURE)
    roll = score.pianoroll(step=0.25, unit="second", velocity=False, drums=False)
    # c4 0..0.5 s, e4 0.5..1 s; no drum.
    assert roll[:, 60].tolist()[:4] == [1, 1, 0, 0]
    assert roll[:, 64].tolist()[:4] == [0, 0, 1, 1]
    assert not roll[:, 36].any()


def test_render_plays_the_score_or_says_why_not():
    score = varnix.load(FIXTURE)
    if not varnix._render.available():
        with pytest.raises(RuntimeError, match="built without FluidSynth"):
            score.render()
        return
    audio = score.render(rate=8000, tail=0)
    # The notes last 192 ticks at 500000 us a quarter of 96 ticks: one second.
    assert audio.dtype == np.float32 and audio.shape[1] == 2
    assert 8000 <= len(audio) <= 8000 * 1.2 and np.abs(audio).max() > 0


def test_pickle_and_equality():
    score = varnix.load(FIXTURE)
    assert pickle.loads(pickle.dumps(score)) == score
    assert score.transpose(1) != score
    song = varnix.read(FIXTURE)
    again = pickle.loads(pickle.dumps(song))
    assert again == song and again.notes().tolist() == song.notes().tolist()
    assert song != varnix.read(score.transpose(1).dumps())
    event = next(iter(varnix.iter_events(FIXTURE)))
    assert pickle.loads(pickle.dumps(event)) == event


def test_sources_file_objects_and_the_score_of_a_midifile(tmp_path):
    path = tmp_path / "fixture.mid"
    path.write_bytes(FIXTURE)
    expected = varnix.load(FIXTURE)
    with open(path, "rb") as f:
        assert varnix.load(f) == expected
    assert varnix.load(io.BytesIO(FIXTURE)) == expected
    assert varnix.load(str(path)) == varnix.read(path).score() == expected
    with open(path, "rb") as f:
        assert varnix.read(f).filename == str(path)
    buffer = io.BytesIO()
    expected.save(buffer)
    assert buffer.getvalue() == expected.dumps()


def test_a_damaged_file_in_a_batch_is_a_result(tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / "a.mid").write_bytes(FIXTURE)
    (tmp_path / "sub" / "b.MID").write_bytes(FIXTURE[:-6])  # cut short
    (tmp_path / "notes.txt").write_bytes(b"not MIDI, not read")
    for many in (varnix.read_many, varnix.load_many):
        for workers in (1, 3):
            results = list(many(tmp_path, workers=workers, progress=False))
            assert [os.path.relpath(p, tmp_path) for p, _ in results] == ["a.mid", os.path.join("sub", "b.MID")]
            assert isinstance(results[0][1], (varnix.MidiFile, varnix.Score))
            assert isinstance(results[1][1], varnix.MidiError)
            assert "unexpected end of file" in str(results[1][1])
    listed = list(varnix.read_many([tmp_path / "a.mid", tmp_path / "absent.mid"], workers=2, progress=False))
    assert isinstance(listed[1][1], FileNotFoundError)


def test_a_batch_shows_progress_on_request(capsys):
    try:
        import tqdm  # noqa: F401
    except ImportError:
        tqdm = None
    skip_unless(tqdm, "tqdm is not installed (Debian: python3-tqdm)")
    results = list(varnix.read_many([FIXTURE, FIXTURE[:20]], workers=2, progress=True))
    assert [type(r) for _, r in results] == [varnix.MidiFile, varnix.MidiError]
    assert "2/2" in capsys.readouterr().err
    list(varnix.read_many([FIXTURE], progress=False))
    list(varnix.read_many([FIXTURE]))  # standard error is no terminal here
    assert capsys.readouterr().err == ""


def write_nothing(call):
    """Runs call, which must raise ValueError, and returns its message."""
    with pytest.raises(ValueError) as raised:
        call()
    return str(raised.value)


def with_notes(**fields):
    score = varnix.load(FIXTURE)
    notes = score.tracks[1].notes
    new = np.zeros(len(notes), [(k, v if k not in fields else np.asarray(fields[k]).dtype)
                                for k, (v, _) in notes.dtype.fields.items()])
    for name in notes.dtype.names:
        new[name] = fields.get(name, notes[name])
    score.tracks[1].notes = new
    return score


BAD = [
    ("float_ticks", lambda: with_notes(start=np.array([0.5, 0, 50, 96])).dumps(), "integers are needed"),
    ("negative_ticks", lambda: with_notes(start=np.array([-1, 0, 50, 96])).dumps(), "negative ticks"),
    ("key_above_127", lambda: with_notes(key=np.array([128, 36, 67, 64])).dumps(), "notes.key must be 0 to 127"),
    ("velocity_0", lambda: with_notes(velocity=np.array([0, 80, 70, 100])).dumps(), "notes.velocity must be 1"),
    ("end_before_start", lambda: with_notes(end=np.array([0, 48, 40, 192])).dumps(), "ends before it starts"),
    ("not_structured", lambda: setattr_and_dump("controls", np.arange(3)), "a structured array"),
    ("missing_field", lambda: setattr_and_dump(
        "programs", np.zeros(1, [("tick", "i4"), ("program", "u1")])), "missing fields channel"),
    ("division_0", lambda: varnix.load(FIXTURE).resample(0), "division must be"),
    ("score_division_0", lambda: varnix.Score(division=0), "division must be"),
    ("shift_before_0", lambda: varnix.load(FIXTURE).shift(-1), "before tick 0"),
    ("transpose_past_127", lambda: varnix.load(FIXTURE).transpose(61), "beyond 0 to 127"),
    ("quantize_grid_0", lambda: varnix.load(FIXTURE).quantize(0), "grid must be at least 1"),
    ("trim_negative", lambda: varnix.load(FIXTURE).trim(-5, 10), "start must be at least 0"),
    ("trim_reversed", lambda: varnix.load(FIXTURE).trim(20, 10), "before start"),
    ("channel_16", lambda: varnix.load(FIXTURE).select_channels([16]), "channel must be 0 to 15"),
    ("pianoroll_mode", lambda: varnix.load(FIXTURE).pianoroll(mode="velocity"), "mode must be"),
    ("unit", lambda: varnix.load(FIXTURE).to_unit(varnix.load(FIXTURE).tracks[1].notes, "bar"), "unit must be"),
    ("text_beyond_latin1", lambda: text_and_dump("\u266b"), "beyond Latin-1"),
    ("text_type_0", lambda: field_and_dump("texts", "type", 0), "texts.type must be 1 to 15"),
    ("meta_end_of_track", lambda: setattr_and_dump(
        "metas", np.array([(0, 0x2F, b"")], varnix.METAS_DTYPE)), "no end of track"),
    ("sysex_not_bytes", lambda: setattr_and_dump(
        "sysex", np.array([(0, 0xF0, "text")], varnix.SYSEX_DTYPE)), "sysex.data must be bytes"),
    ("batch_size_0", lambda: varnix.iter_events(FIXTURE, batch=0), "batch must be"),
    ("workers_0", lambda: list(varnix.read_many([], workers=0)), "workers must be"),
]


def setattr_and_dump(kind, value):
    score = varnix.load(FIXTURE)
    setattr(score.tracks[1], kind, value)
    return score.dumps()


def field_and_dump(kind, field, value):
    score = varnix.load(FIXTURE)
    getattr(score.tracks[1], kind)[field][0] = value
    return score.dumps()


def text_and_dump(text):
    score = varnix.load(FIXTURE)
    score.tracks[1].texts["text"][0] = text
    return score.dumps()


@pytest.mark.parametrize("call,message", [pytest.param(c, m, id=n) for n, c, m in BAD])
def test_bad_input_raises_a_clear_valueerror(call, message):
    assert message in write_nothing(call)


def test_a_refused_save_writes_nothing(tmp_path):
    path = tmp_path / "kept.mid"
    path.write_bytes(b"old")
    score = with_notes(key=np.array([200, 36, 67, 64]))
    with pytest.raises(ValueError):
        score.save(path)
    assert path.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["kept.mid"]


# ------------------------------------------------------ the corpus round trip

def smfdump(path):
    done = subprocess.run([SMFDUMP, str(path)], capture_output=True)
    return done.stdout.decode("latin-1").splitlines()


def by_tick(lines):
    """The dump's records grouped by (track, tick), each group sorted: the
    writer gives the events of one tick in a fixed order of kinds."""
    groups = collections.defaultdict(list)
    for line in lines:
        number, tick, _ = line.split(", ", 2)
        groups[(int(number), int(tick))].append(line)
    return {key: sorted(group) for key, group in groups.items()}


NOTE_FIELDS = ["track", "channel", "key", "velocity", "release", "unended", "start", "end", "start_ms", "end_ms"]


@pytest.mark.parametrize("path", corpus_params())
def test_every_corpus_file_is_written_back_whole(path, tmp_path):
    skip_unless(os.access(SMFDUMP, os.X_OK), "smfdump is not built (set VARNIX_SMFDUMP to tools/smfdump)")
    try:
        song = quiet(varnix.read, path)
    except varnix.MidiError as error:
        with pytest.raises(varnix.MidiError) as raised:
            quiet(varnix.load, path)
        assert raised.value.message == error.message
        return
    score = quiet(varnix.load, path)
    saved = tmp_path / "saved.mid"
    score.save(saved)
    assert by_tick(smfdump(saved)) == by_tick(smfdump(path))
    assert quiet(varnix.load, saved) == score
    again = quiet(varnix.read, saved)
    assert again.notes()[NOTE_FIELDS].tolist() == song.notes()[NOTE_FIELDS].tolist()
    assert again.tempo_map.tolist() == song.tempo_map.tolist()
