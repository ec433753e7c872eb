#include "varnix/gmnames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class Fn { Instrument, Program, Drum, Note };

struct NameCase {
  const char* name;
  Fn fn;
  int16_t number;
  int16_t channel;  // instrumentname and programname only
  const char* expected;
};

std::string callname(const NameCase& c) {
  switch (c.fn) {
    case Fn::Instrument: return instrumentname(c.number, c.channel);
    case Fn::Program: return programname(c.number, c.channel);
    case Fn::Drum: return drumname(c.number);
    case Fn::Note: return notename(c.number);
  }
  return {};
}

class GmNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(GmNames, GivesTheNameOrTheNumber) {
  EXPECT_EQ(callname(GetParam()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GmNames,
    ::testing::Values(
        // Instruments: both ends of the table, numbers outside it.
        NameCase{"first_instrument", Fn::Instrument, 0, 0, "Piano"},
        NameCase{"last_instrument", Fn::Instrument, 127, 3, "GunShot"},
        NameCase{"name_with_dash", Fn::Instrument, 18, 0, "BX-3Organ"},
        NameCase{"name_with_ampersand", Fn::Instrument, 87, 15, "Bass&Lead"},
        NameCase{"name_with_exclamation_marks", Fn::Instrument, 126, 1, "Stadium!!"},
        NameCase{"program_past_the_table", Fn::Instrument, 128, 0, "128"},
        NameCase{"program_minus_1", Fn::Instrument, -1, 0, "-1"},
        NameCase{"lowest_program", Fn::Instrument, -32768, 0, "-32768"},
        NameCase{"highest_program", Fn::Instrument, 32767, 0, "32767"},
        // Channel 9 names kits; every other channel, including 10, names
        // instruments.
        NameCase{"first_kit", Fn::Instrument, 0, 9, "Dr1"},
        NameCase{"kit_out_of_order", Fn::Instrument, 25, 9, "Dr3"},
        NameCase{"last_kit", Fn::Instrument, 64, 9, "Dr6"},
        NameCase{"program_without_kit", Fn::Instrument, 8, 9, "8"},
        NameCase{"lowest_program_on_drum_channel", Fn::Instrument, -32768, 9, "-32768"},
        NameCase{"channel_10_is_not_drums", Fn::Instrument, 0, 10, "Piano"},
        NameCase{"channel_8_is_not_drums", Fn::Instrument, 25, 8, "A.Guitar"},
        // Listings: instruments as named, kits with "kit", a number without a
        // name says what it numbers.
        NameCase{"listed_instrument", Fn::Program, 127, 0, "GunShot"},
        NameCase{"listed_kit", Fn::Program, 16, 9, "Dr2 kit"},
        NameCase{"listed_program_without_kit", Fn::Program, 9, 9, "drum program 9"},
        NameCase{"listed_lowest_program_on_drum_channel", Fn::Program, -32768, 9,
                 "drum program -32768"},
        NameCase{"listed_program_past_the_table", Fn::Program, 128, 0, "program 128"},
        NameCase{"listed_channel_10_is_not_drums", Fn::Program, 0, 10, "Piano"},
        // Drums: both ends, neighbours outside, the two repeated names, the
        // low 8 bits only.
        NameCase{"first_drum", Fn::Drum, 35, 0, "Acoustic Bass Drum"},
        NameCase{"last_drum", Fn::Drum, 87, 0, "Taiko Low"},
        NameCase{"note_below_the_drums", Fn::Drum, 34, 0, "drum 34"},
        NameCase{"note_above_the_drums", Fn::Drum, 88, 0, "drum 88"},
        NameCase{"side_stick", Fn::Drum, 37, 0, "Side Stick"},
        NameCase{"side_stick_again", Fn::Drum, 86, 0, "Side Stick"},
        NameCase{"cabasa", Fn::Drum, 69, 0, "Cabasa"},
        NameCase{"cabasa_again", Fn::Drum, 82, 0, "Cabasa"},
        NameCase{"drum_with_dash", Fn::Drum, 42, 0, "Closed High-Hat"},
        NameCase{"drum_low_8_bits_only", Fn::Drum, 300, 0, "Pedal High Hat"},
        NameCase{"drum_255", Fn::Drum, 255, 0, "drum 255"},
        NameCase{"drum_minus_1_is_255", Fn::Drum, -1, 0, "drum 255"},
        NameCase{"drum_0", Fn::Drum, 0, 0, "drum 0"},
        // Notes: pitch then octave, middle C is c4, low 8 bits only.
        NameCase{"middle_c", Fn::Note, 60, 0, "c4"},
        NameCase{"sharp", Fn::Note, 61, 0, "c#4"},
        NameCase{"octave_below_middle_c", Fn::Note, 59, 0, "b3"},
        NameCase{"octave_0", Fn::Note, 12, 0, "c0"},
        NameCase{"lowest_note", Fn::Note, 0, 0, "c-1"},
        NameCase{"sharp_in_octave_minus_1", Fn::Note, 1, 0, "c#-1"},
        NameCase{"highest_midi_note", Fn::Note, 127, 0, "g9"},
        NameCase{"note_255", Fn::Note, 255, 0, "d#20"},
        NameCase{"note_low_8_bits_only", Fn::Note, 256 + 69, 0, "a4"},
        NameCase{"note_minus_1_is_255", Fn::Note, -1, 0, "d#20"}),
    [](const auto& info) { return std::string(info.param.name); });

// A formatted name lives in the function's one buffer: the next call that
// formats replaces it, while table names are constants that stay put.
TEST(GmNamesBuffer, NextFormattedCallOverwritesTheText) {
  const char* first = drumname(34);
  ASSERT_STREQ(first, "drum 34");
  const char* second = drumname(200);
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, "drum 200");

  const char* program = instrumentname(-1, 0);
  const char* note = notename(0);
  EXPECT_STREQ(instrumentname(300, 0), "300");
  EXPECT_STREQ(program, "300");
  EXPECT_STREQ(note, "c-1");  // other functions keep their own buffer
  EXPECT_STREQ(drumname(88), "drum 88");
  EXPECT_STREQ(notename(1), "c#-1");
  EXPECT_STREQ(note, "c#-1");

  const char* named = drumname(35);
  drumname(34);
  EXPECT_STREQ(named, "Acoustic Bass Drum");
}

// Two threads format names at the same time.  Each must get its own text
// from every call, and a text that a thread holds must stay valid while the
// other thread calls the same function: the lifetime "until the next call of
// the same function" is counted per thread.  Every number here has no table
// name, so every call formats.  Run under ThreadSanitizer in CI.
TEST(GmNamesThreads, EachThreadKeepsItsOwnText) {
  struct Call {
    std::function<const char*()> fn;
    std::string expected;
  };
  std::vector<Call> instruments, drums, notes;
  for (int n = 128; n < 400; ++n)
    instruments.push_back({[n] { return instrumentname(static_cast<int16_t>(n), 0); }, std::to_string(n)});
  for (int n = 128; n < 200; ++n)
    instruments.push_back({[n] { return programname(static_cast<int16_t>(n), 0); }, "program " + std::to_string(n)});
  for (int n : {0, 1, 20, 34, 88, 100, 200, 255})
    drums.push_back({[n] { return drumname(static_cast<int16_t>(n)); }, "drum " + std::to_string(n)});
  for (int n = 0; n < 256; ++n)
    notes.push_back({[n] { return notename(static_cast<int16_t>(n)); }, notename(static_cast<int16_t>(n))});

  std::atomic<int> ready{0};
  std::atomic<bool> othersdone[2] = {{false}, {false}};
  // Thread 0 holds a note name and formats drums; thread 1 holds a drum name
  // and formats notes; both format instruments.
  auto work = [&](int self, const char* held, const std::string& heldtext,
                  const std::vector<Call>& mine, int& wrong, bool& heldkept) {
    ++ready;
    while (ready < 2) std::this_thread::yield();
    const std::vector<Call>* lists[] = {&instruments, &mine};
    for (int round = 0; round < 20; ++round)
      for (const std::vector<Call>* calls : lists)
        for (const Call& call : *calls)
          if (call.fn() != call.expected) ++wrong;
    othersdone[self] = true;
    while (!othersdone[1 - self]) std::this_thread::yield();
    heldkept = held == heldtext;
  };
  int wrong[2] = {0, 0};
  bool heldkept[2] = {false, false};
  std::thread first([&] { work(0, notename(0), "c-1", drums, wrong[0], heldkept[0]); });
  std::thread second([&] { work(1, drumname(0), "drum 0", notes, wrong[1], heldkept[1]); });
  first.join();
  second.join();
  EXPECT_EQ(wrong[0], 0) << "thread 0 got another thread's text";
  EXPECT_EQ(wrong[1], 0) << "thread 1 got another thread's text";
  EXPECT_TRUE(heldkept[0]) << "a note name changed by the other thread's calls";
  EXPECT_TRUE(heldkept[1]) << "a drum name changed by the other thread's calls";
}

}  // namespace
