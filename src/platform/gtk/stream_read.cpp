#include "platform/gtk/stream_read.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/gtk/gobject_ptr.h"

namespace morva::gtk {

namespace {

std::string read_failure(const ErrorSlot& error) {
  return std::string("could not read the request body: ") + error.message();
}

}  // namespace

Result<std::optional<std::size_t>> remaining_length(GInputStream* stream) {
  if (!G_IS_SEEKABLE(stream) || !g_seekable_can_seek(G_SEEKABLE(stream))) return std::nullopt;
  GSeekable* seekable = G_SEEKABLE(stream);
  const goffset start = g_seekable_tell(seekable);
  if (!g_seekable_seek(seekable, 0, G_SEEK_END, nullptr, nullptr)) return std::nullopt;
  const goffset end = g_seekable_tell(seekable);
  ErrorSlot error;
  // Left at its end, the stream would read as empty: that must not pass for an empty body.
  if (!g_seekable_seek(seekable, start, G_SEEK_SET, nullptr, error.out())) return fail(read_failure(error));
  if (end < start) return std::nullopt;
  return static_cast<std::size_t>(end - start);
}

Result<framework::Bytes> read_all(GInputStream* stream, std::optional<std::size_t> length_hint) {
  framework::Bytes out;
  // Reserved, not filled: a page is only touched when a byte arrives for it, so a hint that
  // overstates costs address space, not memory.
  out.reserve(std::min(length_hint.value_or(0), kMaxReserve));
  std::array<std::uint8_t, 64 * 1024> chunk;
  for (;;) {
    ErrorSlot error;
    const gssize n = g_input_stream_read(stream, chunk.data(), chunk.size(), nullptr, error.out());
    if (n < 0) return fail(read_failure(error));
    if (n == 0) break;
    out.insert(out.end(), chunk.data(), chunk.data() + n);
  }
  return out;
}

}  // namespace morva::gtk
