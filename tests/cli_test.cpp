// smfdump and smfcopy in ordinary shell use: "-" and a missing output name,
// pipes, messages that name the program and the file, outputs replaced only
// when complete, and the guard against writing over the input.
//
// Each row runs one command line with /bin/sh in a folder of its own that
// holds the row's files; afterwards the folder must hold exactly the files
// the row lists, byte for byte: an output that must survive a failure is
// listed with its old bytes, and a temporary file left behind fails the row.
#if defined(SMFDUMP_PATH) && defined(SMFCOPY_PATH)

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/corpus.h"
#include "support/smfbuild.h"
#include "support/testutil.h"
#include "toolio.h"

namespace {

using testutil::Bytes;
using Files = std::map<std::string, std::string>;  // name -> bytes

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// One note on channel 1 (0 in the file), then the end of the track, in the
// bytes that the library's writer writes, so that a copy is the same file.
const std::string kSong = text(smfbuild::smf(0, 96, {"00 90 3C 40  60 3C 00  00 FF 2F 00"}));
const std::string kSongDump =
    "0, 0, Header, 0, 1, 96\n1, 0, Start_track\n1, 0, Note_on_c, 0, 60, 64\n"
    "1, 96, Note_on_c, 0, 60, 0\n1, 96, End_track\n0, 0, End_of_file\n";
const std::string kSongMerged =
    "0, 0, 0, Header, 0, 1, 96\n1, 0, 0, Note_on_c, 0, 60, 64\n1, 96, 500, Note_on_c, 0, 60, 0\n"
    "1, 96, 500, End_track\n0, 0, 0, End_of_file\n";
// The same song with its note on channel 3.
const std::string kSongOn3 = text(smfbuild::smf(0, 96, {"00 92 3C 40  60 3C 00  00 FF 2F 00"}));
const std::string kSongOn3Dump =
    "0, 0, Header, 0, 1, 96\n1, 0, Start_track\n1, 0, Note_on_c, 2, 60, 64\n"
    "1, 96, Note_on_c, 2, 60, 0\n1, 96, End_track\n0, 0, End_of_file\n";
// A header that announces no track, and nothing after it: an empty song.
const std::string kNoTrack = text(testutil::hex("'MThd' 00 00 00 06 00 01 00 00 00 60"));
// The song cut inside the length of its track chunk.
const std::string kCut = kSong.substr(0, 20);
const std::string kCutDump = "0, 0, Header, 0, 1, 96\n1, 0, Start_track\n";
// The song cut inside the note-off: the note-on is complete.
const std::string kCutInNote = kSong.substr(0, kSong.size() - 5);
// A header that announces 32768 tracks: read as the count -32768, dumped as
// stored, with no end of file since the read fails.
const std::string kTooManyTracks =
    text(testutil::hex("'MThd' 00 00 00 06 00 01 80 00 00 60  'MTrk' 00 00 00 04 00 FF 2F 00"));
const std::string kOld = "the older output\n";

// A song whose dump and copy pass one block of 1024 bytes (for ulimit -f 1).
std::string longsong() {
  std::string events;
  for (int i = 0; i < 300; ++i) events += "00 90 3C 40 10 80 3C 00 ";
  return text(smfbuild::smf(0, 96, {events + "00 FF 2F 00"}));
}

constexpr char kSameFile[] = " are the same file; the input is never overwritten\n";
constexpr char kRange[] =
    "': channels are counted 1 to 16 here (smfdump and midicsv print them as 0 to 15)\n"
    "Try 'smfcopy --help' for more information.\n";

struct CliRow {
  std::string name;
  const char* program;
  std::string command;  // after the program: arguments and redirections
  Files before;
  std::string setup;    // shell commands run in the folder first (links)
  std::string input;    // sent through a pipe to standard input; empty: </dev/null
  int status;
  std::string out;      // exactly, or its beginning when it ends in "..."
  std::string err;      // exactly
  Files after;          // every file in the folder afterwards
};

void PrintTo(const CliRow& row, std::ostream* os) { *os << row.name; }

Files folder(const std::string& dir) {
  Files files;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      struct stat st;
      // A FIFO is listed, never read: reading it would wait for a writer.
      if (name == "." || name == ".." || ::stat((dir + "/" + name).c_str(), &st) != 0) continue;
      if (S_ISFIFO(st.st_mode)) {
        files[name] = "(fifo)";
      } else if (S_ISDIR(st.st_mode)) {
        // A folder as the names it holds.
        std::string names = "(folder:";
        for (const auto& entry : folder(dir + "/" + name)) names += " " + entry.first;
        files[name] = names + ")";
      } else {
        files[name] = text(testutil::readfile(dir + "/" + name));
      }
    }
    ::closedir(d);
  }
  return files;
}

void expectoutput(const std::string& actual, const std::string& expected) {
  const std::string dots = "...";
  if (expected.size() >= dots.size() && expected.compare(expected.size() - 3, 3, dots) == 0)
    EXPECT_EQ(actual.substr(0, expected.size() - 3), expected.substr(0, expected.size() - 3));
  else
    EXPECT_EQ(actual, expected);
}

