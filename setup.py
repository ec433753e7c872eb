"""Builds the Python package varnix (python/varnix) with its compiled module
over the C++ library: pip install --no-build-isolation .

Needs a C++17 compiler, python3-dev, pybind11 (Debian: python3-pybind11) and
setuptools; nothing is downloaded.  NumPy is the one run-time dependency.
"""

import glob
import os
import re
import subprocess

from pybind11.setup_helpers import Pybind11Extension, build_ext
from setuptools import setup

here = os.path.dirname(os.path.abspath(__file__))


def version():
    # The project's version, as the top-level CMakeLists.txt gives it.
    with open(os.path.join(here, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(varnix VERSION ([0-9.]+)", f.read()).group(1)


def sources(pattern):
    # Relative to this folder, as setuptools wants them.
    return sorted(os.path.relpath(p, here) for p in glob.glob(os.path.join(here, pattern)))


def rendering():
    """Rendering to audio, the module varnix._audio over smfrender's core,
    when pkg-config finds FluidSynth and libsndfile; a module of its own, so
    that importing varnix does not load them."""
    try:
        flags = subprocess.run(
            ["pkg-config", "--cflags", "--libs", "fluidsynth", "sndfile"],
            check=True, capture_output=True, text=True,
        ).stdout.split()
    except (OSError, subprocess.CalledProcessError):
        print("varnix: FluidSynth or libsndfile not found by pkg-config: no rendering to audio")
        return []
    core = ["render.cpp", "audiofile.cpp", "soundfont.cpp"]
    return [Pybind11Extension(
        "varnix._audio",
        ["python/src/render.cpp"] + [os.path.join("tools", "smfrender", name) for name in core]
        + sources("varnix/*.cpp"),
        include_dirs=[".", "tools/smfrender"] + [f[2:] for f in flags if f.startswith("-I")],
        libraries=[f[2:] for f in flags if f.startswith("-l")],
        library_dirs=[f[2:] for f in flags if f.startswith("-L")],
        cxx_std=17,
    )]


module = Pybind11Extension(
    "varnix._varnix",
    [p for p in sources("python/src/*.cpp") if os.path.basename(p) != "render.cpp"] + sources("varnix/*.cpp"),
    include_dirs=["."],
    define_macros=[("VARNIX_PYTHON_VERSION", '"%s"' % version())],
    cxx_std=17,
)

setup(
    name="varnix",
    version=version(),
    description="Standard MIDI Files as NumPy arrays, read and written by the varnix C++ library",
    packages=["varnix"],
    package_dir={"": "python"},
    package_data={"varnix": ["py.typed", "*.pyi"]},
    ext_modules=[module] + rendering(),
    cmdclass={"build_ext": build_ext},
    install_requires=["numpy"],
    python_requires=">=3.7",
    zip_safe=False,
    # Away from build/, the folder of the CMake build.
    options={"build": {"build_base": "build-pip"}},
)
