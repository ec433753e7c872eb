"""The module's own behaviour: damaged input, warnings, the writer, round
trips, the names and reading from several threads."""

import concurrent.futures
import hashlib
import os
import warnings

import numpy as np
import pytest

import varnix
from conftest import corpus_params, header, hexbytes, track

SCALE = header(0, 1, 96) + track("""
    00 FF 03 05 'scale'     # track name
    00 90 3C 64             # c4 on
    60 3C 00                # off by running status: note-on, velocity 0
    00 90 3E 64
    60 80 3E 40             # note-off with release velocity 64
    00 FF 2F 00
""")


@pytest.fixture
def tmp(tmp_path):
    return tmp_path


def quiet(call, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", varnix.MidiWarning)
        return call(*args, **kwargs)


# ------------------------------------------------------------ damaged files

DAMAGED = [
    ("not_a_midi_file", b"this is plain text, no header at all", "missing midi header MThd"),
    ("empty", b"", "missing midi header MThd"),
    ("header_too_short", hexbytes("4D546864 00000004 0000 0001"), "illegal midi header"),
    ("format_3", header(3, 1, 96) + track("00 FF 2F 00"), "invalid midi version"),
    ("second_track_not_a_track", header(1, 2, 96) + track("00 FF 2F 00") + b"MTrx\0\0\0\0",
     "missing midi track MTrk"),
    ("track_cut_short", header(0, 1, 96) + hexbytes("4D54726B 00000010 00 90 3C 64 60"),
     "unexpected end of file"),
    # 32768 tracks read as a negative 16-bit count: no track would be read.
    ("32768_tracks", hexbytes("4d546864000000060001800000604d54726b0000000800903c4000ff2f00"),
     "the header announces 32768 tracks, more than the 32767 that can be read; no track was read"),
]


@pytest.mark.parametrize("data,message", [pytest.param(d, m, id=n) for n, d, m in DAMAGED])
def test_damaged_file_raises_the_readers_message(tmp, data, message):
    path = tmp / "damaged.mid"
    path.write_bytes(data)
    for source, name in ((data, "<bytes>"), (path, str(path)), (str(path), str(path))):
        with pytest.raises(varnix.MidiError) as raised:
            quiet(varnix.read, source)
        assert raised.value.message.startswith(message)
        assert raised.value.filename == name
        assert str(raised.value).startswith(name + ": ")
        for merged in (False, True):
            with pytest.raises(varnix.MidiError) as streamed:
                quiet(list, varnix.iter_events(source, merged=merged))
            assert message in streamed.value.message


def test_the_headers_warning_comes_before_a_refused_track_count_streamed_too():
    # A time-code division of 1 frame a second, then 65535 tracks: read()
    # warns about the division before it raises, and so does iter_events.
    data = hexbytes("4D546864 00000006 0002 FFFF FF01")
    for read in (varnix.read, lambda d: list(varnix.iter_events(d)),
                 lambda d: list(varnix.iter_events(d, merged=True))):
        with pytest.warns(varnix.MidiWarning, match="time-code division of 1 frames") as caught, \
                pytest.raises(varnix.MidiError, match="65535 tracks"):
            read(data)
        assert len(caught) == 1


def test_events_before_damage_are_streamed_before_the_error():
    data = header(0, 1, 96) + hexbytes("4D54726B 00000010  00 90 3C 64  60 3C 00  00 90")
    for merged in (False, True):
        events = []
        with pytest.raises(varnix.MidiError, match="unexpected end of file"):
            for event in varnix.iter_events(data, merged=merged):
                events.append(event)
        assert events == [(1, 0, 0, 0x90, 60, 100), (1, 96, 500, 0x90, 60, 0)]


def test_every_truncation_of_a_file_reads_or_raises():
    for length in range(len(SCALE)):
        try:
            song = quiet(varnix.read, SCALE[:length])
            quiet(song.notes)
        except varnix.MidiError as error:
            assert error.message
    assert len(varnix.read(SCALE).notes()) == 2


def test_missing_file_raises_oserror(tmp):
    path = tmp / "absent.mid"
    for call in (varnix.read, varnix.iter_events):
        with pytest.raises(FileNotFoundError) as raised:
            call(path)
        assert raised.value.filename == str(path)


WARNED = [
    ("two_tracks_in_format_0", header(0, 2, 96) + track("00 90 3C 64 60 3C 00") + track("00 FF 2F 00"),
     "wrong midi type"),
    ("sysex_without_end", header(0, 1, 96) + track("00 90 3C 64 60 3C 00  00 F0 03 01 02 03"),
     "end of sysex not found"),
    ("bytes_after_end_of_track", header(0, 1, 96) + track("00 90 3C 64 60 3C 00  00 FF 2F 00  00 FE"),
     "2 bytes garbage at end of track 1"),
]


@pytest.mark.parametrize("data,text", [pytest.param(d, t, id=n) for n, d, t in WARNED])
def test_oddities_come_as_warnings_with_the_file_name(tmp, data, text):
    path = tmp / "odd.mid"
    path.write_bytes(data)
    with pytest.warns(varnix.MidiWarning) as caught:
        song = varnix.read(path)
        song.events()
        song.notes()
    # Each pass meets the oddity again; the warning comes once, and points at
    # the line that read the file.
    assert [str(w.message) for w in caught] == [f"{path}: {text}"]
    assert caught[0].filename == __file__
    assert song.notes()[["key", "start", "end"]].tolist() == [(60, 0, 96)]
    for merged in (False, True):
        with pytest.warns(varnix.MidiWarning, match=text) as streamed:
            events = list(varnix.iter_events(path, merged=merged))
        assert streamed[0].filename == __file__
        assert events[:2] == [(1, 0, 0, 0x90, 60, 100), (1, 96, 500, 0x90, 60, 0)]
    with warnings.catch_warnings():
        warnings.simplefilter("error", varnix.MidiWarning)
        with pytest.raises(varnix.MidiWarning):
            varnix.read(path)


# A second note after a delta of 2^24 ticks: a pause the reader judges
# unrealistic, read through by every entry point.
LONG_PAUSE = hexbytes("4d546864000000060000000100604d54726b0000001700903c4060803c00"
                      "88808000903e4060803e0000ff2f00")


def test_a_long_pause_ends_no_track():
    pause = 2**24
    def ms(tick):
        return tick * 500000 // (96 * 1000)
    expected = [(1, t, ms(t), s, k, v) for t, s, k, v in
                [(0, 0x90, 60, 64), (96, 0x80, 60, 0), (96 + pause, 0x90, 62, 64), (192 + pause, 0x80, 62, 0)]]
    with pytest.warns(varnix.MidiWarning, match="Unrealistic large pause found"):
        song = varnix.read(LONG_PAUSE)
        notes = song.notes()
        for merged in (False, True):
            assert song.events(merged=merged).tolist() == expected
            assert list(varnix.iter_events(LONG_PAUSE, merged=merged)) == expected
    assert notes[["key", "start", "end", "unended"]].tolist() == [(60, 0, 96, 0), (62, 96 + pause, 192 + pause, 0)]
    assert notes["end_ms"].tolist() == [ms(96), ms(192 + pause)]
    assert song.meta() == [(1, 192 + pause, 0x2F, b"")]



def vlq(value):
    out = [value & 0x7F]
    while value > 0x7F:
        value >>= 7
        out.append(0x80 | value & 0x7F)
    return bytes(reversed(out))


# Each clock: division, ticks between note starts (59 minutes), ticks a
# note lasts, whole milliseconds of a tick count.
LONG_CLOCKS = [
    ("96_ticks_a_quarter", 96, 679680, 96, lambda tick: tick * 500000 // 96000),
    # 24 frames a second, 1 tick a frame: 41 2/3 ms a tick, a remainder kept.
    ("time_code_24_fps", 0xE801, 84960, 24, lambda tick: tick * 1000 // 24),
]


@pytest.mark.parametrize("division,spacing,length,ms", [pytest.param(*c[1:], id=c[0]) for c in LONG_CLOCKS])
def test_milliseconds_count_past_2_to_the_32(division, spacing, length, ms):
    # 1,300 notes 59 minutes apart: the file lasts 53 days, past the 49.7
    # days of 2^32 ms.  A second tempo change (of the same tempo) before the
    # last note times a tempo change past it too.
    count = 1300
    starts = [i * spacing - length if i else 0 for i in range(count)]
    last = starts[-1]
    tempo = hexbytes("FF 51 03 07 A1 20")  # 500000
    timed = [(0, tempo), (last, tempo)]
    for t in starts:
        timed += [(t, bytes([0x90, 60, 100])), (t + length, bytes([0x80, 60, 0]))]
    timed.sort(key=lambda e: e[0])  # stable: each tempo before its note
    body, now = b"", 0
    for t, event in timed:
        body += vlq(t - now) + event
        now = t
    data = header(0, 1, division) + track(body.hex() + " 00 FF 2F 00")
    assert ms(last + length) > 2**32
    if division == 96:
        assert last + length == 882904320 and ms(last + length) == 4598460000
    expected = []
    for t in starts:
        expected += [(1, t, ms(t), 0x90, 60, 100), (1, t + length, ms(t + length), 0x80, 60, 0)]

    song = varnix.read(data)
    assert song.tempo_map.tolist() == [(1, 0, 0, 500000), (1, last, ms(last), 500000)]
    # notes() and a second call of the compiled file (the package keeps the
    # first array) pair and time the notes alike; the merging notes reader
    # times them by itself.
    for notes in (song.notes(), song._file.notes().view(varnix.NOTE_DTYPE),
                  song._file._merged_notes().view(varnix.NOTE_DTYPE)):
        assert notes["start_ms"].tolist() == [ms(t) for t in starts]
        assert notes["end_ms"].tolist() == [ms(t + length) for t in starts]
        assert (np.diff(notes["start_ms"].astype(np.int64)) > 0).all()
    for merged in (False, True):
        assert song.events(merged=merged).tolist() == expected
        assert list(varnix.iter_events(data, merged=merged)) == expected
        batches = list(varnix.iter_events(data, merged=merged, batch=1000))
        assert np.concatenate(batches).tolist() == expected

# --------------------------------------------------------------- reading

def test_header_tempo_map_and_track_names():
    data = header(1, 2, 480) + track("""
        00 FF 03 04 'tune'
        00 FF 51 03 07 A1 20      # 500000
        83 60 FF 51 03 0F 42 40   # at 480: 1000000
        00 FF 2F 00
    """) + track("""
        00 FF 03 03 'bas'
        00 FF 03 03 'xxx'         # a second name is not the track's name
        87 40 90 24 50            # at 960 ticks: 500 ms + 1000 ms
        00 FF 2F 00
    """)
    song = varnix.read(data)
    assert (song.format, song.ntracks, song.division) == (1, 2, 480)
    assert song.track_names == ["tune", "bas"]
    assert song.tempo_map.tolist() == [(1, 0, 0, 500000), (1, 480, 500, 1000000)]
    assert song.events().tolist() == [(2, 960, 1500, 0x90, 0x24, 0x50)]


CLOCKS = [
    ("tempo_in_second_track", 1, 96, "00 FF 51 03 0F 42 40  60 FF 51 03 03 D0 90"),
    ("time_code_25_fps", 0, 0xE728, "00 FF 51 03 0F 42 40"),
    ("time_code_29_97_fps", 0, 0xE350, ""),
]


@pytest.mark.parametrize("fmt,division,tempos", [pytest.param(f, d, t, id=n) for n, f, d, t in CLOCKS])
def test_every_reading_counts_the_same_milliseconds(fmt, division, tempos):
    # The plain reading times its events with the library's clock over the
    # tempo map; the merging reader and the notes follow the tempo events as
    # they come.  Both must agree, whatever the division.
    notes = "".join(f" 00 90 {k:02X} 50  83 60 {k:02X} 00" for k in range(60, 66))
    data = header(1, 2, division) + track(notes + " 00 FF 2F 00") + track(tempos + " 00 FF 2F 00")
    song = varnix.read(data)
    plain = song.events(merged=False)
    merged = song.events(merged=True)
    streamed = [e[2] for e in varnix.iter_events(data, merged=True)]
    assert [int(m) for m in merged["ms"]] == streamed
    assert sorted(plain["ms"].tolist()) == sorted(streamed)
    found = song.notes()
    assert found["start_ms"].tolist() == merged["ms"][merged["data2"] > 0].tolist()
    assert found["end_ms"].tolist() == merged["ms"][merged["data2"] == 0].tolist()


def test_notes_pair_both_ends():
    song = varnix.read(SCALE)
    notes = song.notes()
    assert notes.dtype == varnix.NOTE_DTYPE
    with pytest.raises(ValueError, match="read-only"):
        notes["key"] += 12
    assert song.notes()["key"].tolist() == [60, 62]
    assert notes.tolist() == [(1, 0, 60, 100, 0, 0, 0, 96, 0, 500),
                              (1, 0, 62, 100, 64, 0, 96, 192, 500, 1000)]


# Files whose notes the track by track pairing must give exactly as the
# library's merging notes reader does: order, ends, flags and milliseconds.
PAIRINGS = [
    ("tempo_changes_in_several_tracks", 1, 96,
     ["00 FF 51 03 07 A1 20  00 90 3C 40  60 80 3C 10  30 FF 51 03 0F 42 40  30 90 3E 40  60 80 3E 00",
      "20 FF 51 03 03 D0 90  00 91 40 50  81 00 91 40 00  10 FF 51 03 01 E8 48",
      "00 92 43 60  83 00 82 43 00"]),
    ("overlapping_notes_of_one_key", 0, 96,
     ["00 90 3C 40  10 90 3C 50  10 90 3C 60  10 80 3C 01  00 80 3C 02  20 80 3C 03"]),
    ("same_key_in_two_tracks", 1, 96,
     ["00 90 3C 40  40 90 3C 00", "20 90 3C 50  40 80 3C 00  00 80 3C 00"]),
    ("time_code_division", 1, 0xE728,
     ["00 90 3C 40  81 00 80 3C 00", "00 FF 51 03 0F 42 40  40 91 30 50  40 81 30 00"]),
    ("notes_ended_by_the_track_end", 1, 96,
     ["00 90 3C 40  00 90 3E 40  10 90 3C 41  20 FF 01 01 'x'", "00 93 40 40  30 93 41 40"]),
    ("stray_note_offs_and_running_status", 0, 96,
     ["00 80 3C 00  00 90 3C 40  10 3E 40  10 3C 00  10 3E 00  00 3E 00  00 B0 07 64"]),
    ("notes_that_start_together", 0, 96,
     ["00 90 3C 40  00 90 3E 40  00 90 40 40  20 80 40 00  10 80 3C 00  10 80 3E 00"]),
    ("format_2_songs", 2, 96,
     ["00 FF 51 03 0F 42 40  00 90 3C 40  60 80 3C 00", "00 90 3C 40  60 80 3C 00"]),
    ("a_pause_judged_unrealistic", 1, 96,
     ["00 90 3C 40  60 80 3C 00  88 80 80 00 90 3E 40  10 80 3E 00", "00 91 30 40  60 81 30 00"]),
]


@pytest.mark.parametrize("fmt,division,tracks", [pytest.param(f, d, t, id=n) for n, f, d, t in PAIRINGS])
def test_notes_equal_the_merging_notes_readers(fmt, division, tracks):
    data = header(fmt, len(tracks), division) + b"".join(track(t + " 00 FF 2F 00") for t in tracks)
    song = quiet(varnix.read, data)
    notes = quiet(song.notes)
    assert len(notes) > 0
    assert notes.tolist() == quiet(song._file._merged_notes).tolist()


def busy_tracks(spacing):
    """Three tracks of notes (chords, one key sounding twice, notes left
    sounding at the end, a tempo change in a later track) and an empty one,
    `spacing` ticks from one start to the next, later tracks a little earlier
    when there is room, as hex text."""
    def encode(events):
        out, now = [], 0
        for tick, data in sorted(events, key=lambda e: e[0]):
            delta, groups = tick - now, []
            now = tick
            groups.append(delta & 0x7F)
            while delta > 0x7F:
                delta >>= 7
                groups.append(0x80 | (delta & 0x7F))
            out.append(" ".join(f"{b:02X}" for b in reversed(groups)) + " " + data)
        return "  ".join(out)

    tracks = []
    for number in range(3):
        events = []
        for step in range(300):
            start = step * spacing + (2 - number if spacing >= 10 else 0)
            key = 48 + (step * 7 + number) % 24
            for chord in (0, 4):
                length = spacing * (1 + (step + chord) % 3)
                if step % 50 == 49:
                    length = 10**9  # still sounding when the track ends
                events.append((start, f"9{number} {key + chord:02X} 40"))
                events.append((start + length, f"8{number} {key + chord:02X} {chord:02X}"))
        if number == 1:
            events.append((150 * spacing + 1, "FF 51 03 03 D0 90"))
        tracks.append(encode([e for e in events if e[0] < 10**9]))
    tracks.insert(2, "")
    return tracks


@pytest.mark.parametrize("spacing", [pytest.param(1, id="a_note_every_tick"),
                                     pytest.param(40, id="notes_some_ticks_apart"),
                                     pytest.param(20000, id="notes_far_apart")])
def test_generated_tracks_pair_as_the_merging_notes_reader(spacing):
    tracks = busy_tracks(spacing)
    data = header(1, len(tracks), 96) + b"".join(track(t + " 00 FF 2F 00") for t in tracks)
    song = quiet(varnix.read, data)
    notes = song.notes()
    assert len(notes) == 3 * 300 * 2
    assert notes["unended"].sum() == 3 * 6 * 2
    assert notes.tolist() == quiet(song._file._merged_notes).tolist()


@pytest.mark.parametrize("ntracks", [pytest.param(1, id="in_one_track"), pytest.param(3, id="in_three_tracks")])
def test_over_a_million_notes_pair_as_the_merging_notes_reader(ntracks):
    # Enough notes for notes() to share the ordering among threads, each a
    # span of time: chords across tracks, notes sounding over every span's
    # edge, a tempo change in the second track half-way.
    def body(count, channel, lead):
        keys = 36 + (np.arange(count) * 5 + channel) % 48
        events = np.zeros((count, 8), np.uint8)
        events[:, 0], events[0, 0] = 1, lead
        events[:, 1], events[:, 2], events[:, 3] = 0x90 | channel, keys, 64
        events[:, 4], events[:, 5], events[:, 6], events[:, 7] = 1, 0x80 | channel, keys, channel
        return events.tobytes()

    def chunk(data):
        return b"MTrk" + len(data).to_bytes(4, "big") + data

    count = 1_080_000 // ntracks
    tracks = []
    for channel in range(ntracks):
        notes = body(count, channel, channel % 2)
        if channel == 1:
            half = count // 2 * 8
            notes = notes[:half] + hexbytes("00 FF 51 03 07 A1 20") + notes[half:]
        held = hexbytes(f"00 9{channel + 4:X} 64 40")
        tracks.append(chunk(held + notes + hexbytes(f"00 8{channel + 4:X} 64 00  00 FF 2F 00")))
    song = quiet(varnix.read, header(0 if ntracks == 1 else 1, ntracks, 96) + b"".join(tracks))
    notes = song.notes()
    assert len(notes) == ntracks * (count + 1)
    assert np.array_equal(notes, quiet(song._file._merged_notes).view(varnix.NOTE_DTYPE))


# ------------------------------------------- large files read track by track

def large_tracks(ntracks=8, notes=40_000):
    """Track bodies of a file past a megabyte: a name, notes by running
    status, a sysex and a text event in each; tempo changes in the first and
    third tracks, one in the middle of the third's notes."""
    def notes_of(channel, count):
        keys = 36 + (np.arange(count) * 7 + channel) % 48
        events = np.zeros((count, 7), np.uint8)
        events[:, 0], events[:, 1], events[:, 2], events[:, 3] = 1 + channel % 3, 0x90 | channel, keys, 64
        events[:, 4], events[:, 5], events[:, 6] = 2, keys, 0
        events[0, 0] = channel % 2
        return events.tobytes()

    bodies = []
    for number in range(ntracks):
        channel = number % 16
        half = notes_of(channel, notes // 2)
        middle = hexbytes("00 FF 51 03 03 D0 90" if number == 2 else "00 FF 01 02 'hi'")
        bodies.append(hexbytes(f"00 FF 03 02 'T{number % 10}'  00 F0 03 7E 09 F7") + (
            hexbytes("00 FF 51 03 07 A1 20") if number == 0 else b"") + half + middle + notes_of(channel, notes // 2)
            + END_OF_TRACK)
    return bodies


END_OF_TRACK = hexbytes("00 FF 2F 00")


def chunked(bodies, fmt=1, division=96, long_header=False):
    """The file of the track bodies; with `long_header`, a header chunk of 8
    bytes (two more than the format needs, which a reader skips)."""
    head = header(fmt, len(bodies), division)
    if long_header:
        head = head[:4] + (8).to_bytes(4, "big") + head[8:] + b"\0\0"
    return head + b"".join(b"MTrk" + len(b).to_bytes(4, "big") + b for b in bodies)


def read_recorded(data):
    """What read() and both events() give, with the warnings issued, or the
    error raised."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", varnix.MidiWarning)
        try:
            song = varnix.read(data)
            got = (song.tempo_map.tolist(), song.track_names, song.events(merged=False), song.events(merged=True))
        except varnix.MidiError as error:
            got = str(error)
    return got, [str(w.message) for w in caught]


def edited(change):
    bodies = large_tracks()
    change(bodies)
    return bodies


def slow_tempo_then_pause(bodies):
    # The slowest tempo at the end of track 3, then in track 4 a pause of
    # 50000 ticks: an hour at that tempo, minutes at the tempo a track read
    # alone would start with.
    bodies[2] = bodies[2][:-len(END_OF_TRACK)] + hexbytes("00 FF 51 03 7F FF FF") + END_OF_TRACK
    bodies[3] = hexbytes("83 86 50 90 3C 40") + bodies[3]


# A file past a megabyte whose ninth track runs past tick 2^32 - 1.
PAST_IN_A_LARGE_FILE = edited(lambda b: b.append(
    hexbytes("00 FF 51 03 00 00 01" + "  87 FF FF 7F 95 3C 40" * 260) + END_OF_TRACK))

LARGE_FILES = [
    ("clean", edited(lambda b: None), 0),
    ("garbage_after_end_of_track", edited(lambda b: b.__setitem__(5, b[5] + hexbytes("00 FE"))), 1),
    ("pause_long_at_an_earlier_tracks_tempo", edited(slow_tempo_then_pause), 1),
    ("a_track_without_a_status", edited(lambda b: b.__setitem__(6, hexbytes("00 3C 40") + b[6])), None),
    # Tracks of no channel message between others: their records take no
    # room, and the next track's go where theirs would have begun.
    ("tracks_of_meta_events_alone", edited(lambda b: b.__setitem__(slice(4, 4), [
        hexbytes("00 FF 03 02 'TM'  00 FF 51 03 07 A1 20") + END_OF_TRACK, END_OF_TRACK])), 0),
    # The merge shares its work by stretches of time that the summary
    # counted track by track: a track that starts 600000 ticks late (just
    # short of an hour) counts in wider stretches than the others until the
    # file's are made of them; a tick that holds more messages than a share
    # should; many tracks, each of a few stretches.
    ("a_track_far_later_than_the_others",
     edited(lambda b: b.__setitem__(5, hexbytes("A4 CF 40 FF 01 02 'hi'") + b[5])), 0),
    ("one_tick_holding_more_than_a_share",
     edited(lambda b: b.__setitem__(3, hexbytes("00 93 3C 40 00 83 3C 00") * 40_000 + b[3])), 0),
    ("three_hundred_tracks", large_tracks(300, 2200), 0),
    # More tracks than the summary counts by stretch of time.
    ("four_thousand_one_hundred_tracks", large_tracks(4100, 80), 0),
    # Ticks past 2^32 in one track (delta times just short of 2^24 at a
    # division that makes them short pauses, so the tracks read alone):
    # refused as the whole file's reading refuses it.
    ("a_track_past_2_to_the_32_ticks", PAST_IN_A_LARGE_FILE, None, 0x7FFF),
]


@pytest.mark.parametrize("bodies,warned,division,streamed_alike", [
    pytest.param(*(list(row[1:]) + [96, True][len(row) - 3:]), id=row[0]) for row in LARGE_FILES])
def test_large_files_read_as_their_whole_file_reading(bodies, warned, division, streamed_alike):
    # A header two bytes longer makes the file be read whole, track after
    # track: the reading of each track on its own (in parallel) must give
    # the same arrays, warnings and errors.
    data = chunked(bodies, division=division)
    assert len(data) > 1 << 20
    got, caught = read_recorded(data)
    expected, expected_caught = read_recorded(chunked(bodies, division=division, long_header=True))
    assert caught == expected_caught
    if warned is None:
        assert isinstance(got, str) and got == expected
        return
    assert len(caught) == warned
    tempos, names, plain, merged = got
    assert (tempos, names) == expected[:2]
    assert names[:3] == ["T0", "T1", "T2"] and len(tempos) >= 2
    assert np.array_equal(plain, expected[2]) and np.array_equal(merged, expected[3])
    # And as the cursor streams them, timed by its own clock.
    for array, streamed in ((plain, False), (merged, True)) if streamed_alike else ():
        events = quiet(lambda: np.concatenate(list(varnix.iter_events(data, merged=streamed, batch=1 << 16))))
        assert np.array_equal(array, events)
    assert len(plain) >= 8 * 40_000 * 2


# ------------------------------------------ the last tick the arrays hold

# A track of note-ons and note-offs in turn, each after a pause of
# 0x0FFFFFFF ticks, the longest a delta time holds, but the last, after 15:
# seventeen events, the last at tick 2^32 - 1, the last tick the arrays hold,
# with a tempo change (of the default tempo) and the end of track there.
# With `past`, twenty pauses of 0x0FFFFFFF, which run past it.
MOST_TICK = 2**32 - 1


def long_pauses(past=False):
    steps = [0x0FFFFFFF] * (20 if past else 16) + ([] if past else [15])
    body = b"".join(vlq(step) + (hexbytes("90 3C 64") if k % 2 == 0 else hexbytes("80 3C 00"))
                    for k, step in enumerate(steps))
    return body + hexbytes("00 FF 51 03 07 A1 20") + END_OF_TRACK


def long_pauses_file(fmt, past=False):
    """Format 0: the track of long pauses alone; format 1: after a track of a
    few notes, whose ticks fall among the other's."""
    if fmt == 0:
        return chunked([long_pauses(past)], fmt=0, division=0x7FFF)
    first = b"".join(vlq(step) + hexbytes("91 40 50") for step in (100, 0x0FFFFFFF, 0x0FFFFFFF - 100, 0x0FFFFFFF))
    return chunked([first + END_OF_TRACK, long_pauses(past)], division=0x7FFF)


def tick_ms(tick):
    # The default tempo of 500000 us a quarter at 0x7FFF ticks a quarter.
    return tick * 500000 // (0x7FFF * 1000)


PAST_TICKS = [
    ("one_track", long_pauses_file(0, past=True)),
    ("the_second_of_two_tracks", long_pauses_file(1, past=True)),
    # No pause it warns about: a tempo of 1 us a quarter makes 300 delta
    # times just short of 2^24 short ones.
    ("short_pauses_at_a_fast_tempo", header(1, 2, 1) + track(
        "00 FF 51 03 00 00 01  " + "  ".join(f"87 FF FF 7F 9{k % 2} 3C 40" for k in range(300)) + "  00 FF 2F 00")
     + track("00 92 3C 40  10 82 3C 00  00 FF 2F 00")),
    # Its tracks summed and read each on its own thread.
    ("a_large_file", chunked(PAST_IN_A_LARGE_FILE, division=0x7FFF)),
    # Only the end of track lies past the last tick.
    ("the_end_of_track", chunked([long_pauses()[:-len(END_OF_TRACK)] + hexbytes("01 FF 2F 00")], fmt=0,
                                 division=0x7FFF)),
]

# Every path that gives ticks in an array (or a list of meta events, read by
# the library's 32-bit readers).
ARRAY_PATHS = [
    ("events_in_file_order", lambda data: varnix.read(data).events(merged=False)),
    ("events_merged", lambda data: varnix.read(data).events(merged=True)),
    ("notes", lambda data: varnix.read(data).notes()),
    ("tempo_map", lambda data: varnix.read(data).tempo_map),
    ("meta", lambda data: varnix.read(data).meta()),
    ("iter_events_in_file_order", lambda data: list(varnix.iter_events(data))),
    ("iter_events_merged", lambda data: list(varnix.iter_events(data, merged=True))),
    ("iter_events_batches_in_file_order", lambda data: list(varnix.iter_events(data, batch=5))),
    ("iter_events_batches_merged", lambda data: list(varnix.iter_events(data, merged=True, batch=5))),
    ("read_many", lambda data: [song.events() for _, song in varnix.read_many([data], progress=False)]),
]


@pytest.mark.parametrize("path", [pytest.param(p, id=n) for n, p in ARRAY_PATHS])
@pytest.mark.parametrize("data", [pytest.param(d, id=n) for n, d in PAST_TICKS])
def test_a_track_past_the_last_tick_of_the_arrays_raises(data, path):
    with pytest.raises(varnix.MidiError) as raised:
        quiet(path, data)
    assert raised.value.filename == "<bytes>"
    assert raised.value.message == "a track runs past tick 4294967295, the most these arrays hold"
    # read() itself succeeds: the header and the track names hold no tick.
    song = quiet(varnix.read, data)
    assert len(song.track_names) == song.ntracks >= 1


def test_events_before_the_last_tick_of_the_arrays_stream_before_the_error():
    for fmt, merged in ((0, False), (0, True), (1, False), (1, True)):
        events = []
        with warnings.catch_warnings(), pytest.raises(varnix.MidiError, match="the most these arrays hold"):
            warnings.simplefilter("ignore", varnix.MidiWarning)
            for event in varnix.iter_events(long_pauses_file(fmt, past=True), merged=merged):
                events.append(event)
        # Every event of a tick the arrays hold, then the error.
        expected = [(2, (k + 1) * 0x0FFFFFFF, 0x90 if k % 2 == 0 else 0x80) for k in range(16)]
        if fmt == 0:
            expected = [(1, tick, status) for _, tick, status in expected]
        else:
            first = [(1, tick, 0x91) for tick in (100, 0x0FFFFFFF + 100, 2 * 0x0FFFFFFF, 3 * 0x0FFFFFFF)]
            expected = sorted(first + expected, key=lambda e: e[1]) if merged else first + expected
        assert [(e.track, e.tick, e.status) for e in events] == expected
        assert [e.ms for e in events] == [tick_ms(e.tick) for e in events]


@pytest.mark.parametrize("fmt", [pytest.param(0, id="one_track"), pytest.param(1, id="the_second_of_two_tracks")])
def test_a_track_that_ends_at_the_last_tick_of_the_arrays_reads(fmt):
    data = long_pauses_file(fmt)
    song = quiet(varnix.read, data)
    plain, merged = song.events(merged=False), song.events(merged=True)
    long_track = plain[plain["track"] == fmt + 1]
    assert long_track["tick"].tolist() == [k * 0x0FFFFFFF for k in range(1, 17)] + [MOST_TICK]
    assert plain["ms"].tolist() == [tick_ms(int(t)) for t in plain["tick"]]
    assert long_track["ms"][-1] == tick_ms(MOST_TICK) == 65538000
    # Merged: by tick over both tracks, ties in track order.
    assert merged.tolist() == plain[np.argsort(plain["tick"], kind="stable")].tolist()
    for array, streamed in ((plain, False), (merged, True)):
        events = quiet(lambda: np.concatenate(list(varnix.iter_events(data, merged=streamed, batch=6))))
        assert np.array_equal(array, events)
        assert [tuple(e) for e in quiet(list, varnix.iter_events(data, merged=streamed))] == array.tolist()
    notes = song.notes()
    assert np.array_equal(notes, quiet(song._file._merged_notes).view(varnix.NOTE_DTYPE))
    last = notes[notes["track"] == fmt + 1][-1]
    assert (last["start"], last["end"], last["unended"]) == (MOST_TICK, MOST_TICK, 1)
    assert (last["start_ms"], last["end_ms"]) == (tick_ms(MOST_TICK), tick_ms(MOST_TICK))
    assert song.tempo_map.tolist() == [(fmt + 1, MOST_TICK, tick_ms(MOST_TICK), 500000)]
    assert song.meta()[-2:] == [(fmt + 1, MOST_TICK, 0x51, hexbytes("07 A1 20")), (fmt + 1, MOST_TICK, 0x2F, b"")]


def test_meta_keeps_the_bytes_as_stored():
    data = header(0, 1, 96) + track("""
        00 FF 58 04 06 03 18 08   # time signature
        10 FF 7F 03 01 02 03      # sequencer specific
        00 FF 2F 00
    """)
    assert varnix.read(data).meta() == [
        (1, 0, 0x58, bytes([6, 3, 24, 8])),
        (1, 16, 0x7F, bytes([1, 2, 3])),
        (1, 16, 0x2F, b""),
    ]


# --------------------------------------------------------------- writing

def test_writer_events_read_back(tmp):
    path = tmp / "written.mid"
    with varnix.Writer(path) as w:
        w.header(1, 1, 96)
        w.track()
        w.text(3, "lead")
        w.tempo(600000)
        w.program(2, 5)
        w.control(2, 7, 100)
        w.pitchbend(2, 8192)
        w.noteon(2, 60, 90)
        w.time(96)
        w.noteoff(2, 60)
        w.noteon(2, 62, 90)
        w.time(48)
        w.noteoff(2, 62, 40)
        w.meta(0x7F, b"\x01\x02")
    song = varnix.read(path)
    assert song.track_names == ["lead"]
    assert song.tempo_map.tolist() == [(1, 0, 0, 600000)]
    assert song.events().tolist() == [
        (1, 0, 0, 0xC2, 5, 0),
        (1, 0, 0, 0xB2, 7, 100),
        (1, 0, 0, 0xE2, 0x00, 0x40),
        (1, 0, 0, 0x92, 60, 90),
        (1, 96, 600, 0x92, 60, 0),
        (1, 96, 600, 0x92, 62, 90),
        (1, 144, 900, 0x82, 62, 40),
    ]
    assert song.meta()[-2:] == [(1, 144, 0x7F, b"\x01\x02"), (1, 144, 0x2F, b"")]


@pytest.mark.parametrize("call,args", [
    pytest.param("noteon", (16, 60, 100), id="channel_16"),
    pytest.param("noteon", (0, 128, 100), id="key_128"),
    pytest.param("control", (0, 7, -1), id="negative_value"),
    pytest.param("pitchbend", (0, 16384), id="pitchbend_beyond_14_bits"),
    pytest.param("tempo", (0,), id="tempo_0"),
    pytest.param("text", (0, "x"), id="text_type_0"),
])
def test_writer_refuses_arguments_out_of_range(tmp, call, args):
    with varnix.Writer(tmp / "refused.mid") as w:
        w.header(0, 1, 96)
        w.track()
        with pytest.raises(ValueError):
            getattr(w, call)(*args)
    assert varnix.read(tmp / "refused.mid").events().size == 0


def test_writer_on_a_missing_folder_raises_oserror(tmp):
    with pytest.raises(FileNotFoundError):
        varnix.Writer(tmp / "no" / "such.mid")


def test_a_write_error_raises_when_the_file_is_closed():
    if not os.path.exists("/dev/full"):
        pytest.skip("skipped: no /dev/full to fail the writes")
    w = varnix.Writer("/dev/full")
    w.header(0, 1, 96)
    w.track()
    w.noteon(0, 60, 100)
    with pytest.raises(varnix.MidiError, match="^/dev/full: write error"):
        w.close()


def test_a_write_error_of_a_writer_never_closed_is_a_warning():
    if not os.path.exists("/dev/full"):
        pytest.skip("skipped: no /dev/full to fail the writes")
    w = varnix.Writer("/dev/full")
    w.header(0, 1, 96)
    w.track()
    with pytest.warns(varnix.MidiWarning, match="^/dev/full: write error.*not closed"):
        del w


def test_writing_after_close_raises(tmp):
    w = varnix.Writer(tmp / "closed.mid")
    w.close()
    assert w.closed
    with pytest.raises(ValueError, match="closed"):
        w.track()


NOTE_FIELDS = ["track", "channel", "key", "velocity", "release", "start", "end", "start_ms", "end_ms"]


@pytest.mark.parametrize("path", corpus_params())
def test_notes_written_read_back_equal(tmp, path):
    try:
        song = quiet(varnix.read, path)
        notes = quiet(song.notes)
    except varnix.MidiError:
        pytest.skip("the reader refuses this file")
    if song.division <= 0:
        pytest.skip("time-code division")
    out = tmp / "copy.mid"
    varnix.write(out, notes, division=song.division, tempo_map=song.tempo_map)
    copy = varnix.read(out).notes()
    assert copy[NOTE_FIELDS].tolist() == notes[NOTE_FIELDS].tolist()


@pytest.mark.parametrize("path", corpus_params())
def test_arrays_equal_the_library_readers_on_every_corpus_file(path):
    # notes() (and a second call of the compiled file) against the merging
    # notes reader; events() against the cursor's own order and clock, as
    # iter_events streams them.
    try:
        song = quiet(varnix.read, path)
        notes = quiet(song.notes)
    except varnix.MidiError:
        pytest.skip("the reader refuses this file")
    assert notes.tolist() == quiet(song._file.notes).view(varnix.NOTE_DTYPE).tolist()
    assert notes.tolist() == quiet(song._file._merged_notes).view(varnix.NOTE_DTYPE).tolist()
    for merged in (False, True):
        events = quiet(song.events, merged=merged)
        assert events.tolist() == quiet(list, varnix.iter_events(path, merged=merged))


def test_write_pairs_notes_that_touch_or_last_no_tick(tmp):
    notes = np.array([
        (1, 0, 60, 100, 0, 0, 0, 96, 0, 0),
        (1, 0, 60, 101, 0, 0, 96, 96, 0, 0),   # no length, where the first ends
        (1, 0, 60, 102, 0, 0, 96, 192, 0, 0),  # begins where the first ends
        (2, 9, 36, 80, 30, 0, 0, 48, 0, 0),
    ], dtype=varnix.NOTE_DTYPE)
    varnix.write(tmp / "touch.mid", notes, division=96, tempo_map=[(0, 1000000)])
    song = varnix.read(tmp / "touch.mid")
    assert song.format == 1 and song.ntracks == 2
    copy = song.notes()
    assert copy[["track", "key", "velocity", "release", "start", "end"]].tolist() == [
        (1, 60, 100, 0, 0, 96), (2, 36, 80, 30, 0, 48), (1, 60, 101, 0, 96, 96), (1, 60, 102, 0, 96, 192)]
    assert copy["end_ms"].tolist() == [1000, 500, 1000, 2000]


@pytest.mark.parametrize("field,value", [
    pytest.param("channel", 16, id="channel_16"),
    pytest.param("velocity", 0, id="velocity_0"),
    pytest.param("key", 128, id="key_128"),
    pytest.param("end", 50, id="end_before_start"),
])
def test_write_refuses_notes_out_of_range(tmp, field, value):
    notes = np.array([(1, 0, 60, 100, 0, 0, 60, 96, 0, 0)], dtype=varnix.NOTE_DTYPE).astype(
        [(n, "i4") for n in varnix.NOTE_DTYPE.names])
    notes[field] = value
    with pytest.raises(ValueError, match=field if field != "end" else "end before"):
        varnix.write(tmp / "refused.mid", notes)
    assert not (tmp / "refused.mid").exists()


# ----------------------------------------------------------------- names

@pytest.mark.parametrize("call,args,name", [
    pytest.param(varnix.instrument_name, (0,), "Piano", id="piano"),
    pytest.param(varnix.instrument_name, (127, 3), "GunShot", id="gunshot"),
    pytest.param(varnix.instrument_name, (128,), "128", id="program_128"),
    pytest.param(varnix.instrument_name, (25, 9), "Dr3", id="kit_on_channel_9"),
    pytest.param(varnix.instrument_name, (8, 9), "8", id="no_kit"),
    pytest.param(varnix.drum_name, (35,), "Acoustic Bass Drum", id="first_drum"),
    pytest.param(varnix.drum_name, (88,), "drum 88", id="beyond_drums"),
    pytest.param(varnix.note_name, (61,), "c#4", id="c_sharp_4"),
    pytest.param(varnix.note_name, (0,), "c-1", id="lowest_note"),
])
def test_general_midi_names(call, args, name):
    assert call(*args) == name


# --------------------------------------------------------------- threads

def test_files_read_in_parallel_threads_equal_one_by_one(corpus):
    def everything(path):
        try:
            song = varnix.read(path)
            return (song.track_names, song.tempo_map.tolist(), song.notes().tolist(),
                    song.events().tolist(), song.meta(),
                    list(varnix.iter_events(path, merged=True)),
                    list(varnix.iter_events(path, merged=False)))
        except varnix.MidiError as error:
            return error.message

    # The filters of the warnings module are shared by all threads: set once.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", varnix.MidiWarning)
        alone = [everything(path) for path in corpus]
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            for _ in range(3):
                assert list(pool.map(everything, corpus)) == alone


def test_large_files_read_by_several_threads_and_after_fork_equal_one_read():
    # A large file's tracks are read and merged by threads kept from call to
    # call: calls from several Python threads at once, and from a child
    # process made by fork (where the parent's threads do not exist), give
    # what one call alone gives.
    data = chunked(large_tracks())
    song = varnix.read(data)
    alone = [song.events(merged=False), song.events(merged=True)]

    def both(_):
        again = varnix.read(data)
        return [again.events(merged=False), again.events(merged=True)]

    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        for got in pool.map(both, range(12)):
            assert all(np.array_equal(a, b) for a, b in zip(got, alone))
    if not hasattr(os, "fork"):
        return
    digest = hashlib.sha256(b"".join(a.tobytes() for a in alone)).hexdigest()
    reading, writing = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            got = hashlib.sha256(b"".join(a.tobytes() for a in both(0))).hexdigest()
            os.write(writing, got.encode())
        finally:
            os._exit(0)
    os.close(writing)
    with os.fdopen(reading) as pipe:
        got = pipe.read()
    os.waitpid(child, 0)
    assert got == digest


def test_a_batch_of_more_files_than_a_chunk_keeps_their_order(corpus):
    # Every corpus file eight times over, several chunks of a batch read by
    # threads that run ahead of the results: each result is the file's own,
    # in the order given, as read() gives it alone.
    def summary(song):
        if isinstance(song, Exception):
            return type(song), str(song)
        return song.filename, song.track_names, song.tempo_map.tolist(), song.notes().tolist()

    paths = corpus * 8
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", varnix.MidiWarning)
        alone = {}
        for path in corpus:
            try:
                alone[path] = summary(varnix.read(path))
            except varnix.MidiError as error:
                alone[path] = summary(error)
        for workers in (1, 4, 7):
            results = list(varnix.read_many(paths, workers=workers, progress=False))
            assert [p for p, _ in results] == paths
            assert [summary(r) for _, r in results] == [alone[p] for p in paths]


def test_streaming_a_file_larger_than_its_read_ahead_blocks(tmp):
    # Three tracks of about 150 KB each, several read-ahead blocks apiece,
    # with a tempo change every 1000 notes: the stream jumps between the
    # tracks' blocks and must deliver what the whole-file read delivers.
    rng = np.random.default_rng(7)
    count = 25000
    notes = np.zeros(3 * count, dtype=varnix.NOTE_DTYPE)
    for t in range(3):
        part = notes[t * count:(t + 1) * count]
        part["track"] = t + 1
        part["channel"] = t
        part["key"] = rng.integers(30, 90, count)
        part["velocity"] = rng.integers(1, 128, count)
        part["start"] = np.cumsum(rng.integers(0, 40, count))
        part["end"] = part["start"] + rng.integers(0, 200, count)
    tempos = [(tick, 400000 + 1000 * i) for i, tick in enumerate(range(0, int(notes["end"].max()), 20000))]
    path = tmp / "large.mid"
    varnix.write(path, notes, division=480, tempo_map=tempos)
    assert path.stat().st_size > 3 * 65536 * 2
    song = varnix.read(path)
    for merged in (False, True):
        expected = song.events(merged=merged)
        assert list(varnix.iter_events(path, merged=merged)) == [tuple(int(x) for x in e) for e in expected]
    assert len(song.notes()) == len(notes)


def test_the_short_example_of_the_documentation_runs(tmp, monkeypatch, capsys):
    source = os.environ.get("VARNIX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
    with open(os.path.join(source, "docs", "python.md"), encoding="utf-8") as f:
        text = f.read()
    example = text.split("## A short example", 1)[1].split("```python\n", 1)[1].split("\n```", 1)[0]
    monkeypatch.chdir(tmp)
    exec(compile(example, "docs/python.md", "exec"), {})
    assert capsys.readouterr().out.splitlines()[:2] == ["0 1 480 ['Chord']", "c4 0 960 0 1200"]
    assert varnix.read(tmp / "octave.mid").notes()["key"].tolist() == [72, 76, 79, 79]


def test_a_path_that_is_no_utf8_is_read_written_and_named(tmp):
    path = tmp / os.fsdecode(b"caf\xe9.mid")
    with varnix.Writer(path) as w:
        w.header(0, 1, 96)
        w.track()
        w.noteon(0, 60, 100)
        w.time(96)
        w.noteoff(0, 60)
    assert os.path.exists(os.fsencode(tmp) + b"/caf\xe9.mid")
    assert [tuple(e) for e in varnix.iter_events(path)] == varnix.read(path).events().tolist()
    assert varnix.read(path).filename == str(path)
    path.write_bytes(b"damaged")
    with pytest.raises(varnix.MidiError) as raised:
        varnix.read(path)
    assert raised.value.filename == str(path)
