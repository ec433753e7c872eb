// Internals shared by the varnix sources; not installed.
#ifndef VARNIX_INTERNAL_H
#define VARNIX_INTERNAL_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "varnix/smfgrammar.h"

namespace varnix_detail {

// A failed precondition is a programming error of the caller: report it in the
// classic assert form and end the program.  Unlike assert() it is not compiled
// out of release builds; it is part of the library's behaviour.
[[noreturn]] void assertionfailed(const char* expression, int line);

}  // namespace varnix_detail

#define VARNIX_REQUIRE(expr) \
  ((expr) ? static_cast<void>(0) : ::varnix_detail::assertionfailed(#expr, __LINE__))

namespace varnix_detail {

// The merged readers order the tracks by a tournament, a loser tree: each
// key is a time above the track's index in its low TrackBits bits, so that
// one comparison orders by time, then by track; tree[1 .. leaves - 1] holds
// the loser of the match at each node, tree[0] the winner.  When the
// winner's key has changed it plays again, one match per level on the way
// to the final, each match a minimum and a maximum rather than a branch.
// The new winner.
template <int TrackBits>
inline uint64_t playagain(uint64_t* tree, std::size_t leaves, uint64_t winner) {
  constexpr uint64_t trackmask = (uint64_t{1} << TrackBits) - 1;
  std::size_t node = (static_cast<std::size_t>(winner & trackmask) + leaves) / 2;
  while (node > 0) {
    const uint64_t other = tree[node];
    tree[node] = std::max(other, winner);
    winner = std::min(other, winner);
    node /= 2;
  }
  tree[0] = winner;
  return winner;
}

}  // namespace varnix_detail

namespace varnix_detail {

// The four ready-made system-exclusive messages, without their leading F0 and
// each ending with F7.  The writer sends them; the reader recognises them in
// this order.
struct ResetMessage {
  const unsigned char* bytes;
  std::size_t length;
};
inline constexpr unsigned char kGmReset[] = {0x7E, 0x7F, 0x09, 0x01, 0xF7};
inline constexpr unsigned char kGsReset[] = {0x41, 0x10, 0x42, 0x12, 0x40,
                                             0x00, 0x7F, 0x00, 0x41, 0xF7};
inline constexpr unsigned char kGsExit[] = {0x41, 0x10, 0x42, 0x12, 0x40,
                                            0x00, 0x7F, 0x7F, 0x42, 0xF7};
inline constexpr unsigned char kXgReset[] = {0x43, 0x10, 0x4C, 0x00,
                                             0x00, 0x7E, 0x00, 0xF7};
enum ResetIndex { kResetGm = 0, kResetGs = 1, kResetGsExit = 2, kResetXg = 3 };
inline constexpr ResetMessage kResetMessages[] = {
    {kGmReset, sizeof kGmReset},
    {kGsReset, sizeof kGsReset},
    {kGsExit, sizeof kGsExit},
    {kXgReset, sizeof kXgReset},
};
static_assert(sizeof kResetMessages / sizeof kResetMessages[0] == 4);

// Controller numbers with a shortcut operation of their own, in the order of
// the shortcut operations bankselect ... rpnmsb.
enum Controller : uint8_t {
  kBankSelect = 0,
  kModulation = 1,
  kBreath = 2,
  kFoot = 4,
  kPortamentoTime = 5,
  kDataEntry = 6,
  kVolume = 7,
  kPan = 10,
  kExpression = 11,
  kBankSelectLsb = 32,
  kSustain = 64,
  kReverb = 91,
  kChorus = 93,
  kDataIncrement = 96,
  kDataDecrement = 97,
  kRpnLsb = 100,
  kRpnMsb = 101,
};

// The event grammar's constants, from its one home.
using varnix::kEox;
using varnix::kMaxVarlen;
using varnix::kMeta;
using varnix::kMetaChannelPrefix;
using varnix::kMetaEndOfTrack;
using varnix::kMetaKeySignature;
using varnix::kMetaPort;
using varnix::kMetaSequenceNumber;
using varnix::kMetaSequencerSpecific;
using varnix::kMetaSmpteOffset;
using varnix::kMetaTempo;
using varnix::kMetaTextLast;
using varnix::kMetaTimeSignature;
using varnix::kSysex;
using varnix::kSysexEscape;

// A chunk's four-letter id and 32-bit length come before its data.
inline constexpr int32_t kChunkHeadLength = 8;

// A delta time from 2^24 ticks on is an unrealistic pause, taken for damaged
// data by the reader and the merger and warned about by the writer.
using varnix::kLargeDelta;

// Hands the `length` bytes of `file` from `pos` on to piece(bytes, count), a
// block at a time, until all went, the file gives no more, or piece returns
// false.  Returns the bytes handed over; the file's position is left behind
// the last block read.  Every copy of a region of a file goes through here,
// so a region cut short by the end of the file is handled alike everywhere.
template <class Piece>
int32_t readregion(FILE* file, int32_t pos, int32_t length, Piece piece) {
  if (file == nullptr || pos < 0 || length <= 0 || std::fseek(file, pos, SEEK_SET) != 0) return 0;
  unsigned char block[4096];
  int32_t done = 0;
  while (done < length) {
    const std::size_t want =
        length - done < static_cast<int32_t>(sizeof block) ? static_cast<std::size_t>(length - done) : sizeof block;
    const std::size_t got = std::fread(block, 1, want, file);
    if (got == 0) break;
    done += static_cast<int32_t>(got);
    if (!piece(static_cast<const unsigned char*>(block), got)) break;
  }
  return done;
}

// The library banner, shared by SmfFile::version() and SmfWriter::version().
inline constexpr char kVersion[] = "varnix v1.15 (Oct 05 1999)";

}  // namespace varnix_detail

#endif
