// CsvMake: turns CSV records in the form smfdump prints (midicsv's record
// form, which csvmidi reads) into a Standard MIDI File through SmfWriter.
//
// One record a line: "track, time, Type, fields...", the time in ticks from
// the start of the track.  Blank lines and lines beginning with '#' are
// skipped.  The records and their fields are those of docs/smfdump.md; text
// fields are quoted, with "" for a quote, \\ for a backslash and \ooo (one to
// three octal digits) for any byte.
//
// The file is written as csvmidi writes it: running status across every
// channel message, a Note_off_c record as status 8n, the track count of the
// Header record as given, an end-of-track event at each End_track time.
//
// The input is read line by line; memory holds one line and the writer's
// window, whatever the length of the CSV.
#ifndef SMFMAKE_CSVMAKE_H
#define SMFMAKE_CSVMAKE_H

#include <cstdio>
#include <string>

// Reads the CSV from `in` (named `inname` in messages) and writes the MIDI
// file to `out`, which must be open for binary writing and seekable.
// Returns 1 on success; 0 after printing "smfmake: NAME:LINE: Record: what"
// (or "smfmake: NAME: what" for what no line carries) on `err`.
int csvmake(FILE* in, const std::string& inname, FILE* out, const std::string& outname,
            FILE* err);

#endif
