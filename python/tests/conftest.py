"""Shared helpers of the Python tests: hex byte strings, the shared corpus,
the notes example program."""

import glob
import os
import re

import pytest

SHARED_DIR = os.environ.get(
    "VARNIX_SHARED_DIR",
    os.path.join(os.path.dirname(__file__), "..", "..", "..", "shared"),
)


def hexbytes(text):
    """"4D 54 68 64  # MThd" -> bytes: hex pairs, blanks ignored, '#' starts a
    comment, 'abc' stands for the ASCII bytes of abc."""
    out = b""
    for part in re.split(r"('[^']*')", re.sub(r"#[^\n]*", "", text)):
        out += part[1:-1].encode("ascii") if part.startswith("'") else bytes.fromhex("".join(part.split()))
    return out


def header(fmt, ntracks, division):
    return hexbytes(f"4D546864 00000006 {fmt:04X} {ntracks:04X} {division:04X}")


def track(body):
    data = hexbytes(body)
    return hexbytes("4D54726B") + len(data).to_bytes(4, "big") + data


def in_ci():
    ci = os.environ.get("CI", "")
    return ci not in ("", "0", "false")


def skip_unless(condition, why):
    """Skips the test with a plain reason when an optional input is missing;
    in CI, where every input must be there, fails it instead."""
    if not condition:
        if in_ci():
            pytest.fail(f"required in CI: {why}")
        pytest.skip(f"skipped: {why}")


def corpus_files():
    files = sorted(glob.glob(os.path.join(SHARED_DIR, "corpus", "midi", "*.mid")))
    return files


NO_CORPUS = f"shared corpus not found at {SHARED_DIR}/corpus/midi (set VARNIX_SHARED_DIR)"


@pytest.fixture(scope="session")
def corpus():
    files = corpus_files()
    skip_unless(files, NO_CORPUS)
    return files


def corpus_params():
    """One parameter per corpus file, named after it; one row that skips (or
    fails in CI) when the corpus is missing."""
    files = corpus_files()
    if not files:
        return [pytest.param(None, id="no_corpus")]
    return [pytest.param(f, id=os.path.basename(f)[:-4].replace("-", "_")) for f in files]


@pytest.fixture(autouse=True)
def _corpus_row(request):
    # The row of a missing corpus: the test body never runs on it.
    if "path" in getattr(request, "fixturenames", ()) and request.node.name.endswith("[no_corpus]"):
        skip_unless(False, NO_CORPUS)
