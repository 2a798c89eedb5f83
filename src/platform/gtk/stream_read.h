#pragma once
// Reading a whole GIO input stream into memory, sized from its length when that is known.

#include <gio/gio.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "base/error.h"
#include "framework/ipc.h"

namespace morva::gtk {

// What a length hint may reserve before any byte has arrived; a longer stream still reads in
// full, by growth.
inline constexpr std::size_t kMaxReserve = std::size_t{64} << 20;

// The bytes left in `stream` when it can tell (a seekable stream, such as a memory stream),
// leaving its position where it was. An error when the position cannot be put back.
Result<std::optional<std::size_t>> remaining_length(GInputStream* stream);

// Reads `stream` to its end into one buffer that reserves `length_hint` bytes up front (at
// most kMaxReserve), so a large body is allocated once and never moved. The stream's end, not
// the hint, decides the size: a shorter stream is kept as it is, a longer one or one without a
// hint grows as it arrives.
Result<framework::Bytes> read_all(GInputStream* stream, std::optional<std::size_t> length_hint);

}  // namespace morva::gtk
