"""Many files at once: read_many and load_many in threads (the reading runs
without the interpreter lock), the errors of damaged files collected."""

import collections
import concurrent.futures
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


def _many(read, sources, workers, progress):
    paths = _paths(sources)
    if workers is None:
        workers = min(8, os.cpu_count() or 1)
    if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
        raise ValueError(f"workers must be a whole number of at least 1, not {workers!r}")

    def one(path):
        try:
            return path, read(path)
        except (OSError, ValueError) as error:
            # MidiError is a ValueError: a damaged file is a result.
            return path, error

    bar = _progress(len(paths), progress)
    try:
        if workers == 1:
            for path in paths:
                result = one(path)
                if bar is not None:
                    bar.update(1)
                yield result
            return
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            pending = collections.deque()
            sources = iter(paths)
            # A window of a few files per worker: in order, without holding
            # every result of a large batch at once.
            for path in sources:
                pending.append(pool.submit(one, path))
                if len(pending) >= 4 * workers:
                    break
            while pending:
                result = pending.popleft().result()
                for path in sources:
                    pending.append(pool.submit(one, path))
                    break
                if bar is not None:
                    bar.update(1)
                yield result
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
    from . import read

    return _many(read, sources, workers, progress)


def load_many(sources, workers=None, progress=None):
    """As :func:`read_many`, each file loaded into a :class:`Score`."""
    from ._score import load

    return _many(load, sources, workers, progress)
