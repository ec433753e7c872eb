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

// The General MIDI percussion channel, 9 when counted from 0 (10 when counted
// from 1): its program changes select drum kits, its notes drum sounds.
inline constexpr int16_t gmpercussionchannel = 9;

// The General MIDI instrument name of `program` (0..127), or on channel 9, the
// percussion channel, the name of the drum kit that `program` selects.  A
// program without a name (outside 0..127, or not a kit on channel 9) is given
// as its decimal number, e.g. "128" or "-1".
const char* instrumentname(int16_t program, int16_t channel);

// What a program change selects, named for a listing: the instrument name
// on a melodic channel ("Piano"), on the percussion channel the kit with the
// word "kit" ("Dr1 kit").  A program without a name says what it is: "drum
// program 9" on the percussion channel, "program 128" elsewhere.  Tools name
// programs through this function, so that every listing spells them alike.
const char* programname(int16_t program, int16_t channel);

// The percussion name of `note` on the General MIDI drum map (notes 35..87).
// Only the low 8 bits of `note` count; another note is given as "drum N".
const char* drumname(int16_t note);

// The pitch of `note` with its octave, middle C (60) being "c4": lower case,
// sharps as "#", no space, e.g. "c#4", "c-1", "g9".  Only the low 8 bits of
// `note` count, so the octave runs from -1 to 20.
const char* notename(int16_t note);

#endif
