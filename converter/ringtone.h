// The ring-tone conversion of tonquil.
//
// A ring tone is one line of text:
//
//   title:d=4,o=6,b=63:8c#6.,p,a5,...
//
// the title, the defaults for duration (d), octave (o) and tempo in beats per
// minute (b), then the notes: [duration] letter [#] [.] [octave digit] [.].
// The melody becomes one format 0 track of 96 ticks per quarter note on
// channel 0, and a character picture of it (32 characters per whole note) is
// printed as the notes are read.
#ifndef TONQUIL_RINGTONE_H
#define TONQUIL_RINGTONE_H

#include <cstdint>
#include <cstdio>

#include "varnix/smfwriter.h"

// The converter's writer: reports write failures like any SmfFile and
// remembers that the output is not what it should be.
class TonquilWriter : public SmfWriter {
public:
  // `failed` is set to 1 at the first failed write, which alone is said; it
  // must outlive the writer, since the last write-back happens while the
  // writer is destroyed.
  TonquilWriter(const char* name, uint8_t* failed);
  // Completes the file through finish(), while error() still reaches this class.
  ~TonquilWriter() override;
  void error(const char* text) override;

protected:
  uint8_t* failed_;
};

// Reads the ring tone from `input` (named `inname` in messages) and writes it
// through `writer`, which must be freshly opened; the trace goes to `trace`,
// every message to stderr.  Returns 0 when the melody was converted, 1 after
// an error that ends the conversion (the writer is then left unfinished).
// The caller completes the file by destroying the writer.  When
// `writefailed` (a TonquilWriter's flag) becomes 1, the conversion stops at
// the next note and returns 1: what follows could not be written either.
int convertringtone(FILE* input, const char* inname, SmfWriter& writer, FILE* trace,
                    const uint8_t* writefailed = nullptr);

#endif
