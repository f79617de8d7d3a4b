#pragma once

#include <cstddef>
#include <cstdint>

// The entry points of one fuzz target. libFuzzer calls them when the target is built with
// -fsanitize=fuzzer; ReplayMain.cpp calls them for the regression inputs in ordinary builds.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
