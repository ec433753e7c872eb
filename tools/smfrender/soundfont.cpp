/*
 * Picks one sound font by precedence and words the message for when there is none; only the
 * standard places are checked on disk, and both functions take that list from the caller.
 */
#include "soundfont.h"

#include <sys/stat.h>

#include <iterator>

namespace render {

std::vector<std::string> standardplaces() {
  return std::vector<std::string>(std::begin(kSoundfontPlaces), std::end(kSoundfontPlaces));
}

SoundfontChoice findsoundfont(const char* option, const char* variable,
                              const std::vector<std::string>& places) {
  if (option) return {option, "--soundfont"};
  if (variable && *variable) return {variable, kSoundfontVariable};
  for (const std::string& place : places) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts, while a directory or
    // dangling link is passed over.
    if (::stat(place.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {place, ""};
  }
  return {};
}

std::string nosoundfont(const std::vector<std::string>& places) {
  std::string text = "no sound font found: none named by --soundfont or ";
  text += kSoundfontVariable;
  text += ", and none at ";
  for (std::size_t i = 0; i < places.size(); ++i) {
    // Three places read "a, b or c": only the last index, 2, gets " or ".
    if (i) text += i + 1 == places.size() ? " or " : ", ";
    text += places[i];
  }
  text += "; install one (apt-get install ";
  text += kSoundfontPackages;
  text += ") or name one with --soundfont FILE";
  return text;
}

}  // namespace render
