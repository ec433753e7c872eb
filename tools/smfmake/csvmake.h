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
//
// As csvmidi, a bad event record is named and skipped, and the file is made
// of the others; with `stoponerror` (-z) the first one ends the conversion.
// A bad record of the file's structure (Header, Start_track, End_track,
// End_of_file) always ends it.
#ifndef SMFMAKE_CSVMAKE_H
#define SMFMAKE_CSVMAKE_H

#include <cstdio>
#include <string>

struct CsvMakeOptions {
  bool everystatus = false;  // a status byte for every event (no running status)
  bool stoponerror = false;  // the first bad record ends the conversion
  // Data values out of range (a velocity of 255) brought into range, with
  // one warning for each kind of field.
  bool clip = false;
};

// What csvmake() made of the CSV.
enum CsvMakeResult {
  kCsvFailed = 0,          // no file: the CSV could not be converted
  kCsvMade = 1,            // the file, of every record
  kCsvMadeWithErrors = 2,  // the file, without the bad records named on `err`
};

// Reads the CSV from `in` (named `inname` in messages) and writes the MIDI
// file to `out`, which must be open for binary writing and seekable.
// Each failure is said as "smfmake: NAME:LINE: Record: what" (or
// "smfmake: NAME: what" for what no line carries) on `err`.
int csvmake(FILE* in, const std::string& inname, FILE* out, const std::string& outname,
            FILE* err, const CsvMakeOptions& options = {});

#endif
