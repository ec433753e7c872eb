// Entry point shared by the fuzz targets.  Each target defines
// LLVMFuzzerTestOneInput; under libFuzzer that is the fuzzer's callback, and
// in the ordinary test build replay.cpp calls it for every stored input.
#ifndef VARNIX_FUZZ_FUZZ_H
#define VARNIX_FUZZ_FUZZ_H

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

#endif
