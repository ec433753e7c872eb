// Rendering to audio through FluidSynth: render_array and render_file of the
// compiled module, present when the module was built with FluidSynth and
// libsndfile.
#ifndef VARNIX_PYTHON_RENDERING_H
#define VARNIX_PYTHON_RENDERING_H

#include <pybind11/pybind11.h>

namespace pyvarnix {
void registerrender(pybind11::module_& m);
}

#endif
