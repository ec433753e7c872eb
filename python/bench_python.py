#!/usr/bin/env python3
"""Times the Python module beside the C++ reader and mido, side by side in
one run, with each one's peak resident memory.

    /usr/bin/python3 python/bench_python.py [--build DIR] [--megabytes 20]
        [--mido-megabytes 2] [--tracks 16] [--genmidi PROGRAM] [--repeat 3]
        [--busy N]

Every measurement runs in a fresh process (so that peak memory is its own),
--repeat times, and the fastest run counts; the time is that of the reading
alone, without starting Python or importing modules.  Memory is given twice:
the process's peak, and beside it ("work MB") what the timed work added at
its peak to what the process held before it (the interpreter, the imports,
an untimed read), which is the memory of the result itself.  On the large
file each row's runs are taken in turn with runs of the C++ reader, and its
ratio is to the best C++ time of its own row and those; beside the fastest
run stands the median of the row's runs, and beside that ratio the ratio of
the medians, which shows how the row fares on a shared machine (fresh memory
that is slow to come, threads that wait for a core).  The files
come from the benchmark's generator (bench/genmidi.cpp: notes with running
status, controllers, pitch bend, tempo changes, text and sysex), compiled
here with c++ unless --genmidi names a built one.  The module is imported
from DIR/python (a build with -DVARNIX_BUILD_PYTHON=ON, by default ./build)
or from where Python finds it.  With --busy N, N processes that only spin
(`yes` into /dev/null) run beside every measurement, as other work on a
shared machine does: the rows that read in parallel must hold their ratios
there too.

Rows, each on the same file as its reference:
  C++ cursor          the library's cursor counting every event (file order)
  read().notes()      the whole file into a notes array   (reference: C++)
  read().events()     every channel message as an array, in file order
                      and merged                          (reference: mido)
  iter_events         one tuple per channel message       (reference: mido)
  mido                mido.MidiFile, every message of every track

Beside the peer (symusic, from --peer, by default the shared peers folder;
the rows are left out when it cannot be imported), on generated files of
--peer-megabytes (20, 13 and 0.2 MB by default) and on the readable files of
the shared corpus read in a loop:
  load()              varnix.load: the whole file as a score (peer: Score)
  notes               read().notes() (peer: Score, then every track's
                      notes.numpy())
  events()            read().events() (peer: Score)
  save                score.dumps() of a loaded score (peer: dump_midi)
and, with --batch-files N (100000 by default, 0 for none), files per second
of read_many over N copies of the corpus files (hard links) with --workers
threads, against the peer's Score in a process pool of as many workers.
"""

import argparse
import os
import statistics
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
    "cpp": ("import varnix", "n = varnix._varnix.count_events(path.encode())"),
    "read": ("import varnix", "n = varnix.read(path).ntracks"),
    "notes": ("import varnix", "n = len(varnix.read(path).notes())"),
    "events": ("import varnix", "n = len(varnix.read(path).events(merged=False))"),
    "events_merged": ("import varnix", "n = len(varnix.read(path).events())"),
    "events_only": ("import varnix\nsong = varnix.read(path)", "n = len(song.events(merged=False))"),
    "iter": ("import varnix", "n = sum(1 for _ in varnix.iter_events(path))"),
    "iter_merged": ("import varnix", "n = sum(1 for _ in varnix.iter_events(path, merged=True))"),
    "mido": ("import mido", "n = 0\nfor track in mido.MidiFile(path).tracks:\n    for message in track:\n        n += 1"),
    # Beside the peer; a path that is a folder is a loop over its files.
    "load": ("import varnix\nfrom __main__ import files", "n = sum(len(varnix.load(p).tracks) for p in files(path))"),
    "peer_load": ("import symusic\nfrom __main__ import files",
                  "n = sum(len(symusic.Score(p).tracks) for p in files(path))"),
    "notes_any": ("import varnix\nfrom __main__ import files", "n = sum(len(varnix.read(p).notes()) for p in files(path))"),
    "peer_notes": ("import symusic\nfrom __main__ import files",
                   "n = sum(len(t.notes.numpy()['time']) for p in files(path) for t in symusic.Score(p).tracks)"),
    "events_any": ("import varnix\nfrom __main__ import files", "n = sum(len(varnix.read(p).events()) for p in files(path))"),
    "save": ("import varnix\nfrom __main__ import files\nscores = [varnix.load(p) for p in files(path)]",
             "n = sum(len(s.dumps()) for s in scores)"),
    "peer_save": ("import symusic, tempfile, os\nfrom __main__ import files\n"
                  "scores = [symusic.Score(p) for p in files(path)]\nout = tempfile.mktemp(suffix='.mid')",
                  "n = 0\nfor s in scores:\n    s.dump_midi(out)\n    n += os.path.getsize(out)\nos.unlink(out)"),
    "many": ("import varnix, os\nworkers = int(os.environ['BENCH_WORKERS'])",
             "n = sum(1 for _, r in varnix.read_many(path, workers=workers, progress=False)\n"
             "        if not isinstance(r, Exception))"),
    "peer_many": ("import os, concurrent.futures\nfrom __main__ import files, peer_one\n"
                  "workers = int(os.environ['BENCH_WORKERS'])\npaths = files(path)",
                  "with concurrent.futures.ProcessPoolExecutor(workers) as pool:\n"
                  "    n = sum(pool.map(peer_one, paths, chunksize=64))"),
}