class CommandLine : public testing::TestWithParam<CliRow> {};

TEST_P(CommandLine, LeavesStatusMessagesOutputAndFiles) {
  const CliRow& row = GetParam();
  const std::string dir = testutil::tmppath("cli");
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  for (const auto& [name, bytes] : row.before) testutil::writetext(dir + "/" + name, bytes);
  std::string command = "cd " + testutil::shellquote(dir) + " && " + row.setup + " ";
  const std::string feed = testutil::tmppath("cli-stdin");
  if (!row.input.empty()) {
    testutil::writetext(feed, row.input);
    command += "cat " + testutil::shellquote(feed) + " | ";
  }
  command += testutil::shellquote(row.program);
  if (row.input.empty() && row.command.find('<') == std::string::npos) command += " </dev/null";
  command += " " + row.command;

  const testutil::Run run = testutil::run(command);
  EXPECT_EQ(run.status, row.status);
  expectoutput(run.out, row.out);
  EXPECT_EQ(run.err, row.err);
  EXPECT_EQ(folder(dir), row.after);
  std::remove(feed.c_str());
}

std::vector<CliRow> rows() {
  const char* dump = SMFDUMP_PATH;
  const char* copy = SMFCOPY_PATH;
  const Files song = {{"in.mid", kSong}};
  const Files songandold = {{"in.mid", kSong}, {"out.mid", kOld}};
  const std::string big = longsong();
  return {
      // smfdump: where the input comes from and the text goes.
      {"dump_file_to_standard_output", dump, "in.mid", song, "", "", 0, kSongDump, "", song},
      {"dump_dash_output_is_standard_output", dump, "in.mid -", song, "", "", 0, kSongDump, "", song},
      {"dump_into_named_file", dump, "in.mid out.csv", song, "", "", 0, "", "",
       {{"in.mid", kSong}, {"out.csv", kSongDump}}},
      {"dump_replaces_existing_output", dump, "in.mid out.csv", {{"in.mid", kSong}, {"out.csv", kOld}},
       "", "", 0, "", "", {{"in.mid", kSong}, {"out.csv", kSongDump}}},
      {"dump_dash_reads_a_pipe", dump, "-", {}, "", kSong, 0, kSongDump, "", {}},
      {"dump_dev_stdin_reads_a_pipe", dump, "/dev/stdin", {}, "", kSong, 0, kSongDump, "", {}},
      {"dump_merged_from_a_pipe", dump, "-m -", {}, "", kSong, 0, kSongMerged, "", {}},
      {"dump_dash_reads_a_redirected_file", dump, "- <in.mid", song, "", "", 0, kSongDump, "", song},
      {"dump_to_dev_stdout", dump, "in.mid /dev/stdout", song, "", "", 0, kSongDump, "", song},
      {"dump_to_dev_null", dump, "in.mid /dev/null", song, "", "", 0, "", "", song},

      // smfdump: messages name the program and the file.
      {"dump_cut_file_names_it", dump, "in.mid", {{"in.mid", kCut}}, "", "", 1, kCutDump,
       "smfdump: in.mid: unexpected end of file\n", {{"in.mid", kCut}}},
      {"dump_cut_pipe_names_standard_input", dump, "-", {}, "", kCut, 1, kCutDump,
       "smfdump: standard input: unexpected end of file\n", {}},
      {"dump_pipe_cut_in_a_track_prints_its_complete_events", dump, "-", {}, "", kCutInNote, 1,
       "0, 0, Header, 0, 1, 96\n1, 0, Start_track\n1, 0, Note_on_c, 0, 60, 64\n",
       "smfdump: standard input: unexpected end of file\n", {}},
      {"dump_not_midi", dump, "in.mid", {{"in.mid", "no MIDI here\n"}}, "", "", 1, "",
       "smfdump: in.mid: missing midi header MThd\n", {{"in.mid", "no MIDI here\n"}}},
      {"dump_merged_not_midi", dump, "-m in.mid", {{"in.mid", "no MIDI here\n"}}, "", "", 1, "",
       "smfdump: in.mid: missing midi header MThd\n", {{"in.mid", "no MIDI here\n"}}},
      {"dump_missing_input", dump, "none.mid", {}, "", "", 1, "",
       "smfdump: none.mid: No such file or directory\n", {}},
      {"dump_folder_as_input", dump, ".", {}, "", "", 1, "", "smfdump: .: Is a directory\n", {}},
      {"dump_output_in_missing_folder", dump, "in.mid no/out.csv", song, "", "", 1, "",
       "smfdump: no/out.csv: No such file or directory\n", song},
      {"dump_to_a_folder", dump, "in.mid .", song, "", "", 1, "", "smfdump: .: Is a directory\n", song},
      {"dump_too_many_tracks_fails", dump, "in.mid", {{"in.mid", kTooManyTracks}}, "", "", 1,
       "0, 0, Header, 1, 32768, 96\n",
       "smfdump: in.mid: the header announces 32768 tracks, more than the 32767 that can be read; "
       "no track was read\n",
       {{"in.mid", kTooManyTracks}}},
      {"dump_merged_too_many_tracks_fails", dump, "-m in.mid", {{"in.mid", kTooManyTracks}}, "", "", 1,
       "0, 0, 0, Header, 1, 32768, 96\n",
       "smfdump: in.mid: the header announces 32768 tracks, more than the 32767 that can be read; "
       "no track was read\n",
       {{"in.mid", kTooManyTracks}}},

      // smfdump: a failure leaves an existing output as it was.
      {"dump_failure_keeps_existing_output", dump, "in.mid out.csv", {{"in.mid", kCut}, {"out.csv", kOld}},
       "", "", 1, "", "smfdump: in.mid: unexpected end of file\n",
       {{"in.mid", kCut}, {"out.csv", kOld}}},
      {"dump_file_size_limit_keeps_existing_output", dump, "in.mid out.csv",
       {{"in.mid", big}, {"out.csv", kOld}}, "ulimit -f 1;", "", 1, "",
       "smfdump: out.csv: write error: File too large\n", {{"in.mid", big}, {"out.csv", kOld}}},
      {"dump_full_disk", dump, "in.mid /dev/full", song, "", "", 1, "",
       "smfdump: /dev/full: write error: No space left on device\n", song},
      {"dump_full_standard_output", dump, "in.mid >/dev/full", song, "", "", 1, "",
       "smfdump: standard output: write error: No space left on device\n", song},

      // smfdump: never over its input.
      {"dump_same_name", dump, "-o in.mid in.mid", song, "", "", 2, "", "smfdump: in.mid and in.mid" + std::string(kSameFile), song},
      {"dump_same_file_through_a_link", dump, "in.mid -o soft.mid", song, "ln -s in.mid soft.mid;", "", 2, "",
       "smfdump: in.mid and soft.mid" + std::string(kSameFile), {{"in.mid", kSong}, {"soft.mid", kSong}}},
      {"dump_standard_output_appends_to_input", dump, "in.mid >>in.mid", song, "", "", 2, "",
       "smfdump: in.mid and standard output" + std::string(kSameFile), song},

      // smfdump: the command line.
      {"dump_help_tells_the_channel_range", dump, "--help", {}, "", "", 0,
       "Usage: smfdump [options] [file.mid [output.csv]]\n"
       "       smfdump [options] file.mid... | -r folder\nPrints a Standard MIDI File as CSV text in the "
       "record form of midicsv:\none record \"track, time, type, fields...\" a line, the time in ticks "
       "from\nthe start of the track.  Channels are printed 0 to 15, as midicsv prints\n...",
       "", {}},
      {"dump_file_after_double_dash", dump, "-- in.mid", song, "", "", 0, kSongDump, "", song},
      {"dump_version", dump, "--version", {}, "", "", 0, "smfdump varnix v1.15 (Oct 05 1999)\n", "", {}},
      {"dump_no_name_reads_standard_input", dump, "", {}, "", kSong, 0, kSongDump, "", {}},
      {"dump_merged_long_option_and_its_prefix", dump, "--merg", {}, "", kSong, 0, kSongMerged, "", {}},
      {"dump_output_long_with_equals", dump, "--output=a.csv in.mid", song, "", "", 0, "", "",
       {{"in.mid", kSong}, {"a.csv", kSongDump}}},
      {"dump_output_short_attached", dump, "-oa.csv in.mid", song, "", "", 0, "", "",
       {{"in.mid", kSong}, {"a.csv", kSongDump}}},
      {"dump_output_after_the_input", dump, "in.mid -o a.csv", song, "", "", 0, "", "",
       {{"in.mid", kSong}, {"a.csv", kSongDump}}},
      {"dump_help_into_full_output", dump, "--help >/dev/full", {}, "", "", 1, "",
       "smfdump: standard output: write error: No space left on device\n", {}},
      {"dump_version_into_full_output", dump, "--version >/dev/full", {}, "", "", 1, "",
       "smfdump: standard output: write error: No space left on device\n", {}},
      {"dump_jobs_out_of_range", dump, "-j0 in.mid", song, "", "", 2, "",
       "smfdump: option '-j': '0' is not a number of files at once from 1 to 1024\n"
       "Try 'smfdump --help' for more information.\n", song},
      {"dump_jobs_needs_a_value", dump, "in.mid --jobs", song, "", "", 2, "",
       "smfdump: option '--jobs' needs an argument\nTry 'smfdump --help' for more information.\n", song},
      {"dump_unknown_option", dump, "-x in.mid", song, "", "", 2, "",
       "smfdump: unknown option '-x'\nTry 'smfdump --help' for more information.\n", song},

      // smfdump: several files, in the order named, each after a comment.
      {"dump_two_midi_names_are_two_inputs", dump, "in.mid two.mid", {{"in.mid", kSong}, {"two.mid", kSongOn3}},
       "", "", 0, "# in.mid\n" + kSongDump + "# two.mid\n" + kSongOn3Dump, "",
       {{"in.mid", kSong}, {"two.mid", kSongOn3}}},
      {"dump_batch_in_argument_order_on_threads", dump, "-j3 in.mid two.mid in.mid two.mid in.mid",
       {{"in.mid", kSong}, {"two.mid", kSongOn3}}, "", "", 0,
       "# in.mid\n" + kSongDump + "# two.mid\n" + kSongOn3Dump + "# in.mid\n" + kSongDump +
           "# two.mid\n" + kSongOn3Dump + "# in.mid\n" + kSongDump,
       "", {{"in.mid", kSong}, {"two.mid", kSongOn3}}},
      {"dump_batch_failures_named_and_going_on", dump, "--jobs 2 in.mid none.mid cut.mid two.mid",
       {{"in.mid", kSong}, {"cut.mid", kCut}, {"two.mid", kSongOn3}}, "", "", 1,
       "# in.mid\n" + kSongDump + "# none.mid\n# cut.mid\n" + kCutDump + "# two.mid\n" + kSongOn3Dump,
       "smfdump: none.mid: No such file or directory\nsmfdump: cut.mid: unexpected end of file\n",
       {{"in.mid", kSong}, {"cut.mid", kCut}, {"two.mid", kSongOn3}}},
      {"dump_batch_into_a_file_kept_only_when_complete", dump, "-o out.csv in.mid cut.mid",
       {{"in.mid", kSong}, {"cut.mid", kCut}, {"out.csv", kOld}}, "", "", 1, "",
       "smfdump: cut.mid: unexpected end of file\n",
       {{"in.mid", kSong}, {"cut.mid", kCut}, {"out.csv", kOld}}},
      // A tree in the place it was typed among the names.
      {"dump_tree", dump, "in.mid -r songs in.mid",
       {{"in.mid", kSong}}, "mkdir -p songs/sub && cp in.mid songs/sub/a.MID && echo x >songs/notes.txt && "
       "printf 'x' >songs/b.mid;", "", 1,
       "# in.mid\n" + kSongDump + "# songs/b.mid\n# songs/sub/a.MID\n" + kSongDump + "# in.mid\n" + kSongDump,
       "smfdump: songs/b.mid: missing midi header MThd\n",
       {{"in.mid", kSong}, {"songs", "(folder: b.mid notes.txt sub)"}}},
      {"dump_missing_tree", dump, "-r none", {}, "", "", 1, "",
       "smfdump: none: No such file or directory\n", {}},

      // A file of no track: an empty song, said alike by every reading.
      {"dump_no_track", dump, "in.mid", {{"in.mid", kNoTrack}}, "", "", 0,
       "0, 0, Header, 1, 0, 96\n0, 0, End_of_file\n",
       "smfdump: in.mid: warning: the header announces no track: an empty song\n", {{"in.mid", kNoTrack}}},
      {"dump_merged_no_track", dump, "-m in.mid", {{"in.mid", kNoTrack}}, "", "", 0,
       "0, 0, 0, Header, 1, 0, 96\n0, 0, 0, End_of_file\n",
       "smfdump: in.mid: warning: the header announces no track: an empty song\n", {{"in.mid", kNoTrack}}},
      {"copy_no_track", copy, "in.mid out.mid", {{"in.mid", kNoTrack}}, "", "", 0, "",
       "smfcopy: in.mid: warning: the header announces no track: an empty song\n",
       {{"in.mid", kNoTrack}, {"out.mid", kNoTrack}}},

      // smfcopy: where the input comes from and the copy goes.
      {"copy_without_output_name_to_standard_output", copy, "in.mid", song, "", "", 0, kSong, "", song},
      {"copy_dash_to_dash_through_pipes", copy, "-m 1:3 - -", {}, "", kSong, 0, kSongOn3, "", {}},
      {"copy_to_dev_stdout_in_a_pipe", copy, "in.mid /dev/stdout | cat", song, "", "", 0, kSong, "", song},
      {"copy_to_dev_null", copy, "in.mid /dev/null", song, "", "", 0, "", "", song},
      {"copy_pipe_into_named_file", copy, "- out.mid", {}, "", kSong, 0, "", "", {{"out.mid", kSong}}},
      {"copy_replaces_existing_output", copy, "-m 1:3 in.mid out.mid", songandold, "", "", 0, "", "",
       {{"in.mid", kSong}, {"out.mid", kSongOn3}}},
      {"copy_through_a_link_replaces_its_target", copy, "in.mid link.mid", songandold,
       "ln -s out.mid link.mid;", "", 0, "", "",
       {{"in.mid", kSong}, {"out.mid", kSong}, {"link.mid", kSong}}},

      // smfcopy: every failure leaves an existing output as it was, and no
      // temporary file.
      {"copy_bad_input_keeps_existing_output", copy, "in.mid out.mid", {{"in.mid", kCut}, {"out.mid", kOld}},
       "", "", 1, "",
       "smfcopy: in.mid: unexpected end of file\nsmfcopy: in.mid: not copied\n",
       {{"in.mid", kCut}, {"out.mid", kOld}}},
      {"copy_bad_pipe_keeps_existing_output", copy, "- out.mid", {{"out.mid", kOld}}, "", kCut, 1, "",
       "smfcopy: standard input: unexpected end of file\nsmfcopy: standard input: not copied\n",
       {{"out.mid", kOld}}},
      {"copy_failure_writes_nothing_to_standard_output", copy, "-", {}, "", kCutInNote, 1, "",
       "smfcopy: standard input: unexpected end of file\nsmfcopy: standard input: not copied\n", {}},
      {"copy_missing_input_keeps_existing_output", copy, "none.mid out.mid", {{"out.mid", kOld}}, "", "", 1,
       "", "smfcopy: none.mid: No such file or directory\n", {{"out.mid", kOld}}},
      {"copy_folder_as_input", copy, ". out.mid", {{"out.mid", kOld}}, "", "", 1, "",
       "smfcopy: .: Is a directory\n", {{"out.mid", kOld}}},
      {"copy_file_size_limit_keeps_existing_output", copy, "in.mid out.mid",
       {{"in.mid", big}, {"out.mid", kOld}}, "ulimit -f 1;", "", 1, "",
       "smfcopy: out.mid: write error (maybe disk full)\n", {{"in.mid", big}, {"out.mid", kOld}}},
      {"copy_full_disk", copy, "in.mid /dev/full", song, "", "", 1, "",
       "smfcopy: /dev/full: write error (maybe disk full)\n", song},
      {"copy_full_standard_output", copy, "in.mid >/dev/full", song, "", "", 1, "",
       "smfcopy: standard output: No space left on device\n", song},
      {"copy_to_standard_output_without_a_temporary_folder", copy, "in.mid", song,
       "TMPDIR=./none; export TMPDIR;", "", 1, "",
       "smfcopy: standard output: no temporary file in ./none: No such file or directory\n", song},
      {"copy_to_standard_output_spools_in_tmpdir", copy, "in.mid", {{"in.mid", kSong}},
       "mkdir spool; TMPDIR=spool; export TMPDIR;", "", 0, kSong, "",
       {{"in.mid", kSong}, {"spool", "(folder:)"}}},
      {"copy_to_a_folder", copy, "in.mid .", song, "", "", 1, "", "smfcopy: .: Is a directory\n", song},
      {"copy_output_in_missing_folder", copy, "in.mid no/out.mid", song, "", "", 1, "",
       "smfcopy: no/out.mid: No such file or directory\n", song},
      {"copy_too_many_tracks_fails", copy, "in.mid out.mid", {{"in.mid", kTooManyTracks}, {"out.mid", kOld}},
       "", "", 1, "",
       "smfcopy: in.mid: the header announces 32768 tracks, more than the 32767 that can be read; "
       "not copied\n",
       {{"in.mid", kTooManyTracks}, {"out.mid", kOld}}},

      // smfcopy: never over its input, whatever name leads there.
      {"copy_same_name", copy, "in.mid in.mid", song, "", "", 2, "", "smfcopy: in.mid and in.mid" + std::string(kSameFile), song},
      {"copy_same_file_through_a_hard_link", copy, "in.mid hard.mid", song, "ln in.mid hard.mid;", "", 2, "",
       "smfcopy: in.mid and hard.mid" + std::string(kSameFile), {{"in.mid", kSong}, {"hard.mid", kSong}}},
      {"copy_same_file_through_a_symlink", copy, "in.mid soft.mid", song, "ln -s in.mid soft.mid;", "", 2,
       "", "smfcopy: in.mid and soft.mid" + std::string(kSameFile), {{"in.mid", kSong}, {"soft.mid", kSong}}},
      {"copy_same_file_through_dev_fd", copy, "in.mid /dev/fd/3 3>>in.mid", song, "", "", 2, "",
       "smfcopy: in.mid and /dev/fd/3" + std::string(kSameFile), song},
      {"copy_same_file_from_standard_input", copy, "- in.mid <in.mid", song, "", "", 2, "",
       "smfcopy: standard input and in.mid" + std::string(kSameFile), song},
      {"copy_standard_output_appends_to_input", copy, "in.mid >>in.mid", song, "", "", 2, "",
       "smfcopy: in.mid and standard output" + std::string(kSameFile), song},

      // smfcopy: channels are counted from 1.
      {"copy_drop_channel_zero_explains_the_range", copy, "-d 0 in.mid out.mid", song, "", "", 2, "",
       "smfcopy: channel out of range in '0" + std::string(kRange), song},
      {"copy_map_to_channel_seventeen_explains_the_range", copy, "-m 1:17 in.mid out.mid", song, "", "", 2,
       "", "smfcopy: channel out of range in '1:17" + std::string(kRange), song},
      {"copy_no_names_is_a_filter", copy, "", {}, "", kSong, 0, kSong, "", {}},
      {"copy_map_attached_and_long_forms", copy, "-m1:3 --drop=2 --map 4:5 -", {}, "", kSong, 0, kSongOn3,
       "", {}},
      {"copy_help_into_full_output", copy, "-h >/dev/full", {}, "", "", 1, "",
       "smfcopy: standard output: write error: No space left on device\n", {}},
      {"copy_help_tells_both_ranges", copy, "--help", {}, "", "", 0, "Usage: smfcopy [options] [input.mid [output.mid]]\n...",
       "", {}},
  };
}

