// Damaged files, one row each: the bytes, and what reading, copying and
// merged reading deliver.  Shared by the callback readers' tests and the
// cursor's differential test.
#ifndef VARNIX_TESTS_DAMAGEDFILES_H
#define VARNIX_TESTS_DAMAGEDFILES_H

namespace damagedfiles {

struct DamagedFile {
  const char* name;
  const char* bytes;  // the whole file, as hex
  int result;         // what read() returns, reading or copying
  const char* plain;  // the log of a plain read, "; "-separated
  const char* copy;   // the copy's bytes, as hex
  // The log of a merged read after open's header, "; "-separated: the same
  // events and messages, in time order, one time() per step.
  const char* merged;
};

inline const DamagedFile kDamagedFiles[] = {
    // ------------------------------------------------ cut by the end of the file
    // The track length says 20 bytes; the end-of-track event lacks its last 00.
    {"last_byte_lost",
     "'MThd' 00000006 0000 0001 0060 'MTrk' 00000014"
     " 00 90 3C 40 10 80 3C 40 00 90 3E 40 10 80 3E 40 00 FF 2F",
     0,
     "header 0 1 96; track 1 20 0; time 0; noteon 0 60 64; time 16; noteoff 0 60 64; "
     "time 0; noteon 0 62 64; time 16; noteoff 0 62 64; time 0; "
     "error unexpected end of file; error unexpected end of file",
     "'MThd' 00000006 0000 0001 0060 'MTrk' 00000014"
     " 00 90 3C 40 10 80 3C 40 00 90 3E 40 10 80 3E 40 00 FF 2F 00",
     "header 0 1 96; time 0; noteon 0 60 64; time 16; noteoff 0 60 64; noteon 0 62 64; "
     "time 16; noteoff 0 62 64; error unexpected end of file; error unexpected end of file"},
    {"note_cut_by_end_of_file",
     "'MThd' 00000006 0000 0001 0060 'MTrk' 00000010 00 90 3C 40 00 90 3E", 0,
     "header 0 1 96; track 1 16 0; time 0; noteon 0 60 64; time 0; error unexpected end of file",
     "'MThd' 00000006 0000 0001 0060 'MTrk' 00000008 00 90 3C 40 00 FF 2F 00",
     "header 0 1 96; time 0; noteon 0 60 64; error unexpected end of file"},
    {"running_status_data_cut_by_end_of_file",
     "'MThd' 00000006 0000 0001 0060 'MTrk' 00000010 00 90 3C 40 00 3E", 0,
     "header 0 1 96; track 1 16 0; time 0; noteon 0 60 64; time 0; error unexpected end of file",
     "'MThd' 00000006 0000 0001 0060 'MTrk' 00000008 00 90 3C 40 00 FF 2F 00",
     "header 0 1 96; time 0; noteon 0 60 64; error unexpected end of file"},
    // A variable-length number cut short is reported by the byte read and by
    // the number's read.
    {"delta_cut_by_end_of_file",
     "'MThd' 00000006 0000 0001 0060 'MTrk' 00000010 00 90 3C 40 81", 0,
     "header 0 1 96; track 1 16 0; time 0; noteon 0 60 64; "
     "error unexpected end of file; error unexpected end of file",
     "'MThd' 00000006 0000 0001 0060 'MTrk' 00000008 00 90 3C 40 00 FF 2F 00",
     "header 0 1 96; time 0; noteon 0 60 64; error unexpected end of file; "
     "error unexpected end of file"},
    {"meta_cut_by_end_of_file",
     "'MThd' 00000006 0000 0001 0060 'MTrk' 00000010 00 F8 00 FF 03 05 'ab'", 0,
     "header 0 1 96; track 1 16 -1; time 0; timingclock; time 0; error unexpected end of file",
     "'MThd' 00000006 0000 0001 0060 'MTrk' 00000006 00 F8 00 FF 2F 00",
     "header 0 1 96; time 0; timingclock; error unexpected end of file"},
    {"meta_length_cut_by_end_of_file",
     "'MThd' 00000006 0000 0001 0060 'MTrk' 00000010 00 F8 00 FF 03 81", 0,
     "header 0 1 96; track 1 16 -1; time 0; timingclock; time 0; "
     "error unexpected end of file; error unexpected end of file",
     "'MThd' 00000006 0000 0001 0060 'MTrk' 00000006 00 F8 00 FF 2F 00",
     "header 0 1 96; time 0; timingclock; error unexpected end of file; "
     "error unexpected end of file"},
    {"sysex_cut_by_end_of_file",
     "'MThd' 00000006 0000 0001 0060 'MTrk' 00000010 00 F8 00 F0 05 7E 7F", 0,
     "header 0 1 96; track 1 16 -1; time 0; timingclock; time 0; "
     "error unexpected end of file; error end of sysex not found",
     "'MThd' 00000006 0000 0001 0060 'MTrk' 00000006 00 F8 00 FF 2F 00",
     "header 0 1 96; time 0; timingclock; error unexpected end of file; "
     "error end of sysex not found"},
    // The bytes that the length claims after the end-of-track event are not
    // there: no warning counts them, and the read fails where the next delta
    // time should be.
    {"end_of_track_then_missing_bytes",
     "'MThd' 00000006 0000 0001 0060 'MTrk' 00000008 00 F8 00 FF 2F 00", 0,
     "header 0 1 96; track 1 8 -1; time 0; timingclock; time 0; endoftrack; "
     "error unexpected end of file; error unexpected end of file",
     "'MThd' 00000006 0000 0001 0060 'MTrk' 00000006 00 F8 00 FF 2F 00",
     "header 0 1 96; time 0; timingclock; endoftrack; error unexpected end of file; "
     "error unexpected end of file"},

    // ------------------------------------------------ past the track's own end
    // The track ends after 00 90 3C: its velocity would be the "M" of the
    // next "MTrk".
    {"note_data_past_track_end",
     "'MThd' 00000006 0001 0002 0060 'MTrk' 00000003 00 90 3C 'MTrk' 00000004 00 FF 2F 00", 1,
     "header 1 2 96; track 1 3 0; time 0; warning 2 bytes garbage at end of track 1; endtrack 1; "
     "track 2 4 -1; time 0; endoftrack; endtrack 2; endoffile",
     "'MThd' 00000006 0001 0002 0060 'MTrk' 00000004 00 FF 2F 00 'MTrk' 00000004 00 FF 2F 00",
     "header 1 2 96; time 0; warning 2 bytes garbage at end of track 1; endoftrack; endoffile"},
    {"running_status_data_past_track_end",
     "'MThd' 00000006 0001 0002 0060 'MTrk' 00000006 00 90 3C 40 00 3E 'MTrk' 00000004 00 FF 2F 00", 1,
     "header 1 2 96; track 1 6 0; time 0; noteon 0 60 64; time 0; "
     "warning 1 bytes garbage at end of track 1; endtrack 1; "
     "track 2 4 -1; time 0; endoftrack; endtrack 2; endoffile",
     "'MThd' 00000006 0001 0002 0060 'MTrk' 00000008 00 90 3C 40 00 FF 2F 00"
     " 'MTrk' 00000004 00 FF 2F 00",
     "header 1 2 96; time 0; noteon 0 60 64; warning 1 bytes garbage at end of track 1; "
     "endoftrack; endoffile"},
    {"program_data_past_track_end",
     "'MThd' 00000006 0001 0002 0060 'MTrk' 00000002 00 C0 'MTrk' 00000004 00 FF 2F 00", 1,
     "header 1 2 96; track 1 2 0; time 0; warning 1 bytes garbage at end of track 1; endtrack 1; "
     "track 2 4 -1; time 0; endoftrack; endtrack 2; endoffile",
     "'MThd' 00000006 0001 0002 0060 'MTrk' 00000004 00 FF 2F 00 'MTrk' 00000004 00 FF 2F 00",
     "header 1 2 96; time 0; warning 1 bytes garbage at end of track 1; endoftrack; endoffile"},
    {"song_position_past_track_end",
     "'MThd' 00000006 0001 0002 0060 'MTrk' 00000003 00 F2 01 'MTrk' 00000004 00 FF 2F 00", 1,
     "header 1 2 96; track 1 3 -1; time 0; warning 2 bytes garbage at end of track 1; endtrack 1; "
     "track 2 4 -1; time 0; endoftrack; endtrack 2; endoffile",
     "'MThd' 00000006 0001 0002 0060 'MTrk' 00000004 00 FF 2F 00 'MTrk' 00000004 00 FF 2F 00",
     "header 1 2 96; time 0; warning 2 bytes garbage at end of track 1; endoftrack; endoffile"},
    {"meta_data_past_track_end",
     "'MThd' 00000006 0001 0002 0060 'MTrk' 00000006 00 FF 03 05 'ab' 'MTrk' 00000004 00 FF 2F 00", 1,
     "header 1 2 96; track 1 6 -1; time 0; warning 5 bytes garbage at end of track 1; endtrack 1; "
     "track 2 4 -1; time 0; endoftrack; endtrack 2; endoffile",
     "'MThd' 00000006 0001 0002 0060 'MTrk' 00000004 00 FF 2F 00 'MTrk' 00000004 00 FF 2F 00",
     "header 1 2 96; time 0; warning 5 bytes garbage at end of track 1; endoftrack; endoffile"},
    {"meta_length_past_track_end",
     "'MThd' 00000006 0001 0002 0060 'MTrk' 00000004 00 FF 03 81 'MTrk' 00000004 00 FF 2F 00", 1,
     "header 1 2 96; track 1 4 -1; time 0; warning 3 bytes garbage at end of track 1; endtrack 1; "
     "track 2 4 -1; time 0; endoftrack; endtrack 2; endoffile",
     "'MThd' 00000006 0001 0002 0060 'MTrk' 00000004 00 FF 2F 00 'MTrk' 00000004 00 FF 2F 00",
     "header 1 2 96; time 0; warning 3 bytes garbage at end of track 1; endoftrack; endoffile"},
    {"meta_type_past_track_end",
     "'MThd' 00000006 0001 0002 0060 'MTrk' 00000002 00 FF 'MTrk' 00000004 00 FF 2F 00", 1,
     "header 1 2 96; track 1 2 -1; time 0; warning 1 bytes garbage at end of track 1; endtrack 1; "
     "track 2 4 -1; time 0; endoftrack; endtrack 2; endoffile",
     "'MThd' 00000006 0001 0002 0060 'MTrk' 00000004 00 FF 2F 00 'MTrk' 00000004 00 FF 2F 00",
     "header 1 2 96; time 0; warning 1 bytes garbage at end of track 1; endoftrack; endoffile"},
    // The next track's F7 does not end this track's system exclusive.
    {"sysex_past_track_end",
     "'MThd' 00000006 0001 0002 0060 'MTrk' 00000005 00 F0 05 7E 7F"
     " 'MTrk' 00000008 00 F0 01 F7 00 FF 2F 00",
     1,
     "header 1 2 96; track 1 5 -1; time 0; warning end of sysex not found; endtrack 1; "
     "track 2 8 -1; time 0; sysex 1 F7; time 0; endoftrack; endtrack 2; endoffile",
     "'MThd' 00000006 0001 0002 0060 'MTrk' 00000004 00 FF 2F 00"
     " 'MTrk' 00000008 00 F0 01 F7 00 FF 2F 00",
     "header 1 2 96; time 0; warning end of sysex not found; sysex 1 F7; endoftrack; endoffile"},
    // Its closing F7 and the semitones would be bytes of the next chunk.
    {"pitch_bend_range_past_track_end",
     "'MThd' 00000006 0001 0002 0060 'MTrk' 0000000B 00 B0 65 00 00 B0 64 00 00 B0 06"
     " 'MTrk' 00000004 00 FF 2F 00",
     1,
     "header 1 2 96; track 1 11 0; time 0; rpnmsb 0 0; time 0; rpnlsb 0 0; time 0; "
     "warning 2 bytes garbage at end of track 1; endtrack 1; "
     "track 2 4 -1; time 0; endoftrack; endtrack 2; endoffile",
     "'MThd' 00000006 0001 0002 0060 'MTrk' 0000000C 00 B0 65 00 00 B0 64 00 00 FF 2F 00"
     " 'MTrk' 00000004 00 FF 2F 00",
     "header 1 2 96; time 0; rpnmsb 0 0; rpnlsb 0 0; "
     "warning 2 bytes garbage at end of track 1; endoftrack; endoffile"},
    {"delta_past_track_end",
     "'MThd' 00000006 0001 0002 0060 'MTrk' 00000003 00 F8 81 'MTrk' 00000004 00 FF 2F 00", 1,
     "header 1 2 96; track 1 3 -1; time 0; timingclock; "
     "warning 1 bytes garbage at end of track 1; endtrack 1; "
     "track 2 4 -1; time 0; endoftrack; endtrack 2; endoffile",
     "'MThd' 00000006 0001 0002 0060 'MTrk' 00000006 00 F8 00 FF 2F 00 'MTrk' 00000004 00 FF 2F 00",
     "header 1 2 96; time 0; timingclock; warning 1 bytes garbage at end of track 1; "
     "endoftrack; endoffile"},
    // A delta time with no event behind it is no event.
    {"delta_without_event",
     "'MThd' 00000006 0001 0002 0060 'MTrk' 00000004 00 F8 83 00 'MTrk' 00000004 00 FF 2F 00", 1,
     "header 1 2 96; track 1 4 -1; time 0; timingclock; "
     "warning 2 bytes garbage at end of track 1; endtrack 1; "
     "track 2 4 -1; time 0; endoftrack; endtrack 2; endoffile",
     "'MThd' 00000006 0001 0002 0060 'MTrk' 00000006 00 F8 00 FF 2F 00 'MTrk' 00000004 00 FF 2F 00",
     "header 1 2 96; time 0; timingclock; warning 2 bytes garbage at end of track 1; "
     "endoftrack; endoffile"},
    // In merged reading too a damaged track ends alone: the other track's
    // events go on in time order.
    {"damaged_track_ends_alone",
     "'MThd' 00000006 0001 0002 0060 'MTrk' 00000007 00 90 3C 40 10 90 3E"
     " 'MTrk' 0000000C 08 91 40 40 10 81 40 40 00 FF 2F 00",
     1,
     "header 1 2 96; track 1 7 0; time 0; noteon 0 60 64; time 16; "
     "warning 2 bytes garbage at end of track 1; endtrack 1; track 2 12 1; time 8; "
     "noteon 1 64 64; time 16; noteoff 1 64 64; time 0; endoftrack; endtrack 2; endoffile",
     "'MThd' 00000006 0001 0002 0060 'MTrk' 00000008 00 90 3C 40 10 FF 2F 00"
     " 'MTrk' 0000000C 08 91 40 40 10 81 40 40 00 FF 2F 00",
     "header 1 2 96; time 0; noteon 0 60 64; time 8; noteon 1 64 64; time 8; "
     "warning 2 bytes garbage at end of track 1; time 8; noteoff 1 64 64; endoftrack; "
     "endoffile"},
    // The last track is cut by the end of the file: merged reading delivers
    // the other track's events up to the time of the failure.
    {"second_track_cut_by_end_of_file",
     "'MThd' 00000006 0001 0002 0060 'MTrk' 0000000C 00 90 3C 40 20 80 3C 40 00 FF 2F 00"
     " 'MTrk' 00000010 10 91 40 40 10",
     0,
     "header 1 2 96; track 1 12 0; time 0; noteon 0 60 64; time 32; noteoff 0 60 64; "
     "time 0; endoftrack; endtrack 1; track 2 16 1; time 16; noteon 1 64 64; time 16; "
     "error unexpected end of file",
     "'MThd' 00000006 0001 0002 0060 'MTrk' 0000000C 00 90 3C 40 20 80 3C 40 00 FF 2F 00"
     " 'MTrk' 00000008 10 91 40 40 10 FF 2F 00",
     "header 1 2 96; time 0; noteon 0 60 64; time 16; noteon 1 64 64; time 16; "
     "noteoff 0 60 64; endoftrack; error unexpected end of file"},
    // The last chunk of the file is followed by other bytes: they belong to
    // no track either.
    {"last_track_followed_by_other_bytes",
     "'MThd' 00000006 0000 0001 0060 'MTrk' 00000003 00 90 3C 40 00", 1,
     "header 0 1 96; track 1 3 0; time 0; warning 2 bytes garbage at end of track 1; endtrack 1; "
     "warning 2 bytes after the last track; endoffile",
     "'MThd' 00000006 0000 0001 0060 'MTrk' 00000004 00 FF 2F 00",
     "header 0 1 96; warning 2 bytes after the last track; time 0; "
     "warning 2 bytes garbage at end of track 1; endoffile"},
};

}  // namespace damagedfiles

#endif
