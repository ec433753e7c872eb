// Finding the sound font to render with: the one named on the command line,
// else the one VARNIX_SOUNDFONT names, else the first of the places where
// Debian's General MIDI sound fonts are installed.
#ifndef VARNIX_SMFRENDER_SOUNDFONT_H
#define VARNIX_SMFRENDER_SOUNDFONT_H

#include <string>
#include <vector>

namespace render {

constexpr char kSoundfontVariable[] = "VARNIX_SOUNDFONT";
// Debian's General MIDI sound fonts: the alternative that the installed ones
// provide, then each package's own file.
constexpr const char* kSoundfontPlaces[] = {
    "/usr/share/sounds/sf2/default-GM.sf2",
    "/usr/share/sounds/sf2/FluidR3_GM.sf2",  // fluid-soundfont-gm
    "/usr/share/sounds/sf2/TimGM6mb.sf2",    // timgm6mb-soundfont
    "/usr/share/sounds/sf3/default-GM.sf3",
};
constexpr char kSoundfontPackages[] =
    "fluid-soundfont-gm (good sound) or timgm6mb-soundfont (6 MB)";

struct SoundfontChoice {
  std::string path;    // empty when none was found
  std::string origin;  // "--soundfont", the variable's name, or "" for a standard place
};

// `option`: the --soundfont argument or null; `variable`: the variable's
// value or null (an empty value counts as unset).  A named file is taken as
// it is, even when it does not exist, so that the message names it; among
// `places` the first existing one is taken.
SoundfontChoice findsoundfont(const char* option, const char* variable,
                              const std::vector<std::string>& places);
// The standard places as a list.
std::vector<std::string> standardplaces();
// The message when no sound font was found: the places searched and the
// packages to install.
std::string nosoundfont(const std::vector<std::string>& places);

}  // namespace render

#endif