INSTANTIATE_TEST_SUITE_P(Tools, CommandLine, testing::ValuesIn(rows()),
                         [](const auto& info) { return info.param.name; });

// MIDI data are never written to a terminal nor read from one; text is.
// script(1) gives the program a terminal for its standard streams.
struct TerminalRow {
  const char* name;
  std::string command;  // run in a folder holding in.mid and in.csv
  int status;
  std::string said;     // what reaches the terminal, without carriage returns
  bool madeoutput;      // out.mid exists afterwards
};

void PrintTo(const TerminalRow& row, std::ostream* os) { *os << row.name; }

class OnATerminal : public testing::TestWithParam<TerminalRow> {};

TEST_P(OnATerminal, BinaryDataRefusedTextWritten) {
  const TerminalRow& row = GetParam();
  VARNIX_SKIP_UNLESS(testutil::haveprogram("script"), "script is not installed (apt-get install bsdutils)");
  const std::string dir = testutil::tmppath("terminal");
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  testutil::writetext(dir + "/in.mid", kSong);
  testutil::writetext(dir + "/in.csv", kSongDump);
  const testutil::Run run = testutil::run("cd " + testutil::shellquote(dir) + " && script -qec " +
                                          testutil::shellquote(row.command) + " /dev/null </dev/null");
  std::string said;
  for (char c : run.out)
    if (c != '\r') said += c;
  EXPECT_EQ(run.status, row.status);
  EXPECT_EQ(said, row.said);
  EXPECT_EQ(testutil::fileexists(dir + "/out.mid"), row.madeoutput);
}

