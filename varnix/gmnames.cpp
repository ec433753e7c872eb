/*
 * Turns program, drum kit, percussion and note numbers into short display texts. instrumentname
 * and programname both look a program up through tablename, whose nullptr means "no name" and
 * makes them format the number instead. drumname indexes its own table by note and falls back to a
 * number in the same way, while notename builds its text from a pitch and an octave. The tables
 * are constant, so the per-thread buffers are the only state that changes.
 */
#include "varnix/gmnames.h"

#include <cstdio>
#include <iterator>

namespace {

// The index is the program number counted from 0, so the order of the entries is the mapping
// itself.
constexpr const char* kInstruments[] = {
    // 0..7 piano
    "Piano", "BritePiano", "HammerPiano", "HonkeyTonk", "NewTines", "DigiPiano",
    "Harpsicord", "Clav",
    // 8..15 chromatic percussion
    "Celesta", "Glocken", "MusicBox", "Vibes", "Marimba", "Xylophon", "Tubular",
    "Santur",
    // 16..23 organ
    "FullOrgan", "PercOrgan", "BX-3Organ", "ChurchPipe", "Positive", "Musette",
    "Harmonica", "Tango",
    // 24..31 guitar
    "ClassicGtr", "A.Guitar", "JazzGuitar", "CleanGtr", "MuteGuitar",
    "OverDrive", "DistGuitar", "RockMonics",
    // 32..39 bass
    "JazzBass", "DeepBass", "PickBass", "FretLess", "SlapBass1", "SlapBass2",
    "SynthBass1", "SynthBass2",
    // 40..47 strings
    "Violin", "Viola", "Cello", "ContraBass", "TremoloStr", "Pizzicato", "Harp",
    "Timpani",
    // 48..55 ensemble
    "Marcato", "SlowString", "AnalogPad", "StringPad", "Choir", "DooVoice",
    "Voices", "OrchHit",
    // 56..63 brass
    "Trumpet", "Trombone", "Tuba", "MutedTrumpet", "FrenchHorn", "Brass",
    "SynBrass1", "SynBrass2",
    // 64..71 reed
    "SopranoSax", "AltoSax", "TenorSax", "BariSax", "SweetOboe", "EnglishHorn",
    "BasoonOboe", "Clarinet",
    // 72..79 pipe
    "Piccolo", "Flute", "Recorder", "PanFlute", "Bottle", "Shakuhachi",
    "Whistle", "Ocarina",
    // 80..87 synth lead
    "SquareWave", "SawWave", "SynCalinope", "SynChiff", "Charang", "AirChorus",
    "Rezzo4ths", "Bass&Lead",
    // 88..95 synth pad
    "Fantasia", "WarmPad", "PolyPad", "GhostPad", "BowedGlas", "MetalPad",
    "HaloPad", "Sweep",
    // 96..103 synth effects
    "IceRain", "SoundTrack", "Crystal", "Atmosphere", "Brightness", "Goblin",
    "EchoDrop", "StarTheme",
    // 104..111 ethnic
    "Sitar", "Banjo", "Shamisen", "Koto", "Kalimba", "Scotland", "Fiddle",
    "Shanai",
    // 112..119 percussive
    "MetalBell", "Agogo", "SteelDrums", "Woodblock", "Taiko", "Tom", "SynthTom",
    "RevCymbal",
    // 120..127 sound effects
    "FretNoise", "NoiseChiff", "Seashore", "Birds", "Telephone", "Helicopter",
    "Stadium!!", "GunShot",
};
// A forgotten comma would join two neighbouring names into one and shift all later ones; the count
// would then be 127 and the build stops here. Two swapped names still pass.
static_assert(std::size(kInstruments) == 128, "one name per program number");

// The General MIDI percussion map starts at note 35.  "Side Stick" and
// "Cabasa" appear twice: notes 86 and 82 repeat the sounds of 37 and 69.
constexpr int kFirstDrum = 35;
// Entry i names note i + kFirstDrum: note 38 is entry 3, "Acoustic Snare".
constexpr const char* kDrums[] = {
    // 35..42
    "Acoustic Bass Drum", "Bass Drum 1", "Side Stick", "Acoustic Snare",
    "Hand Clap", "Electric Snare", "Low Floor Tom", "Closed High-Hat",
    // 43..50
    "High Floor Tom", "Pedal High Hat", "Low Tom", "Open High Hat",
    "Low-Mid Tom", "High-Mid Tom", "Crash Cymbal 1", "High Tom",
    // 51..58
    "Ride Cymbal 1", "Chinese Cymbal", "Ride Bell", "Tambourine",
    "Splash Cymbal", "Cowbell", "Crash Cymbal 2", "Vibraslap",
    // 59..66
    "Ride Cymbal 2", "High Bongo", "Low Bongo", "Mute High Conga",
    "Open High Conga", "Low Conga", "High Timbale", "Low Timbale",
    // 67..74
    "High Agogo", "Low Agogo", "Cabasa", "Maracas", "Short Whistle",
    "Long Whistle", "Short Guiro", "Long Guiro",
    // 75..82
    "Claves", "High Wood Block", "Low Wood Block", "Mute Cuica", "Open Cuica",
    "Mute Triangle", "Open Triangle", "Cabasa",
    // 83..87
    "JingleBell", "Bell Tree", "Castanet", "Side Stick", "Taiko Low",
};
static_assert(std::size(kDrums) == 53, "one name per note 35..87");

// Drum kits selected by a program change on the percussion channel.
struct Kit {
  int16_t program;
  const char* name;
};
// The kit programs have gaps, so this table is searched by number instead of indexed: 25 finds
// "Dr3", 26 finds nothing.
constexpr Kit kKits[] = {
    {0, "Dr1"},  {16, "Dr2"}, {24, "Dr7"}, {25, "Dr3"},
    {32, "Dr4"}, {40, "Dr5"}, {48, "Dr8"}, {64, "Dr6"},
};
static_assert(std::size(kKits) == 8, "eight General MIDI drum kits");

// Indexed by note % 12, so it has to start at c, the pitch of note 0.
constexpr const char* kPitches[] = {"c",  "c#", "d",  "d#", "e",  "f",
                                    "f#", "g",  "g#", "a",  "a#", "b"};
static_assert(std::size(kPitches) == 12, "twelve semitones to the octave");

// The table name of `program` on `channel`, or nullptr when it has none.
const char* tablename(int16_t program, int16_t channel) {
  if (channel == gmpercussionchannel) {
    for (const Kit& kit : kKits)
      if (kit.program == program) return kit.name;
    // An unknown kit must not fall through to the instruments, or program 1 on the percussion
    // channel would be called "BritePiano".
    return nullptr;
  }
  // `program` is signed, so a negative number has to be ruled out before it is used as an index.
  if (program >= 0 && program < static_cast<int>(std::size(kInstruments)))
    return kInstruments[program];
  return nullptr;
}

}  // namespace

