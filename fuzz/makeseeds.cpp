// Writes the project's own seed inputs into fuzz/seeds/<name>/: small MIDI
// files made with the writer (every kind of event, data larger than the
// reader's window, data before the header, running status, system exclusive
// in its three forms), each with a few option words in front; operation
// streams for the writer target; ring tones for the converter.
//
//   fuzz_makeseeds SEEDS_FOLDER      (the target is built on request only)
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "varnix/smfwriter.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes readfile(const std::string& path) {
  Bytes out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    int c;
    while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<unsigned char>(c));
    std::fclose(f);
  }
  return out;
}

void writefile(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    return;
  }
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Every kind of event the writer has, over two tracks.
void allevents(SmfWriter& w) {
  w.header(1, 0, 96);
  w.track();
  const unsigned char name[] = "all events";
  w.text(3, sizeof name - 1, name);
  w.sequencenumber(258);
  w.smpteoffset(1, 13, 2, 3, 4, 5);
  w.timesignature(6, 8, 24, 8);
  w.keysignature(-3, 1);
  const unsigned char badkey[] = {0x08, 0x00};
  w.meta(0x59, 2, badkey);
  w.tempo(500000);
  w.channelprefix(2);
  w.port(1);
  for (int16_t type = 1; type <= 0x0F; type += 7) w.text(type, 4, reinterpret_cast<const unsigned char*>("text"));
  const unsigned char seq[] = {0x00, 0x01, 0x02};
  w.meta(0x7F, 3, seq);
  w.gmreset();
  w.gsreset();
  w.gsexit();
  w.xgreset();
  const unsigned char body[] = {0x43, 0x10, 0x4C, 0x00};
  w.sysex(4, body);
  w.track();
  w.program(0, 11);
  w.bankselect(0, 1);
  w.modulation(0, 2);
  w.volume(0, 100);
  w.pan(0, 64);
  w.sustain(0, 127);
  w.reverb(0, 40);
  w.chorus(0, 30);
  w.control(0, 20, 5);
  w.pitchbendrange(0, 12);
  w.noteon(0, 60, 100);
  w.time(96);
  w.noteoff(0, 60, 0);
  w.noteon(0, 62, 100);
  w.time(48);
  w.noteoff(0, 62, 64);
  w.polyaftertouch(1, 60, 10);
  w.channelpressure(1, 20);
  w.pitchbend(1, 8192);
  w.songposition(300);
  w.songselect(3);
  w.tunerequest();
  w.timingclock();
  w.start();
  w.continueplay();
  w.stop();
  w.activesensing();
  w.time(0x100000);
  w.noteon(9, 36, 90);
  w.time(10);
  w.noteoff(9, 36, 0);
}

// A meta event and a system exclusive larger than the 1024-byte window.
void largedata(SmfWriter& w) {
  w.header(0, 0, 480);
  w.track();
  const Bytes text(1100, 'x');
  w.text(1, static_cast<uint16_t>(text.size()), text.data());
  Bytes body(1500, 0x11);
  body.back() = 0xF7;
  w.sysex(static_cast<int16_t>(body.size()), body.data());
  w.noteon(3, 64, 90);
  w.time(480);
  w.noteoff(3, 64, 0);
}

// Two tracks whose events interleave in time, with tempo changes.
void interleaved(SmfWriter& w) {
  w.header(1, 0, 96);
  w.track();
  for (int i = 0; i < 8; ++i) {
    w.tempo(400000 + 20000 * i);
    w.noteon(0, 60 + i, 100);
    w.time(96);
    w.noteoff(0, 60 + i, 0);
  }
  w.track();
  w.time(48);
  for (int i = 0; i < 8; ++i) {
    w.noteon(1, 72 - i, 90);
    w.time(96);
    w.noteoff(1, 72 - i, 0);
  }
}

Bytes written(void (*make)(SmfWriter&), const std::string& path) {
  {
    SmfWriter w(path.c_str());
    make(w);
  }
  return readfile(path);
}