def files(path):
    """The path, or the files of a folder (its whole tree), sorted."""
    if not os.path.isdir(path):
        return [path]
    found = []
    for root, _, names in os.walk(path):
        found.extend(os.path.join(root, name) for name in names)
    return sorted(found)


def peer_one(path):
    """1 when the peer reads the file (in a worker process of its pool)."""
    import symusic
    try:
        symusic.Score(path)
        return 1
    except Exception:
        return 0


def child(case, path):
    """Runs one case in this process and prints 'seconds count'."""
    import warnings

    # What the readers warn about costs them nothing worth timing here.
    warnings.simplefilter("ignore")
    setup, work = CASES[case]
    scope = {"path": path}
    exec(setup, scope)
    # What the process holds before the timed work (the interpreter, the
    # imports, an untimed read), so that the work's own memory is the peak
    # beyond it.
    with open("/proc/self/statm") as statm:
        before = int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
    start = time.perf_counter()
    exec(work, scope)
    print(f"{time.perf_counter() - start:.6f} {scope['n']} {before}")


def measure(case, path, pythonpath):
    """(seconds, count, peak resident MB, MB the timed work added to the
    process's resident memory at its peak) of one case in a fresh process."""
    env = dict(os.environ, PYTHONPATH=pythonpath)
    process = subprocess.Popen([sys.executable, __file__, "--child", case, path],
                               stdout=subprocess.PIPE, env=env, text=True)
    out = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    process.stdout.close()
    if status != 0:
        raise SystemExit(f"bench_python: case {case} failed")
    seconds, count, before = out.split()
    return float(seconds), int(count), usage.ru_maxrss / 1024, max(0, usage.ru_maxrss - int(before)) / 1024


