"""smfrender end to end: the time of every note in the samples, the sound
beside FluidSynth's own file renderer, the output formats, the parts of a
song, and the bad inputs with their messages, exit status and outputs.

Run by CTest with SMFRENDER (the program), SOUNDFONT (a small General MIDI
sound font) and VARNIX_SHARED_DIR (the corpus) in the environment.
"""

import ctypes
import ctypes.util
import fractions
import os
import shutil
import subprocess
import tempfile

import numpy as np
import pytest

SMFRENDER = os.environ.get("SMFRENDER", "")
SOUNDFONT = os.environ.get("SOUNDFONT", "")
SHARED_DIR = os.environ.get("VARNIX_SHARED_DIR", "")
CORPUS = os.path.join(SHARED_DIR, "corpus", "midi")
# FluidSynth starts an event at the 64-sample block nearest its time.
BLOCK = 64

if not (SMFRENDER and os.path.exists(SMFRENDER)):
    pytest.skip("skipped: SMFRENDER is not set to the program", allow_module_level=True)
if not (SOUNDFONT and os.path.exists(SOUNDFONT)):
    pytest.skip("skipped: no sound font (apt-get install timgm6mb-soundfont)", allow_module_level=True)


# ------------------------------------------------------------ MIDI files


def vlq(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.insert(0, 0x80 | (value & 0x7F))
        value >>= 7
    return bytes(out)


def smf(tracks, division=480, fmt=1):
    """tracks: lists of (absolute tick, event bytes), in time order."""
    out = b"MThd" + (6).to_bytes(4, "big") + fmt.to_bytes(2, "big")
    out += len(tracks).to_bytes(2, "big") + division.to_bytes(2, "big")
    for events in tracks:
        body, now = b"", 0
        for tick, data in events + [(events[-1][0] if events else 0, b"\xff\x2f\x00")]:
            body += vlq(tick - now) + data
            now = tick
        out += b"MTrk" + len(body).to_bytes(4, "big") + body
    return out


def tempo(us):
    return b"\xff\x51\x03" + us.to_bytes(3, "big")


def dry(channel, program=0):
    """Program, and no reverb or chorus, so that a note ends with its release."""
    return [(0, bytes([0xC0 | channel, program])), (0, bytes([0xB0 | channel, 91, 0])),
            (0, bytes([0xB0 | channel, 93, 0]))]


def note(tick, length, key, channel=0, velocity=110):
    return [(tick, bytes([0x90 | channel, key, velocity])), (tick + length, bytes([0x80 | channel, key, 0]))]


def ms_of(tick, tempos, division):
    """Exact time in ms of `tick` under [(tick, us per quarter)] from tick 0."""
    total, last_tick, last_tempo = fractions.Fraction(0), 0, 500000
    for at, us in tempos:
        if at >= tick:
            break
        total += fractions.Fraction((at - last_tick) * last_tempo, division * 1000)
        last_tick, last_tempo = at, us
    return total + fractions.Fraction((tick - last_tick) * last_tempo, division * 1000)


# ----------------------------------------------------------- audio files

_sndfile = ctypes.CDLL(ctypes.util.find_library("sndfile") or "libsndfile.so.1")


class _Info(ctypes.Structure):
    _fields_ = [("frames", ctypes.c_int64), ("samplerate", ctypes.c_int), ("channels", ctypes.c_int),
                ("format", ctypes.c_int), ("sections", ctypes.c_int), ("seekable", ctypes.c_int)]


_sndfile.sf_open.restype = ctypes.c_void_p
_sndfile.sf_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(_Info)]
_sndfile.sf_readf_float.restype = ctypes.c_int64
_sndfile.sf_readf_float.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64]
_sndfile.sf_close.argtypes = [ctypes.c_void_p]
SF_FORMAT = {0x010000: "wav", 0x170000: "flac", 0x200000: "ogg"}
SF_SUBTYPE = {0x0002: "16", 0x0003: "24", 0x0006: "float", 0x0060: "vorbis"}