// Hand-made files for what the writer never writes.
const Bytes kHandmade[] = {
    // 16 bytes of other data, a header of length 8, running status, a note
    // after a real-time byte, sysex without a prefix and as F7, garbage after
    // the end of track.
    {'j', 'u', 'n', 'k', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
     'M', 'T', 'h', 'd', 0, 0, 0, 8, 0, 0, 0, 1, 0, 96, 0xAA, 0xBB,
     'M', 'T', 'r', 'k', 0, 0, 0, 36,
     0x00, 0x90, 0x3C, 0x64, 0x00, 0xF8, 0x00, 0x3E, 0x64, 0x60, 0x3C, 0x00,
     0x00, 0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7,
     0x00, 0xF7, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7,
     0x00, 0xFF, 0x2F, 0x00, 0x00, 0xFE},
    // A time-code division, a delta time of 2^24 in the first track.
    {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 2, 0xE7, 0x28,
     'M', 'T', 'r', 'k', 0, 0, 0, 8, 0x88, 0x80, 0x80, 0x00, 0x90, 0x3C, 0x64, 0x00,
     'M', 'T', 'r', 'k', 0, 0, 0, 4, 0x00, 0xFF, 0x2F, 0x00},
};

const char* const kOptionWords[] = {"0000", "07FD", "000C", "0411", "0800", "2001"};

void midiseeds(const std::string& root, const std::vector<std::pair<std::string, Bytes>>& files) {
  for (const char* target : {"reader", "readerfile", "filememory", "copier", "merger", "mergeplain", "notes", "arrays"}) {
    const std::string dir = root + "/" + target;
    ::mkdir(dir.c_str(), 0755);
    for (const auto& [name, bytes] : files) {
      for (const char* word : kOptionWords) {
        const unsigned long value = std::stoul(word, nullptr, 16);
        Bytes input{static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
        input.insert(input.end(), bytes.begin(), bytes.end());
        writefile(dir + "/" + name + "-" + word, input);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_makeseeds SEEDS_FOLDER\n");
    return 2;
  }
  const std::string root = argv[1];
  ::mkdir(root.c_str(), 0755);
  const std::string scratch = root + "/.scratch.mid";
  std::vector<std::pair<std::string, Bytes>> files{
      {"allevents", written(allevents, scratch)},
      {"largedata", written(largedata, scratch)},
      {"interleaved", written(interleaved, scratch)},
      {"handmade-1", kHandmade[0]},
      {"handmade-2", kHandmade[1]},
  };
  std::remove(scratch.c_str());
  midiseeds(root, files);

  const std::string conv = root + "/converter";
  ::mkdir(conv.c_str(), 0755);
  const char* const tunes[] = {
      "x:d=4,o=5,b=120:c,p",
      "Tune:d=8,o=6,b=200:4c#6.,p,a5,32a5,16e.,h#4,b,p5,0c,8g.7,\n",
      "x::c",
      "x:d=4:c d,e",
      "x:d=0,o=9,b=3:g#.,c,",
  };
  int i = 0;
  for (const char* tune : tunes) {
    const std::string text = tune;
    writefile(conv + "/tune-" + std::to_string(++i), Bytes(text.begin(), text.end()));
  }

  // Writer operation streams: op, status, length, data (see writer_fuzz.cpp).
  const std::string wr = root + "/writer";
  ::mkdir(wr.c_str(), 0755);
  const Bytes streams[] = {
      {0x00, 0x90, 0x02, 0x3C, 0x64, 0x01, 0xF0, 0x04, 0x41, 0x10, 0xF7, 0x03,
       0x03, 0x01, 0x03, 0x61, 0x62, 0x63, 0x02, 0xFF, 0x00},
      {0x05, 0x00, 0x00, 0x0C, 0x05, 0x02, 0x40, 0x00, 0x0D, 0x01, 0x00, 0x0E, 0x03, 0x00,
       0x0F, 0x02, 0x00, 0x06, 0xC0, 0x01, 0x05, 0x07, 0x51, 0x03, 0x07, 0xA1, 0x20,
       0x08, 0x00, 0x04, 0x43, 0x10, 0x4C, 0x00, 0x09, 0x00, 0x00, 0x0A, 0x00, 0x00,
       0x10, 0x00, 0x00, 0x0B, 0x03, 0x02, 0x68, 0x69},
  };
  i = 0;
  for (const Bytes& s : streams) writefile(wr + "/ops-" + std::to_string(++i), s);
  return 0;
}