std::vector<TerminalRow> terminalrows() {
  const std::string dump = testutil::shellquote(SMFDUMP_PATH);
  const std::string copy = testutil::shellquote(SMFCOPY_PATH);
  const std::string noout =
      ": standard output is a terminal; MIDI data are not written there (name an output file or "
      "redirect the output)\n";
  const std::string noin =
      ": standard input is a terminal; MIDI data are not read from it (name a file or redirect "
      "the input)\n";
  std::vector<TerminalRow> rows = {
      {"copy_to_the_terminal", copy + " in.mid", 2,
       "smfcopy" + noout + "Try 'smfcopy --help' for more information.\n", false},
      {"copy_from_the_terminal", copy + " - out.mid", 2,
       "smfcopy" + noin + "Try 'smfcopy --help' for more information.\n", false},
      {"copy_between_files", copy + " in.mid out.mid", 0, "", true},
      {"dump_from_the_terminal", dump, 2,
       "smfdump" + noin + "Try 'smfdump --help' for more information.\n", false},
      {"dump_text_to_the_terminal", dump + " in.mid", 0, kSongDump, false},
  };
#ifdef SMFMAKE_PATH
  const std::string make = testutil::shellquote(SMFMAKE_PATH);
  rows.push_back({"make_to_the_terminal", make + " in.csv", 2,
                  "smfmake" + noout + "Try 'smfmake --help' for more information.\n", false});
  rows.push_back({"make_into_a_file", make + " in.csv out.mid", 0, "", true});
#endif
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Tools, OnATerminal, testing::ValuesIn(terminalrows()),
                         [](const auto& info) { return std::string(info.param.name); });

