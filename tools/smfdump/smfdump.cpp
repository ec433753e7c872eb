// smfdump: prints a Standard MIDI File as midicsv-style CSV text.
#include <cstdio>

#include "cli.h"

int main(int argc, char** argv) { return smfdump(argc, argv, stdout, stderr); }
