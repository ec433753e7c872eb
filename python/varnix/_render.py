"""Rendering MIDI files to audio through FluidSynth: :func:`render` and the
``render`` method of :class:`varnix.MidiFile`.

They come from the compiled module varnix._audio, built beside the package
where FluidSynth and libsndfile were found and imported only when audio is
asked for; without it both raise RuntimeError saying so.
"""

_MISSING = (
    "varnix was built without FluidSynth and libsndfile, so it cannot render audio "
    "(apt-get install libfluidsynth-dev libsndfile1-dev, then rebuild)"
)


def _audio():
    """The compiled audio module, or None when the package was built without it."""
    try:
        from . import _audio as audio  # type: ignore[attr-defined]
    except ModuleNotFoundError as error:
        if error.name != __package__ + "._audio":
            raise
        return None
    return audio


def available():
    """True when the package can render audio."""
    return _audio() is not None


def _compiled(name):
    audio = _audio()
    if audio is None:
        raise RuntimeError(_MISSING)
    return getattr(audio, name)


def render_source(source, soundfont=None, rate=44100, gain=0.2, tail=3.0):
    """The audio of `source` (a value of the package's ``_source``) as a
    float32 array of shape (frames, 2)."""
    payload, label, ispath = source
    if soundfont is not None:
        from . import _path

        soundfont = _path(soundfont)[1]
    return _compiled("render_array")(
        payload, label, ispath, soundfont, int(rate), float(gain), float(tail)
    )


def render(source, path, soundfont=None, rate=44100, gain=0.2, tail=3.0, format=None, bits="16"):
    """Render the MIDI file `source` (a path, the file's bytes, or a file
    that :func:`varnix.read` returned) into the audio file `path`, as
    smfrender does.

    The format follows the suffix of `path` (.wav, .flac, .ogg) unless
    `format` ("wav", "flac", "ogg") is given; `bits` is "16", "24" or
    "float" (WAV only).  The sound font is `soundfont`, else the one the
    environment variable VARNIX_SOUNDFONT names, else Debian's General MIDI
    one.  The file is replaced only when complete.  A damaged MIDI file is
    rendered up to the damage, the audio file written, and MidiError raised.
    """
    from . import _path, _source

    read = getattr(source, "_source", None)
    payload, label, ispath = read if read is not None else _source(source)
    if soundfont is not None:
        soundfont = _path(soundfont)[1]
    _compiled("render_file")(
        payload,
        label,
        ispath,
        _path(path)[0],
        soundfont,
        int(rate),
        float(gain),
        float(tail),
        "" if format is None else str(format),
        str(bits),
    )