// The help texts say how each program counts channels.
TEST(CommandLineHelp, BothProgramsTellHowTheyCountChannels) {
  const testutil::Run dump = testutil::run(testutil::shellquote(SMFDUMP_PATH) + " --help");
  const testutil::Run copy = testutil::run(testutil::shellquote(SMFCOPY_PATH) + " --help");
  EXPECT_NE(dump.out.find("Channels are printed 0 to 15"), std::string::npos) << dump.out;
  EXPECT_NE(copy.out.find("Channels are counted 1 to 16"), std::string::npos) << copy.out;
  EXPECT_NE(copy.out.find("smfdump and midicsv print\nthe same channels as 0 to 15"), std::string::npos)
      << copy.out;
}

// A file without read permission is refused with the system's reason, and
// an existing output stays.
TEST(CommandLineUnreadable, InputIsRefusedWithTheSystemsReason) {
  if (::geteuid() == 0) GTEST_SKIP() << "skipped: running as root, every file is readable";
  const std::string dir = testutil::tmppath("unreadable");
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  testutil::writetext(dir + "/in.mid", kSong);
  testutil::writetext(dir + "/out.mid", kOld);
  ASSERT_EQ(::chmod((dir + "/in.mid").c_str(), 0), 0);
  for (const char* program : {SMFDUMP_PATH, SMFCOPY_PATH}) {
    SCOPED_TRACE(program);
    const testutil::Run run = testutil::run("cd " + testutil::shellquote(dir) + " && " +
                                            testutil::shellquote(program) + " in.mid out.mid");
    EXPECT_EQ(run.status, 1);
    const std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
    EXPECT_EQ(run.err, name + ": in.mid: Permission denied\n");
    EXPECT_EQ(testutil::readtext(dir + "/out.mid"), kOld);
  }
}

