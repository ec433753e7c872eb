"""Many files at once: read_many and load_many read chunks of files in
threads of the compiled module (without the interpreter lock), the errors of
damaged files collected."""

import os
import sys

# What a batch reads from a folder: the usual names of Standard MIDI Files.
MIDI_SUFFIXES = (".mid", ".midi", ".kar", ".smf", ".rmi")


def _paths(sources):
    if isinstance(sources, (str, bytes, os.PathLike)):
        folder = os.fspath(sources)
        if not os.path.isdir(folder):
            raise ValueError(f"{os.fsdecode(folder)}: not a folder (give a list of files, or a folder)")
        found = []
        for root, dirs, files in os.walk(folder):
            dirs.sort()
            for name in sorted(files):
                if os.fsdecode(name).lower().endswith(MIDI_SUFFIXES):
                    found.append(os.path.join(root, name))
        return found
    return list(sources)


def _progress(total, progress):
    """A tqdm bar on standard error when asked for, or by default when
    standard error is a terminal and tqdm is installed; else None."""
    if progress is False:
        return None
    if progress is None:
        isatty = getattr(sys.stderr, "isatty", None)
        if not (isatty and isatty()):
            return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit="file", file=sys.stderr)


def _many(batch, wrap, sources, workers, progress):
    """Yields (source, result) for every source: `batch` reads a chunk of
    them in `workers` compiled threads, `wrap` makes each result the
    object the caller gets."""
    from . import _source

    paths = _paths(sources)
    if workers is None:
        workers = min(8, os.cpu_count() or 1)
    if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
        raise ValueError(f"workers must be a whole number of at least 1, not {workers!r}")
    # Chunks large enough to keep every thread busy, small enough that
    # results come as they are read and few are held at once.
    chunk = max(256, 64 * workers)
    bar = _progress(len(paths), progress)
    try:
        for first in range(0, len(paths), chunk):
            part = paths[first:first + chunk]
            items, results = [], [None] * len(part)
            for i, source in enumerate(part):
                try:
                    items.append((i, _source(source)))
                except (OSError, ValueError, TypeError) as error:
                    results[i] = error
            read = batch([item for _, item in items], workers)
            for (i, _), result in zip(items, read):
                results[i] = result if isinstance(result, BaseException) else wrap(result)
            if bar is not None:
                bar.update(len(part))
            yield from zip(part, results)
    finally:
        if bar is not None:
            bar.close()


def read_many(sources, workers=None, progress=None):
    """Reads many files in threads; yields ``(path, MidiFile or error)`` in
    the order of ``sources``: a list of paths (or bytes, or file objects), or
    a folder, whose MIDI files (.mid, .midi, .kar, .smf, .rmi) are read
    through its whole tree.  A file that cannot be read yields its OSError or
    MidiError instead of stopping the batch.  ``progress``: a tqdm bar on
    standard error (default: when it is a terminal and tqdm is installed)."""
    from . import MidiFile, _varnix

    return _many(_varnix.read_batch, MidiFile._wrap, sources, workers, progress)


def load_many(sources, workers=None, progress=None):
    """As :func:`read_many`, each file loaded into a :class:`Score`."""
    from . import _varnix
    from ._score import Score

    return _many(_varnix.load_score_batch, Score._from_compiled, sources, workers, progress)