def genmidi(work, given):
    if given:
        return given
    program = os.path.join(work, "genmidi")
    sources = [os.path.join(SOURCE, "bench", "genmidi.cpp"), os.path.join(SOURCE, "bench", "floorreader.cpp")] + sorted(
        os.path.join(SOURCE, "varnix", f) for f in os.listdir(os.path.join(SOURCE, "varnix"))
        if f.endswith(".cpp"))
    print("compiling the generator ...", flush=True)
    subprocess.run(["c++", "-O2", "-std=c++17", "-I", SOURCE, "-I", os.path.join(SOURCE, "bench"),
                    "-o", program] + sources, check=True)
    return program


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--shrink", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--megabytes", type=int, default=20)
    parser.add_argument("--mido-megabytes", type=int, default=2)
    parser.add_argument("--tracks", type=int, default=16)
    parser.add_argument("--genmidi")
    parser.add_argument("--repeat", type=int, default=3, help="runs per row; the fastest counts")
    shared = os.environ.get("VARNIX_SHARED_DIR", os.path.join(SOURCE, "..", "shared"))
    parser.add_argument("--peer", default=os.path.join(shared, "peers", "python"),
                        help="folder holding the peer's package (symusic)")
    parser.add_argument("--peer-megabytes", default="20,13,0.2")
    parser.add_argument("--corpus", default=os.path.join(shared, "corpus", "midi"))
    parser.add_argument("--batch-files", type=int, default=100000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--only-peer", action="store_true", help="the rows beside the peer alone")
    parser.add_argument("--busy", type=int, default=0, help="spinning processes beside the measurements")
    args = parser.parse_args()
    if args.child:
        return child(*args.child)
    if args.shrink:
        return shrink(args.shrink[0], float(args.shrink[1]))
    spinners = [subprocess.Popen(["yes"], stdout=subprocess.DEVNULL) for _ in range(args.busy)]
    if spinners:
        print(f"with {len(spinners)} spinning processes beside every measurement")
    try:
        measureall(args)
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()


def measureall(args):

    pythonpath = os.path.join(args.build, "python")
    peer = subprocess.run([sys.executable, "-c", "import symusic"], capture_output=True,
                          env=dict(os.environ, PYTHONPATH=args.peer)).returncode == 0
    if peer:
        pythonpath = os.pathsep.join([pythonpath, args.peer])
    else:
        print(f"the peer (symusic) cannot be imported from {args.peer}: its rows are left out")
    os.environ["BENCH_WORKERS"] = str(args.workers)
    with tempfile.TemporaryDirectory() as work:
        generator = genmidi(work, args.genmidi)
        big = os.path.join(work, "big.mid")
        small = os.path.join(work, "small.mid")
        subprocess.run([generator, "write", big, str(args.megabytes), str(args.tracks)], check=True)
        subprocess.run([generator, "write", small, str(args.mido_megabytes), str(args.tracks)], check=True)

        print(f"{'':34}{'seconds':>9}{'median':>9}{'items':>10}{'peak MB':>9}{'work MB':>9}  ratio")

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
            median = statistics.median(r[0] for r in runs)
            count, peak, added = runs[0][1], max(r[2] for r in runs), max(r[3] for r in runs)
            if besides:
                reference = (min([reference[0]] + besides),)
            ratio = ""
            if reference and inverse == "ours":
                ratio = f"{reference[0] / seconds:8.2f}  ours / the peer's"
            elif reference:
                factor = reference[0] / seconds if inverse else seconds / reference[0]
                ratio = f"{factor:8.1f}x " + ("faster than the reference" if inverse else "the reference's time")
                if besides and not inverse:
                    # Medians of the runs taken in turn: what a run costs
                    # typically, where the best runs show what it can.
                    ratio += f", {median / statistics.median(besides):.1f}x in median"
            print(f"{label:34}{seconds:9.3f}{median:9.3f}{count:10d}{peak:9.1f}{added:9.1f}  {ratio}", flush=True)
            return seconds, count, peak

        if peer:
            peerrows(args, work, generator, row)
        if args.only_peer:
            return

        mb = os.path.getsize(big) / 1e6
        print(f"-- {mb:.1f} MB, {args.tracks} tracks")
        cpp = row("C++ cursor (events)", "cpp", big)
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
        row("C++ cursor (events)", "cpp", small, mido, inverse=True)


def readable(corpus, into):
    """Hard links to the corpus files both readers read, in `into`."""
    os.makedirs(into, exist_ok=True)
    kept = []
    for name in sorted(os.listdir(corpus)):
        if not name.endswith(".mid"):
            continue
        done = subprocess.run([sys.executable, "-c", "import sys, warnings, varnix, symusic\n"
                               "warnings.simplefilter('ignore')\nvarnix.load(sys.argv[1]); symusic.Score(sys.argv[1])",
                               os.path.join(corpus, name)], capture_output=True,
                              env=dict(os.environ, PYTHONPATH=os.environ.get("BENCH_PYTHONPATH", "")))
        if done.returncode == 0:
            os.link(os.path.join(corpus, name), os.path.join(into, name))
            kept.append(name)
    return kept


def peerrows(args, work, generator, row):
    """Each row of ours beside the peer's on the same input, as a ratio."""
    def pair(label, ours, theirs, path):
        # Our runs and the peer's taken in turn, so that a busy spell of the
        # machine slows both; the best of each counts.
        pythonpath = os.environ["BENCH_PYTHONPATH"]
        mine, peers = [], []
        for _ in range(args.repeat):
            mine.append(measure(ours, path, pythonpath))
            peers.append(measure(theirs, path, pythonpath))
        for name, runs, reference in (("  ours", mine, None), ("  peer", peers, min(mine))):
            seconds, count = min(runs)[0], runs[0][1]
            peak, added = max(r[2] for r in runs), max(r[3] for r in runs)
            ratio = f"{reference[0] / seconds:8.2f}  ours / the peer's" if reference else ""
            print(f"{label if reference is None else name:34}{seconds:9.3f}{count:10d}{peak:9.1f}{added:9.1f}  {ratio}",
                  flush=True)

    os.environ["BENCH_PYTHONPATH"] = os.pathsep.join([os.path.join(args.build, "python"), args.peer])
    for megabytes in filter(None, args.peer_megabytes.split(",")):
        path = os.path.join(work, f"peer-{megabytes}.mid")
        # The generator takes whole megabytes: a smaller file is cut from a
        # 1 MB one at a track boundary by writing fewer tracks' worth.
        whole = max(1, int(float(megabytes)))
        tracks = args.tracks if float(megabytes) >= 1 else 1
        subprocess.run([generator, "write", path, str(whole), str(tracks)], check=True)
        if float(megabytes) < 1:
            # In a process of its own: a child's peak memory starts from its
            # parent's, which must stay that of a process without the module.
            subprocess.run([sys.executable, __file__, "--shrink", path, megabytes], check=True,
                           env=dict(os.environ, PYTHONPATH=os.path.join(args.build, "python")))
        print(f"-- {os.path.getsize(path) / 1e6:.2f} MB generated: ours, then the peer's time as a multiple of ours")
        pair("load()", "load", "peer_load", path)
        pair("read().notes() / notes.numpy()", "notes_any", "peer_notes", path)
        pair("read().events() / Score()", "events_any", "peer_load", path)
        pair("score.dumps() / dump_midi()", "save", "peer_save", path)

    corpus = os.path.join(work, "corpus")
    os.environ["BENCH_PYTHONPATH"] = os.pathsep.join([os.path.join(args.build, "python"), args.peer])
    kept = readable(args.corpus, corpus)
    print(f"-- the {len(kept)} corpus files both read, in a loop")
    pair("load()", "load", "peer_load", corpus)
    pair("read().notes() / notes.numpy()", "notes_any", "peer_notes", corpus)
    pair("score.dumps() / dump_midi()", "save", "peer_save", corpus)

    if args.batch_files and kept:
        many = os.path.join(work, "many")
        for i in range(args.batch_files):
            folder = os.path.join(many, f"{i // 1000:03d}")
            if i % 1000 == 0:
                os.makedirs(folder)
            name = kept[i % len(kept)]
            os.link(os.path.join(corpus, name), os.path.join(folder, f"{i}-{name}"))
        print(f"-- read_many over {args.batch_files} files, {args.workers} workers (seconds; the peer in a process pool)")
        pair("read_many", "many", "peer_many", many)


def shrink(path, megabytes):
    """Cuts a one-track generated file to about `megabytes`, ending its track
    after the last whole event that fits (the generator's events are read
    back with the library's own reader to find it)."""
    import varnix

    score = varnix.load(path)
    track = score.tracks[0]
    notes = track.notes
    keep = max(1, int(len(notes) * megabytes))
    limit = int(notes["start"][keep - 1])
    for kind in varnix.Track.__slots__[:-1]:
        array = getattr(track, kind)
        field = "start" if kind == "notes" else "tick"
        setattr(track, kind, array[array[field] <= limit])
    track.end = None
    score.save(path)


if __name__ == "__main__":
    main()
