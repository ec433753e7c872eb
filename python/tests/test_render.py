"""Rendering through FluidSynth: MidiFile.render to an array, varnix.render
to a file as smfrender writes it, and their errors."""

import os
import warnings
import wave

import numpy as np
import pytest

import varnix
from varnix import _render

from conftest import header, skip_unless, track

SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"

pytestmark = pytest.mark.skipif(
    not _render.available(),
    reason="skipped: the module was built without FluidSynth and libsndfile",
)

# A marimba note at 0 and one at 500 ms, without reverb or chorus.
SONG = header(0, 1, 96) + track(
    "00 C0 0C  00 B0 5B 00  00 B0 5D 00"
    "00 90 48 64  10 80 48 00  50 90 4C 64  10 80 4C 00  00 FF 2F 00"
)


@pytest.fixture(scope="module")
def soundfont():
    skip_unless(os.path.exists(SOUNDFONT), "no sound font (apt-get install timgm6mb-soundfont)")
    return SOUNDFONT


@pytest.fixture
def folder(tmp_path):
    return tmp_path


def test_render_gives_stereo_float32_frames_at_the_rate(soundfont):
    for rate in (44100, 22050):
        audio = varnix.read(SONG).render(soundfont=soundfont, rate=rate, tail=0)
        assert audio.dtype == np.float32 and audio.ndim == 2 and audio.shape[1] == 2
        # 112 ticks at 120 bpm: the end of the file at 583 ms, to the
        # nearest 64-frame block.
        assert audio.shape[0] == round(0.58333 * rate / 64) * 64
        level = np.abs(audio).max(axis=1)
        first = np.nonzero(level > 0.01)[0][0]
        second = first + int(0.4 * rate) + np.nonzero(level[first + int(0.4 * rate):] > 0.01)[0][0]
        assert abs((second - first) / rate - 0.5) <= 0.001


def test_a_path_and_the_bytes_sound_the_same(soundfont, folder):
    path = folder / "song.mid"
    path.write_bytes(SONG)
    np.testing.assert_array_equal(
        varnix.read(path).render(soundfont=soundfont), varnix.read(SONG).render(soundfont=soundfont)
    )


@pytest.mark.parametrize("source", [SONG, varnix.read(SONG)], ids=["bytes", "read"])
def test_render_writes_the_file_as_the_array_sounds(soundfont, folder, source):
    out = folder / "song.wav"
    varnix.render(source, out, soundfont=soundfont)
    audio = varnix.read(SONG).render(soundfont=soundfont)
    with wave.open(str(out)) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (2, 2, 44100)
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, 2)
    assert len(pcm) == len(audio)
    assert np.abs(pcm / 32767.0 - audio).max() <= 1.5 / 32767


@pytest.mark.parametrize("name, options, magic", [
    ("a.flac", {}, b"fLaC"),
    ("a.ogg", {}, b"OggS"),
    ("a.audio", {"format": "flac"}, b"fLaC"),
    ("a.wav", {"bits": "float"}, b"RIFF"),
])
def test_render_writes_the_format_asked_for(soundfont, folder, name, options, magic):
    out = folder / name
    varnix.render(SONG, out, soundfont=soundfont, **options)
    assert out.read_bytes()[:4] == magic


def test_the_variable_names_the_sound_font(soundfont, monkeypatch):
    monkeypatch.setenv("VARNIX_SOUNDFONT", soundfont)
    assert varnix.read(SONG).render(tail=0).shape[0] > 0
    monkeypatch.setenv("VARNIX_SOUNDFONT", "/no/such/font.sf2")
    with pytest.raises(FileNotFoundError):
        varnix.read(SONG).render()


def test_errors(soundfont, folder):
    song = varnix.read(SONG)
    notfont = folder / "text.sf2"
    notfont.write_text("no sound font")
    cases = [
        (lambda: song.render(soundfont=folder / "none.sf2"), FileNotFoundError, "none.sf2"),
        (lambda: song.render(soundfont=notfont), ValueError, "not a SoundFont"),
        (lambda: song.render(soundfont=soundfont, rate=100), ValueError, "rate"),
        (lambda: varnix.render(SONG, folder / "x.wav", soundfont=soundfont, format="mp3"), ValueError, "mp3"),
        (lambda: varnix.render(SONG, folder / "x.flac", soundfont=soundfont, bits="float"), ValueError, "FLAC"),
        (lambda: varnix.render(SONG, folder / "no" / "x.wav", soundfont=soundfont), OSError, "No such file"),
        (lambda: varnix.render(b"", folder / "x.wav", soundfont=soundfont), varnix.MidiError, ""),
    ]
    for call, error, text in cases:
        with pytest.raises(error, match=text):
            call()
    assert sorted(p.name for p in folder.iterdir()) == ["text.sf2"], "nothing half-written is left"


def test_a_damaged_file_is_written_up_to_the_damage_then_raises(soundfont, folder):
    out = folder / "cut.wav"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(varnix.MidiError, match="unexpected end of file"):
            varnix.render(SONG[:-8], out, soundfont=soundfont)
    with wave.open(str(out)) as w:
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    assert np.abs(pcm).max() > 300  # the first note was played
