"""The Python conventions of the package: its stubs checked against it, its
public names, snake_case aliases, named and batched events, file objects."""

import io
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import varnix
from conftest import header, skip_unless, track

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("VARNIX_SOURCE_DIR", os.path.join(HERE, "..", ".."))

SONG = header(1, 2, 96) + track("00 FF 51 03 07A120  00 FF 2F 00") + track("""
    00 C0 05  00 90 3C 64  60 80 3C 40  00 90 3E 64  60 3E 00  00 B0 07 64  00 FF 2F 00
""")


def have_mypy():
    try:
        import mypy.stubtest  # noqa: F401
    except ImportError:
        return False
    return True


def test_the_stubs_match_the_module():
    skip_unless(have_mypy(), "mypy is not installed (Debian: mypy)")
    package = os.path.dirname(os.path.dirname(varnix.__file__))
    env = dict(os.environ, PYTHONPATH=package)
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "varnix", "--allowlist",
                           os.path.join(HERE, "stubtest-allowlist.txt")],
                          capture_output=True, text=True, env=env, cwd=package)
    assert done.returncode == 0, done.stdout + done.stderr


def test_typed_use_of_the_module_passes_mypy_strict(tmp_path):
    skip_unless(have_mypy(), "mypy is not installed (Debian: mypy)")
    package = os.path.dirname(os.path.dirname(varnix.__file__))
    usage = tmp_path / "usage.py"
    usage.write_text(
        "import varnix\n"
        "score: varnix.Score = varnix.load(b'')\n"
        "up = score.transpose(2).shift(96).trim(0, 960).quantize(120).resample(240)\n"
        "up.tracks[0].notes['velocity'] += 1\n"
        "roll = up.pianoroll(step=0.05, unit='second', mode='onset')\n"
        "for event in varnix.iter_events(up.dumps()):\n"
        "    print(event.track + event.status)\n"
        "with varnix.iter_events(b'', batch=8) as batches:\n"
        "    for batch in batches:\n"
        "        print(batch['tick'])\n"
        "for path, result in varnix.read_many(['a.mid'], workers=2):\n"
        "    print(path, isinstance(result, Exception))\n"
        "version: str = varnix.__version__\n"
        # A mistake the stubs must catch: transpose takes an int.
        "bad = score.transpose('up')\n")
    env = dict(os.environ, MYPYPATH=package)
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir",
                           str(tmp_path / "cache"), str(usage)], capture_output=True, text=True, env=env)
    errors = [line for line in done.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and "usage.py:14:" in errors[0] and "transpose" in errors[0], done.stdout


def test_dir_holds_the_public_names_alone():
    names = dir(varnix)
    assert names == sorted(varnix.__all__ + ["__version__"])
    assert not [n for n in names if n.startswith("_") and n != "__version__"]
    for name in varnix.__all__:
        assert getattr(varnix, name) is not None


def test_version_is_the_projects():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt"), encoding="utf-8") as f:
        version = re.search(r"project\(varnix VERSION ([0-9.]+)", f.read()).group(1)
    assert varnix.__version__ == version


@pytest.mark.parametrize("snake,old", [("note_on", "noteon"), ("note_off", "noteoff"),
                                       ("pitch_bend", "pitchbend"), ("end_track", "endtrack"),
                                       ("end_of_track", "endoftrack")])
def test_writer_snake_case_names_and_their_aliases(tmp_path, snake, old):
    paths = []
    for name in (snake, old):
        path = tmp_path / f"{name}.mid"
        with varnix.Writer(path) as w:
            w.header(0, 1, 96)
            w.track()
            call = getattr(w, name)
            if name in ("note_on", "noteon"):
                call(0, 60, 100)
            elif name in ("note_off", "noteoff"):
                call(0, 60)
            elif name in ("pitch_bend", "pitchbend"):
                call(0, 100)
            else:
                w.time(5)
                call()
        paths.append(path.read_bytes())
    assert paths[0] == paths[1]


def test_events_are_named_records_and_batches_of_arrays():
    events = list(varnix.iter_events(SONG))
    assert events == [tuple(e) for e in events]
    assert [(e.track, e.tick, e.status, e.data1, e.data2) for e in events] == [
        (2, 0, 0xC0, 5, 0), (2, 0, 0x90, 60, 100), (2, 96, 0x80, 60, 64), (2, 96, 0x90, 62, 100),
        (2, 192, 0x90, 62, 0), (2, 192, 0xB0, 7, 100)]
    assert isinstance(events[0], varnix.Event)
    for merged in (False, True):
        for size in (1, 4, 100):
            batches = list(varnix.iter_events(SONG, merged=merged, batch=size))
            assert [len(b) for b in batches] == [min(size, 6 - i) for i in range(0, 6, size)]
            joined = np.concatenate(batches)
            assert joined.dtype == varnix.EVENT_DTYPE
            assert joined.tolist() == [tuple(e) for e in varnix.iter_events(SONG, merged=merged)]


def test_the_iterator_is_a_context_manager():
    with varnix.iter_events(SONG) as events:
        first = next(events)
    assert first.status == 0xC0
    assert list(events) == []
    with varnix.iter_events(SONG, batch=2) as batches:
        assert len(next(batches)) == 2
    assert list(batches) == []


def test_file_objects_wherever_a_path_or_bytes_are(tmp_path):
    path = tmp_path / "song.mid"
    path.write_bytes(SONG)
    expected = [tuple(e) for e in varnix.iter_events(SONG)]
    with open(path, "rb") as f:
        assert [tuple(e) for e in varnix.iter_events(f)] == expected
    assert varnix.read(io.BytesIO(SONG)).notes().tolist() == varnix.read(SONG).notes().tolist()
    with open(path, "r") as f:
        with pytest.raises(ValueError, match="binary mode"):
            varnix.read(f)
    # Written into file objects: the writer, write() and Score.save.
    out = io.BytesIO()
    with varnix.Writer(out) as w:
        w.header(0, 1, 96)
        w.track()
        w.note_on(0, 60, 100)
        w.time(96)
        w.note_off(0, 60)
    assert varnix.read(out.getvalue()).notes()[["key", "start", "end"]].tolist() == [(60, 0, 96)]
    notes = varnix.read(SONG).notes()
    out = io.BytesIO()
    varnix.write(out, notes, division=96)
    assert varnix.read(out.getvalue()).notes()[["key", "start", "end"]].tolist() == notes[["key", "start", "end"]].tolist()
