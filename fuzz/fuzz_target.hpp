// The entry point that libFuzzer, or the replay driver in its place, hands each input to; every
// fuzz target defines it.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
