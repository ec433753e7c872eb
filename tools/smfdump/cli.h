// The smfdump command line: options, the input file, exit status.
#ifndef SMFDUMP_CLI_H
#define SMFDUMP_CLI_H

#include <cstdio>

// Exit status of smfdump.
enum SmfdumpStatus {
  kSmfdumpOk = 0,      // the whole file was read and printed
  kSmfdumpFailed = 1,  // the file could not be opened or read, or output failed
  kSmfdumpUsage = 2,   // the command line was wrong
};

// Runs smfdump with the arguments of main(); CSV goes to `out`, messages to
// `err`.  Returns the exit status.
int smfdump(int argc, char** argv, FILE* out, FILE* err);

#endif