// A replaced output keeps its permissions; a new one gets what creating it
// would have given (0666 less the umask), not those of a temporary file.
TEST(CommandLineOutput, ReplacedFileKeepsItsModeNewFileFollowsTheUmask) {
  const std::string dir = testutil::tmppath("modes");
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  testutil::writetext(dir + "/in.mid", kSong);
  testutil::writetext(dir + "/in.txt", "x:d=4,o=5,b=120:c,p");
  testutil::writetext(dir + "/kept.mid", kOld);
  ASSERT_EQ(::chmod((dir + "/kept.mid").c_str(), 0604), 0);
  const std::string cd = "cd " + testutil::shellquote(dir) + " && umask 027 && ";
  struct Case {
    std::string command;
    const char* output;
    mode_t mode;
  };
  const Case cases[] = {
      {testutil::shellquote(SMFCOPY_PATH) + " in.mid kept.mid", "kept.mid", 0604},
      {testutil::shellquote(SMFCOPY_PATH) + " in.mid new.mid", "new.mid", 0640},
      {testutil::shellquote(SMFDUMP_PATH) + " in.mid new.csv", "new.csv", 0640},
      {testutil::shellquote(TONQUIL_PATH) + " in.txt song.mid", "song.mid", 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(testutil::run(cd + c.command).status, 0);
    struct stat st;
    ASSERT_EQ(::stat((dir + "/" + c.output).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

// A stream longer than the limit is refused, one exactly as long is taken.
TEST(InputFromStream, ReadsUpToTheLimitAndRefusesMore) {
  struct Case {
    std::size_t length;
    bool taken;
  };
  for (const Case c : {Case{16, true}, Case{17, false}, Case{0, true}}) {
    SCOPED_TRACE(c.length);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string bytes(c.length, 'x');
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    const std::string name = "/dev/fd/" + std::to_string(fds[0]);
    toolio::Input input;
    ASSERT_TRUE(input.open(name.c_str()));
    EXPECT_EQ(input.load(16), c.taken);
    if (c.taken) {
      EXPECT_TRUE(input.inmemory());
      EXPECT_EQ(std::string(input.data(), input.data() + input.size()), bytes);
    } else {
      EXPECT_EQ(input.failure(), toolio::InputFailure::kTooLarge);
    }
    ::close(fds[0]);
  }
}

// A signal that ends a program while its output is being made removes the
// temporary file; an existing output stays as it was.  The program waits for
// its input on a FIFO that a background writer keeps open, then is stopped.
struct InterruptRow {
  const char* name;
  const char* program;
  const char* input;  // the first bytes sent before the program is stopped
  int signal;
};

void PrintTo(const InterruptRow& row, std::ostream* os) { *os << row.name; }

// (A program started in the background of a shell script ignores SIGINT, so
// the rows send the signals it does receive there.)
class Interrupted : public testing::TestWithParam<InterruptRow> {};

TEST_P(Interrupted, LeavesExistingOutputAndNoTemporaryFile) {
  const InterruptRow& row = GetParam();
  const std::string dir = testutil::tmppath("interrupt");
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  testutil::writetext(dir + "/out.mid", kOld);
  ASSERT_EQ(::mkfifo((dir + "/in.fifo").c_str(), 0666), 0);
  // The writer holds the FIFO open for a while; the program has made its
  // temporary file once a second file beside in.fifo and out.mid appears.
  const std::string script =
      "cd " + testutil::shellquote(dir) + " || exit 1; { printf '%s' " + testutil::shellquote(row.input) +
      "; exec sleep 20; } >in.fifo & feeder=$!; " + testutil::shellquote(row.program) +
      " in.fifo out.mid >/dev/null 2>&1 & program=$!; "
      "i=0; while [ $(ls -A | wc -l) -lt 3 ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; "
      "seen=$(ls -A | wc -l); kill -" + std::to_string(row.signal) +
      " $program; wait $program; status=$?; kill $feeder 2>/dev/null; echo $seen $status";
  const testutil::Run run = testutil::run(script);
  // Three files when the signal came (the temporary one among them), and the
  // program ended by it.
  EXPECT_EQ(run.out, "3 " + std::to_string(128 + row.signal) + "\n") << run.err;
  EXPECT_EQ(folder(dir), (Files{{"in.fifo", "(fifo)"}, {"out.mid", kOld}}));
}

INSTANTIATE_TEST_SUITE_P(
    Tools, Interrupted,
    testing::Values(InterruptRow{"smfcopy_terminated", SMFCOPY_PATH, "MThd", SIGTERM},
                    InterruptRow{"smfcopy_hung_up", SMFCOPY_PATH, "MThd", SIGHUP},
                    InterruptRow{"tonquil_terminated", TONQUIL_PATH, "x:d=4:c,", SIGTERM},
                    InterruptRow{"tonquil_hung_up", TONQUIL_PATH, "x:d=4:c,", SIGHUP}),
    [](const auto& info) { return std::string(info.param.name); });

#ifdef SMFROLL_PATH
// Several pictures in progress on several threads: a signal removes every
// temporary file, and each existing picture stays as it was.
TEST(Interrupted, SeveralOutputsOnThreadsLeaveNoTemporaryFile) {
  const std::string dir = testutil::tmppath("interrupt");
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  const char* stems[] = {"a", "b", "c"};
  for (const char* stem : stems) {
    testutil::writetext(dir + "/" + stem + ".svg", kOld);
    ASSERT_EQ(::mkfifo((dir + "/" + stem + ".mid").c_str(), 0666), 0);
  }
  // Each thread has made its temporary picture once 9 files are there.
  const std::string script =
      "cd " + testutil::shellquote(dir) + " || exit 1; feeders=; for f in a b c; do "
      "{ printf MThd; exec sleep 20; } >$f.mid & feeders=\"$feeders $!\"; done; " +
      testutil::shellquote(SMFROLL_PATH) + " -j 3 a.mid b.mid c.mid >/dev/null 2>&1 & program=$!; "
      "i=0; while [ $(ls -A | wc -l) -lt 9 ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; "
      "seen=$(ls -A | wc -l); kill -TERM $program; wait $program; status=$?; kill $feeders 2>/dev/null; "
      "echo $seen $status";
  const testutil::Run run = testutil::run(script);
  EXPECT_EQ(run.out, "9 " + std::to_string(128 + SIGTERM) + "\n") << run.err;
  EXPECT_EQ(folder(dir), (Files{{"a.mid", "(fifo)"}, {"a.svg", kOld}, {"b.mid", "(fifo)"}, {"b.svg", kOld},
                                {"c.mid", "(fifo)"}, {"c.svg", kOld}}));
}
#endif

// ------------------------------------------------------------ pipes

// Variable-length quantity of `n` as hex text.
std::string varlen(uint32_t n) {
  std::string groups;
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02X ", n & 0x7F);
  groups = buf;
  for (n >>= 7; n > 0; n >>= 7) {
    std::snprintf(buf, sizeof buf, "%02X ", 0x80 | (n & 0x7F));
    groups = buf + groups;
  }
  return groups;
}

std::string repeated(const std::string& hexbytes, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += hexbytes;
  return out;
}

// Files larger than one memory window, with data longer than the reader's
// window, whole and cut short.
struct LargeFile {
  std::string name;
  Bytes bytes;
  int status;  // of every program on it
};

std::vector<LargeFile> largefiles() {
  const std::string sysex = "00 F0 " + varlen(70001) + repeated("11 ", 70000) + "F7 ";
  const std::string meta = "00 FF 01 " + varlen(100000) + repeated("41 ", 100000);
  const std::string notes = repeated("00 90 3C 40 10 80 3C 00 ", 20000);
  Bytes whole = smfbuild::smf(1, 96, {sysex + notes + "00 FF 2F 00", meta + notes + "00 FF 2F 00"});
  Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() - 70000));
  return {{"long_sysex_and_meta", whole, 0}, {"long_file_cut_short", cut, 1}};
}

struct PipeRow {
  const char* name;
  const char* program;
  const char* options;
};

void PrintTo(const PipeRow& row, std::ostream* os) { *os << row.name; }

class FromPipe : public testing::TestWithParam<PipeRow> {};

std::string replaceall(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Read from a pipe, a file gives the same output, messages and status as
// read where it lies.
// Returns the status of the run on the file.
int expectsameasfile(const PipeRow& row, const std::string& path) {
  SCOPED_TRACE(path);
  const std::string program = testutil::shellquote(row.program) + " " + row.options;
  const testutil::Run file = testutil::run(program + " " + testutil::shellquote(path));
  const testutil::Run pipe = testutil::run("cat " + testutil::shellquote(path) + " | " + program + " -");
  EXPECT_EQ(pipe.status, file.status);
  EXPECT_TRUE(pipe.out == file.out) << "the outputs differ";
  EXPECT_EQ(pipe.err, replaceall(file.err, path, "standard input"));
  return file.status;
}

TEST_P(FromPipe, GivesWhatTheFileGivesOnLargeFiles) {
  for (const LargeFile& large : largefiles()) {
    const std::string path = testutil::tmppath(large.name) + ".mid";
    testutil::writefile(path, large.bytes);
    EXPECT_EQ(expectsameasfile(GetParam(), path), large.status);
    std::remove(path.c_str());
  }
}

TEST_P(FromPipe, GivesWhatTheFileGivesOnTheCorpus) {
  VARNIX_REQUIRE_CORPUS();
  for (const std::string& path : corpus::midifiles()) expectsameasfile(GetParam(), path);
}

INSTANTIATE_TEST_SUITE_P(Tools, FromPipe,
                         testing::Values(PipeRow{"smfdump", SMFDUMP_PATH, ""},
                                         PipeRow{"smfdump_merged", SMFDUMP_PATH, "-m"},
                                         PipeRow{"smfcopy", SMFCOPY_PATH, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

#endif
