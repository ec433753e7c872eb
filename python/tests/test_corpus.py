"""Every corpus file against mido and against smfinfo."""

import json
import os
import subprocess
import warnings

import numpy as np
import pytest

import varnix
from conftest import corpus_params, skip_unless

try:
    import mido
except ImportError:
    mido = None

SMFINFO = os.environ.get("VARNIX_SMFINFO", "")


def read_quietly(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", varnix.MidiWarning)
        song = varnix.read(path)
        return song, song.events(merged=False), song.meta(), song.notes()


def mido_tracks(path):
    """mido's reading, or None where mido refuses the file."""
    try:
        return mido.MidiFile(path).tracks
    except Exception:
        return None


@pytest.mark.parametrize("path", corpus_params())
def test_events_and_meta_equal_midos_messages(path):
    skip_unless(mido, "python3-mido is not installed")
    tracks = mido_tracks(path)
    if tracks is None:
        pytest.skip("mido does not read this file")
    try:
        _, events, meta, _ = read_quietly(path)
    except varnix.MidiError as error:
        # Where the two disagree on what is valid (the reader refuses MIDI
        # time code, F1, inside a file) there is nothing to compare.
        pytest.skip(f"mido reads the file, the reader refuses it: {error.message}")
    channel, metas = [], []
    for number, messages in enumerate(tracks, start=1):
        tick = 0
        for message in messages:
            tick += message.time
            if message.is_meta:
                # FF, then the meta type, for known and unknown types alike.
                metas.append((number, tick, message.bytes()[1]))
            elif message.bytes()[0] < 0xF0:
                # Channel messages only: no system exclusive, common or
                # real-time message.
                data = message.bytes() + [0]
                channel.append((number, tick, data[0], data[1], data[2] if len(data) > 3 else 0))
    ours = [(int(e["track"]), int(e["tick"]), int(e["status"]), int(e["data1"]), int(e["data2"]))
            for e in events]
    assert ours == channel
    assert [(t, tick, kind) for t, tick, kind, _ in meta] == metas


@pytest.mark.parametrize("path", corpus_params())
def test_notes_equal_what_smfinfo_counts(path):
    skip_unless(os.access(SMFINFO, os.X_OK), "smfinfo is not built (set VARNIX_SMFINFO to tools/smfinfo)")
    run = subprocess.run([SMFINFO, "--json", path], capture_output=True, text=True)
    info = json.loads(run.stdout)
    if not info["complete"]:
        with pytest.raises(varnix.MidiError) as raised:
            read_quietly(path)
        assert raised.value.message.split("; ")[-1] == info["error"]
        return
    _, _, _, notes = read_quietly(path)
    for track in info["tracks"]:
        ours = notes[notes["track"] == track["track"]]
        assert (len(ours), int(ours["unended"].sum())) == (track["notes"], track["unended"])
    assert len(notes) == sum(track["notes"] for track in info["tracks"])
    assert np.all(notes["end"] >= notes["start"])


@pytest.mark.parametrize("path", corpus_params())
def test_merged_and_file_order_hold_the_same_events(path):
    try:
        song, plain, _, _ = read_quietly(path)
    except varnix.MidiError:
        pytest.skip("the reader refuses this file")
    merged = song.events(merged=True)
    # File order is merged order sorted by track: each track's events keep
    # their order in both, and both clocks follow every tempo change.
    regrouped = merged[np.argsort(merged["track"], kind="stable")]
    assert np.array_equal(regrouped, plain)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", varnix.MidiWarning)
        for order, expected in ((False, plain), (True, merged)):
            streamed = list(varnix.iter_events(path, merged=order))
            assert streamed == [tuple(int(x) for x in e) for e in expected]


@pytest.mark.parametrize("path", corpus_params())
def test_bytes_read_as_the_file_is(path):
    try:
        from_path = read_quietly(path)
    except varnix.MidiError as error:
        with open(path, "rb") as f, pytest.raises(varnix.MidiError) as raised:
            read_quietly(f.read())
        assert raised.value.message == error.message
        assert raised.value.filename == "<bytes>"
        return
    with open(path, "rb") as f:
        from_bytes = read_quietly(f.read())
    assert from_bytes[0].track_names == from_path[0].track_names
    assert np.array_equal(from_bytes[0].tempo_map, from_path[0].tempo_map)
    for ours, theirs in zip(from_bytes[1:], from_path[1:]):
        assert np.array_equal(ours, theirs) if isinstance(ours, np.ndarray) else ours == theirs


@pytest.mark.parametrize("path", corpus_params())
def test_notes_equal_the_merging_notes_readers(path):
    # notes() pairs track by track over the plain reader; the library's
    # merging notes reader is what it must give.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", varnix.MidiWarning)
        try:
            song = varnix.read(path)
        except varnix.MidiError as error:
            pytest.skip(f"the reader refuses the file: {error.message}")

        def notes(read):
            try:
                return read().tolist()
            except varnix.MidiError as error:
                return error.message

        assert notes(song.notes) == notes(song._file._merged_notes)
