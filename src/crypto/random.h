#pragma once
// Bytes from the operating system's random source (getrandom(2)).

#include <cstdint>
#include <span>

namespace morva::random {

// Fills `out` completely; false when the kernel gives no randomness (the bytes are then zero).
bool fill(std::span<std::uint8_t> out);

}  // namespace morva::random
