#!/usr/bin/env python3
"""Times the Python module beside the C++ reader and mido, side by side in
one run, with each one's peak resident memory.

    /usr/bin/python3 python/bench_python.py [--build DIR] [--megabytes 20]
        [--mido-megabytes 2] [--tracks 16] [--genmidi PROGRAM] [--repeat 3]

Every measurement runs in a fresh process (so that peak memory is its own),
--repeat times, and the fastest run counts; the time is that of the reading
alone, without starting Python or importing modules.  On the large file each
row's runs are taken in turn with runs of the C++ reader, and its ratio is to
the best C++ time of its own row and those.  The files
come from the benchmark's generator (bench/genmidi.cpp: notes with running
status, controllers, pitch bend, tempo changes, text and sysex), compiled
here with c++ unless --genmidi names a built one.  The module is imported
from DIR/python (a build with -DVARNIX_BUILD_PYTHON=ON, by default ./build)
or from where Python finds it.

Rows, each on the same file as its reference:
  C++ plain reader    the counting reader of bench/countingreader.h
  read().notes()      the whole file into a notes array   (reference: C++)
  read().events()     every channel message as an array, in file order
                      and merged                          (reference: mido)
  iter_events         one tuple per channel message       (reference: mido)
  mido                mido.MidiFile, every message of every track
"""

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
# This folder holds the package's sources without the compiled module: the
# module comes from the build (or an installation) instead.
sys.path = [p for p in sys.path if os.path.abspath(p or ".") != HERE]

# Each case: what is not timed (imports, a read the row does not count),
# then what is.
CASES = {
    "cpp": ("import varnix", "n = varnix._varnix.count_events(path.encode(), path)"),
    "read": ("import varnix", "n = varnix.read(path).ntracks"),
    "notes": ("import varnix", "n = len(varnix.read(path).notes())"),
    "events": ("import varnix", "n = len(varnix.read(path).events(merged=False))"),
    "events_merged": ("import varnix", "n = len(varnix.read(path).events())"),
    "events_only": ("import varnix\nsong = varnix.read(path)", "n = len(song.events(merged=False))"),
    "iter": ("import varnix", "n = sum(1 for _ in varnix.iter_events(path))"),
    "iter_merged": ("import varnix", "n = sum(1 for _ in varnix.iter_events(path, merged=True))"),
    "mido": ("import mido", "n = 0\nfor track in mido.MidiFile(path).tracks:\n    for message in track:\n        n += 1"),
}


def child(case, path):
    """Runs one case in this process and prints 'seconds count'."""
    setup, work = CASES[case]
    scope = {"path": path}
    exec(setup, scope)
    start = time.perf_counter()
    exec(work, scope)
    print(f"{time.perf_counter() - start:.6f} {scope['n']}")


def measure(case, path, pythonpath):
    """(seconds, count, peak resident MB) of one case in a fresh process."""
    env = dict(os.environ, PYTHONPATH=pythonpath)
    process = subprocess.Popen([sys.executable, __file__, "--child", case, path],
                               stdout=subprocess.PIPE, env=env, text=True)
    out = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    process.stdout.close()
    if status != 0:
        raise SystemExit(f"bench_python: case {case} failed")
    seconds, count = out.split()
    return float(seconds), int(count), usage.ru_maxrss / 1024


def genmidi(work, given):
    if given:
        return given
    program = os.path.join(work, "genmidi")
    sources = [os.path.join(SOURCE, "bench", "genmidi.cpp")] + sorted(
        os.path.join(SOURCE, "varnix", f) for f in os.listdir(os.path.join(SOURCE, "varnix"))
        if f.endswith(".cpp"))
    print("compiling the generator ...", flush=True)
    subprocess.run(["c++", "-O2", "-std=c++17", "-I", SOURCE, "-I", os.path.join(SOURCE, "bench"),
                    "-o", program] + sources, check=True)
    return program


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--megabytes", type=int, default=20)
    parser.add_argument("--mido-megabytes", type=int, default=2)
    parser.add_argument("--tracks", type=int, default=16)
    parser.add_argument("--genmidi")
    parser.add_argument("--repeat", type=int, default=3, help="runs per row; the fastest counts")
    args = parser.parse_args()
    if args.child:
        return child(*args.child)

    pythonpath = os.path.join(args.build, "python")
    with tempfile.TemporaryDirectory() as work:
        generator = genmidi(work, args.genmidi)
        big = os.path.join(work, "big.mid")
        small = os.path.join(work, "small.mid")
        subprocess.run([generator, "write", big, str(args.megabytes), str(args.tracks)], check=True)
        subprocess.run([generator, "write", small, str(args.mido_megabytes), str(args.tracks)], check=True)

        print(f"{'':34}{'seconds':>9}{'items':>10}{'peak MB':>9}  ratio")

        def row(label, case, path, reference=None, inverse=False, beside=None):
            # The best of a few runs: other work on the machine only slows.
            # With `beside` (a quick reference case), its runs are also taken
            # in turn with this row's, and the ratio is to the best reference
            # time of all, so that a quiet spell favours neither side.
            runs, besides = [], []
            for _ in range(args.repeat):
                if beside:
                    besides.append(measure(beside, path, pythonpath)[0])
                runs.append(measure(case, path, pythonpath))
            seconds = min(r[0] for r in runs)
            count, peak = runs[0][1], max(r[2] for r in runs)
            if besides:
                reference = (min([reference[0]] + besides),)
            ratio = ""
            if reference:
                factor = reference[0] / seconds if inverse else seconds / reference[0]
                ratio = f"{factor:8.1f}x " + ("faster than the reference" if inverse else "the reference's time")
            print(f"{label:34}{seconds:9.3f}{count:10d}{peak:9.1f}  {ratio}", flush=True)
            return seconds, count, peak

        mb = os.path.getsize(big) / 1e6
        print(f"-- {mb:.1f} MB, {args.tracks} tracks")
        cpp = row("C++ plain reader (items)", "cpp", big)
        row("read()", "read", big, cpp, beside="cpp")
        row("read().notes()", "notes", big, cpp, beside="cpp")
        row("read().events(merged=False)", "events", big, cpp, beside="cpp")
        row("read().events()", "events_merged", big, cpp, beside="cpp")
        row("iter_events(merged=False)", "iter", big, cpp, beside="cpp")
        row("iter_events(merged=True)", "iter_merged", big, cpp, beside="cpp")

        mb = os.path.getsize(small) / 1e6
        print(f"-- {mb:.1f} MB, {args.tracks} tracks: against mido")
        mido = row("mido, every message (reference)", "mido", small)
        row("read().events(merged=False)", "events", small, mido, inverse=True)
        row("events(merged=False) after read()", "events_only", small, mido, inverse=True)
        row("read().events()", "events_merged", small, mido, inverse=True)
        row("iter_events(merged=False)", "iter", small, mido, inverse=True)
        row("iter_events(merged=True)", "iter_merged", small, mido, inverse=True)
        row("C++ plain reader (items)", "cpp", small, mido, inverse=True)


if __name__ == "__main__":
    main()