// Each function formats into a buffer of its own for each thread, so that
// threads never see each other's text.

const char* instrumentname(int16_t program, int16_t channel) {
  // sizeof a literal counts its NUL, so this holds the longest int16_t text exactly.
  thread_local char text[sizeof "-32768"];
  if (const char* name = tablename(program, channel)) return name;
  std::snprintf(text, sizeof text, "%d", static_cast<int>(program));
  return text;
}

const char* programname(int16_t program, int16_t channel) {
  thread_local char text[sizeof "drum program -32768"];
  const char* name = tablename(program, channel);
  if (channel == gmpercussionchannel) {
    // Both formats take one string. Without a kit name, instrumentname finds none either and
    // returns the number in its own buffer, so source and destination don't overlap: program 9
    // becomes "drum program 9".
    std::snprintf(text, sizeof text, name ? "%s kit" : "drum program %s",
                  name ? name : instrumentname(program, channel));
  } else {
    if (name) return name;
    std::snprintf(text, sizeof text, "program %d", static_cast<int>(program));
  }
  return text;
}

const char* drumname(int16_t note) {
  thread_local char text[sizeof "drum 255"];
  // The mask gives 0..255 even for negative input (-1 becomes 255), which keeps the fallback text
  // within three digits.
  const int n = note & 0xFF;
  const int index = n - kFirstDrum;
  // Notes below 35 give a negative index: 34 gives -1 and "drum 34", 87 gives 52, the last entry,
  // and 88 gives "drum 88".
  if (index >= 0 && index < static_cast<int>(std::size(kDrums)))
    return kDrums[index];
  std::snprintf(text, sizeof text, "drum %d", n);
  return text;
}

const char* notename(int16_t note) {
  // The longest text is that of note 255: "d#20" ("c#-1" is as long).
  thread_local char text[sizeof "d#20"];
  const int n = note & 0xFF;
  // Note 61 gives 61 % 12 = 1 and 61 / 12 - 1 = 4, hence "c#4". The mask above also keeps the
  // remainder from being negative.
  std::snprintf(text, sizeof text, "%s%d", kPitches[n % 12], n / 12 - 1);
  return text;
}