def load(path):
    """(samples as float (frames, 2), rate, container, sample type), read
    back by libsndfile: a file it cannot open is no valid audio file."""
    info = _Info()
    handle = _sndfile.sf_open(os.fsencode(path), 0x10, ctypes.byref(info))
    assert handle, f"{path}: libsndfile cannot read it"
    try:
        data = np.zeros((info.frames, info.channels), dtype=np.float32)
        got = _sndfile.sf_readf_float(handle, data.ctypes.data, info.frames)
        assert got == info.frames
    finally:
        _sndfile.sf_close(handle)
    return (data, info.samplerate, SF_FORMAT.get(info.format & 0x0FFF0000),
            SF_SUBTYPE.get(info.format & 0xFFFF))


def run(*args, env=None, stdout=None):
    merged = dict(os.environ)
    merged.pop("VARNIX_SOUNDFONT", None)
    merged.update(env or {})
    return subprocess.run([SMFRENDER, *args], env=merged, stdout=stdout or subprocess.PIPE,
                          stderr=subprocess.PIPE, text=stdout is None)


@pytest.fixture
def tmp():
    with tempfile.TemporaryDirectory(dir=os.environ.get("VARNIX_TEST_TMP")) as folder:
        yield folder


def rendered(tmp, midi, *options, name="out.wav"):
    source = os.path.join(tmp, "song.mid")
    with open(source, "wb") as f:
        f.write(midi)
    out = os.path.join(tmp, name)
    result = run("-s", SOUNDFONT, *options, source, out)
    assert result.returncode == 0, result.stderr
    return load(out)


def onsets(samples, rate, expected, threshold):
    """The first frame at or after 50 ms before each expected time whose
    level passes `threshold`."""
    level = np.abs(samples).max(axis=1)
    found = []
    for ms in expected:
        start = max(0, int((ms - 50) * rate / 1000))
        above = np.nonzero(level[start:] > threshold)[0]
        assert len(above), f"no onset after {ms} ms"
        found.append(start + above[0])
    return np.array(found)


# ----------------------------------------------------------------- timing

# Notes in track 2 at ticks that fall between whole milliseconds; the tempo
# changes in track 1 govern them (the merging reader plays them in time
# order).
TIMED_TICKS = [0, 480, 1201, 1937, 2400, 3333, 4100, 5000, 5777]
TIMED_TEMPOS = [(0, 500000), (1000, 333333), (2000, 750000), (3000, 412345), (5000, 600000)]


@pytest.mark.parametrize("rate", [44100, 48000, 96000])
def test_each_onset_lies_within_one_millisecond_of_its_time(tmp, rate):
    conductor = [(tick, tempo(us)) for tick, us in TIMED_TEMPOS]
    notes = dry(0, 12)  # a marimba: an immediate attack
    for tick in TIMED_TICKS:
        notes += note(tick, 60, 72)
    notes.sort(key=lambda e: e[0])
    samples, got_rate, _, _ = rendered(tmp, smf([conductor, notes]), "-r", str(rate), "-b", "float",
                                       "--tail", "0.5")
    assert got_rate == rate
    expected = [ms_of(tick, TIMED_TEMPOS, 480) for tick in TIMED_TICKS]
    found = onsets(samples, rate, [float(ms) for ms in expected], 0.01)
    # The sound rises a fixed number of frames after its start: measured on
    # the first note, which starts at frame 0 exactly.
    rise = found[0]
    error_ms = (found - rise) * 1000 / rate - np.array([float(ms) for ms in expected])
    assert np.abs(error_ms).max() <= 1.0, error_ms


# ------------------------------------------------- beside FluidSynth's own

FLUIDSYNTH = shutil.which("fluidsynth")
# A scale, chords on several channels, drums, the instruments of three
# banks, pitch bend with its range, tuning by system exclusive, portamento,
# and two tracks.  (Files that strike one key again while it still sounds
# are left out: there the two voices add up or cancel by their phase, so a
# start one 64-sample block apart from FluidSynth's changes the sound.)
COMPARED = ["test-c-major-scale", "test-multichannel-chords-1", "test-all-gm-percussion",
            "test-all-gm-sounds", "test-rpn-00-00-pitch-bend-range",
            "test-sysex-7f-04-04-master-coarse-tuning", "test-control-41-portamento",
            "test-2-tracks-type-1", "test-note-on-velocity"]


