// smfdump: prints a Standard MIDI File as midicsv-style CSV text.
#include <cstdio>

#include "cli.h"
#include "toolio.h"

int main(int argc, char** argv) {
  toolio::installsignalhandlers();
  return smfdump(argc, argv, stdout, stderr);
}
