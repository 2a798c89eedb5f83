#pragma once
// Bytes from the kernel's random source (getrandom), for keys, nonces and unguessable names.

#include <cstddef>
#include <expected>
#include <span>

namespace morva::random {

// Fills `out`; the error is the errno of the failed call.
std::expected<void, int> fill(std::span<std::byte> out);

}  // namespace morva::random