def spectrogram(samples):
    frames = np.lib.stride_tricks.sliding_window_view(samples.mean(axis=1), 2048)[::441]
    return np.abs(np.fft.rfft(frames * np.hanning(2048), axis=1))


def last_audible(samples, rate):
    level = np.abs(samples).max(axis=1)
    above = np.nonzero(level > 2 / 32768)[0]
    return above[-1] / rate if len(above) else 0.0


@pytest.mark.parametrize("name", COMPARED)
def test_sounds_as_fluidsynths_own_renderer(tmp, name):
    if not FLUIDSYNTH:
        pytest.skip("skipped: the fluidsynth program is not installed (apt-get install fluidsynth)")
    source = os.path.join(CORPUS, name + ".mid")
    if not os.path.exists(source):
        pytest.skip(f"skipped: {source} not found (set VARNIX_SHARED_DIR)")
    ours, theirs = os.path.join(tmp, "ours.wav"), os.path.join(tmp, "theirs.wav")
    result = run("-s", SOUNDFONT, source, ours)
    assert result.returncode == 0, result.stderr
    subprocess.run([FLUIDSYNTH, "-ni", "-q", "-r", "44100", "-F", theirs, SOUNDFONT, source],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    a, _, _, _ = load(ours)
    b, _, _, _ = load(theirs)
    # FluidSynth's renderer ends a fixed time after the last event; the
    # sound itself must end at the same time.
    assert abs(last_audible(a, 44100) - last_audible(b, 44100)) <= 0.010
    n = min(len(a), len(b))
    correlation = np.corrcoef(spectrogram(a[:n]).ravel(), spectrogram(b[:n]).ravel())[0, 1]
    assert correlation > 0.99, correlation


# ----------------------------------------------------- formats and parts

SCALE = smf([dry(0, 0) + sum((note(240 * i, 200, 60 + i) for i in range(8)), [])])


@pytest.mark.parametrize("name, options, container, subtype", [
    ("out.wav", [], "wav", "16"),
    ("out.WAV", ["-b", "24"], "wav", "24"),
    ("out.wav", ["--bits", "float"], "wav", "float"),
    ("out.flac", [], "flac", "16"),
    ("out.flac", ["-b", "24"], "flac", "24"),
    ("out.ogg", [], "ogg", "vorbis"),
    ("out.audio", ["--format", "flac"], "flac", "16"),
    ("out.wav", ["-f", "ogg"], "ogg", "vorbis"),
    ("out.raw", [], "wav", "16"),
])
def test_writes_the_format_of_the_suffix_or_the_option(tmp, name, options, container, subtype):
    samples, rate, got_container, got_subtype = rendered(tmp, SCALE, *options, name=name)
    assert (got_container, got_subtype, rate, samples.shape[1]) == (container, subtype, 44100, 2)
    # Eight notes of a quarter second, then the tail.
    assert 2.0 <= len(samples) / rate <= 2.0 + 3.0
    assert np.abs(samples).max() > 0.01


@pytest.mark.parametrize("args, stdin", [
    (["{song}"], False),       # no output name: standard output
    (["{song}", "-"], False),
    ([], True),                # a filter: a pipe in, standard output
    (["-", "-"], True),
])
def test_standard_input_and_output_carry_the_same_wav(tmp, args, stdin):
    reference, _, _, _ = rendered(tmp, SCALE)
    song = os.path.join(tmp, "song.mid")
    feed = subprocess.Popen(["cat", song], stdout=subprocess.PIPE) if stdin else None
    with open(os.path.join(tmp, "piped.wav"), "wb") as out:
        merged = dict(os.environ, VARNIX_SOUNDFONT=SOUNDFONT)
        result = subprocess.run([SMFRENDER, *[a.format(song=song) for a in args]], env=merged,
                                stdin=feed.stdout if feed else subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.PIPE)
    if feed:
        feed.wait()
    assert result.returncode == 0, result.stderr.decode()
    piped, _, container, _ = load(os.path.join(tmp, "piped.wav"))
    assert container == "wav"
    np.testing.assert_array_equal(piped, reference)


def test_audio_never_goes_to_a_terminal(tmp):
    if not shutil.which("script"):
        pytest.skip("skipped: script (bsdutils) is not installed")
    song = os.path.join(tmp, "song.mid")
    write(song, SCALE)
    # script gives the program a terminal for its standard streams.
    command = f"{SMFRENDER} -s {SOUNDFONT} {song}"
    result = subprocess.run(["script", "-qec", command, "/dev/null"], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True)
    assert result.returncode == 2
    assert "standard output is a terminal; audio data are not written there" in result.stdout
    assert os.listdir(tmp) == ["song.mid"]


TONQUIL = os.environ.get("TONQUIL", "")


def test_a_ring_tone_is_heard_through_tonquil(tmp):
    if not (TONQUIL and os.path.exists(TONQUIL)):
        pytest.skip("skipped: TONQUIL is not set to the converter")
    tone, midi, audio = (os.path.join(tmp, name) for name in ("tone.txt", "tone.mid", "tone.wav"))
    with open(tone, "w") as f:
        # Twelve quarter notes, a half note and a whole pause at 120 bpm: 9 s.
        f.write("scale:d=4,o=5,b=120:c,d,e,f,g,a,b,c6,d6,e6,f6,g6,2c7,1p")
    subprocess.run([TONQUIL, tone, midi], check=True, stdout=subprocess.DEVNULL)
    result = run("-s", SOUNDFONT, "--tail", "0", midi, audio)
    assert result.returncode == 0, result.stderr
    samples, rate, _, _ = load(audio)
    assert abs(len(samples) / rate - 9.0) <= 0.002
    assert np.abs(samples[64 : 7 * rate]).max(axis=1).min() > 0, "silence within the tune"


def test_from_and_to_cut_the_whole_rendering(tmp):
    whole, rate, _, _ = rendered(tmp, SCALE, "-b", "float", name="whole.wav")
    for start, end in [(0, 1), (0.5, 1.5), (1.25, 1.75)]:
        part, _, _, _ = rendered(tmp, SCALE, "-b", "float", "--from", str(start), "--to", str(end),
                                 name="part.wav")
        np.testing.assert_array_equal(part, whole[int(start * rate):int(end * rate)])


TWO_PARTS = [dry(0, 0) + note(0, 400, 60), dry(1, 40) + note(200, 400, 67, channel=1)]


@pytest.mark.parametrize("options, heard", [
    (["-c", "1"], [0]),
    (["--channel", "2"], [1]),
    (["-c", "1", "-c", "2"], [0, 1]),
    (["-t", "1"], [0]),
    (["--track", "2"], [1]),
    (["-t", "2", "-c", "1"], []),
])
def test_channels_and_tracks_play_their_part_alone(tmp, options, heard):
    # The part heard sounds as a file of that part alone, in the same time
    # frame (the other track's last event included).
    both = [sorted(t, key=lambda e: e[0]) for t in TWO_PARTS]
    alone = [t if i in heard else [(t[-1][0], b"\xff\x01\x01x")] for i, t in enumerate(both)]
    part, _, _, _ = rendered(tmp, smf(both), "-b", "float", *options, name="part.wav")
    reference, _, _, _ = rendered(tmp, smf(alone), "-b", "float", name="alone.wav")
    n = min(len(part), len(reference))
    np.testing.assert_array_equal(part[:n], reference[:n])
    assert np.abs(part[n:]).max(initial=0) < 1e-4


@pytest.mark.parametrize("tail", ["0", "1", "3"])
def test_the_tail_rings_on_at_most_as_long_as_asked(tmp, tail):
    # Notes held to the end of the file: the tail is all there is of them.
    held = smf([dry(0, 0) + [(0, b"\x90\x3c\x64"), (480, b"\xff\x01\x01x")]])
    samples, rate, _, _ = rendered(tmp, held, "--tail", tail)
    end_of_song = round(0.5 * rate / BLOCK) * BLOCK
    # The note still sounds: the tail runs its whole length.
    assert len(samples) == end_of_song + round(float(tail) * rate)


def test_the_tail_ends_once_the_sound_has_died_away(tmp):
    short = smf([dry(0, 12) + note(0, 30, 72)])
    samples, rate, _, _ = rendered(tmp, short, "--tail", "30")
    assert len(samples) < 5 * rate
    # What is left rounds to at most the least step of 16 bits.
    assert np.abs(samples[-256:]).max() <= 1 / 32768


# ------------------------------------------------------------ bad inputs

DAMAGED = SCALE[:-40]  # the track cut short: its length runs past the file's end


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


@pytest.mark.parametrize("case, args, env, status, message, keeps", [
    ("missing sound font", ["-s", "{tmp}/none.sf2", "{song}", "{out}"], {}, 1,
     "none.sf2: No such file or directory", False),
    ("missing sound font from the variable", ["{song}", "{out}"],
     {"VARNIX_SOUNDFONT": "{tmp}/none.sf2"}, 1, "none.sf2 (from VARNIX_SOUNDFONT): No such file", False),
    ("a sound font that is not one", ["-s", "{song}", "{song}", "{out}"], {}, 1,
     "not a SoundFont file", False),
    ("a folder for a sound font", ["-s", "{tmp}", "{song}", "{out}"], {}, 1, "Is a directory", False),
    ("unwritable output", ["-s", "{font}", "{song}", "{tmp}/no/such/folder/out.wav"], {}, 1,
     "No such file or directory", False),
    ("unknown format", ["-s", "{font}", "-f", "mp3", "{song}", "{out}"], {}, 2,
     "'mp3' is not a format", False),
    ("float in FLAC", ["-s", "{font}", "-b", "float", "{song}", "{tmp}/out.flac"], {}, 2,
     "FLAC holds 16- or 24-bit samples", False),
    ("a rate out of range", ["-s", "{font}", "-r", "1000", "{song}", "{out}"], {}, 2,
     "not a sample rate", False),
    ("an end before the start", ["-s", "{font}", "--from", "2", "--to", "1", "{song}", "{out}"], {}, 2,
     "--to must come after --from", False),
    ("three file names", ["-s", "{font}", "{song}", "{out}", "{out}"], {}, 2, "one file at a time", False),
    ("a full disk", ["-s", "{font}", "{song}", "/dev/full"], {}, 1, "/dev/full: No space left on device", False),
    ("an empty file", ["-s", "{font}", "{empty}", "{out}"], {}, 1, "not rendered", False),
    ("not a MIDI file", ["-s", "{font}", "{text}", "{out}"], {}, 1, "not rendered", False),
    ("a missing input", ["-s", "{font}", "{tmp}/none.mid", "{out}"], {}, 1,
     "none.mid: No such file or directory", False),
    ("the input as output", ["-s", "{font}", "{song}", "{song}"], {}, 2, "are the same file", False),
    ("standard output without a temporary folder", ["-s", "{font}", "{song}", "-"],
     {"TMPDIR": "{tmp}/none"}, 1, "standard output: no temporary file in ", False),
    ("a damaged MIDI file", ["-s", "{font}", "{damaged}", "{out}"], {}, 1,
     "unexpected end of file", True),
])
def test_bad_inputs(tmp, case, args, env, status, message, keeps):
    names = {"tmp": tmp, "font": SOUNDFONT, "song": os.path.join(tmp, "song.mid"),
             "out": os.path.join(tmp, "out.wav"), "empty": os.path.join(tmp, "empty.mid"),
             "text": os.path.join(tmp, "text.mid"), "damaged": os.path.join(tmp, "damaged.mid")}
    write(names["song"], SCALE)
    write(names["empty"], b"")
    write(names["text"], b"no MIDI here\n" * 100)
    write(names["damaged"], DAMAGED)
    write(names["out"], b"the old file")
    result = run(*[a.format(**names) for a in args], env={k: v.format(**names) for k, v in env.items()})
    assert result.returncode == status, result.stderr
    assert message in result.stderr
    assert result.stderr.startswith("smfrender: ")
    leftovers = [f for f in os.listdir(tmp) if f.startswith(".")]
    assert leftovers == [], "a temporary file was left"
    with open(names["out"], "rb") as f:
        kept = f.read()
    if keeps:
        # Everything before the damage, as a complete file.
        samples, _, _, _ = load(names["out"])
        assert "rendered up to the damage" in result.stderr
        assert np.abs(samples).max() > 0.01
    else:
        assert kept == b"the old file"
    with open(names["song"], "rb") as f:
        assert f.read() == SCALE
