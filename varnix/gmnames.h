// General MIDI names: short display names for program numbers, drum kits,
// percussion notes and note numbers.
//
// Every function returns a NUL-terminated text and never fails.  A name taken
// from a table is a constant and stays valid.  A number that has no name is
// formatted into a buffer that the function keeps for each thread; that text
// is valid until the next call of the same function in the same thread, which
// may overwrite it.  Calls in other threads leave it alone, so the functions
// may be called from any number of threads at once.
#ifndef VARNIX_GMNAMES_H
#define VARNIX_GMNAMES_H

#include <cstdint>

// The General MIDI instrument name of `program` (0..127), or on channel 9, the
// percussion channel, the name of the drum kit that `program` selects.  A
// program without a name (outside 0..127, or not a kit on channel 9) is given
// as its decimal number, e.g. "128" or "-1".
const char* instrumentname(int16_t program, int16_t channel);

// The percussion name of `note` on the General MIDI drum map (notes 35..87).
// Only the low 8 bits of `note` count; another note is given as "drum N".
const char* drumname(int16_t note);

// The pitch of `note` with its octave, middle C (60) being "c4": lower case,
// sharps as "#", no space, e.g. "c#4", "c-1", "g9".  Only the low 8 bits of
// `note` count, so the octave runs from -1 to 20.
const char* notename(int16_t note);

#endif
