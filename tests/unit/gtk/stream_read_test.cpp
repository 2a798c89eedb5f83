/*
 * Checks that a GIO input stream is read to its true end and that its remaining length can be
 * learnt beforehand. Most of the work is a small GObject stream class that deals out bytes in
 * chosen pieces and can fail part way, so the reader meets short reads and errors on demand. The
 * last tests compare a memory stream, which can seek, with this class, which cannot.
 */
#include "platform/gtk/stream_read.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>

#include "platform/gtk/gobject_ptr.h"

namespace {

using morva::framework::Bytes;
using morva::gtk::adopt;

// A stream that cannot seek and hands out at most `piece` bytes per read, like the engine's
// body stream; it fails once `fail_at` bytes have gone out.
struct Trickle {
  // Has to stay the first member: GObject treats a pointer to the instance as a pointer to its
  // parent, and trickle_read casts it back.
  GInputStream parent;
  // Borrowed, not copied: the bytes must outlive the stream.
  const Bytes* data;
  std::size_t at;
  std::size_t piece;
  std::size_t fail_at;
};
struct TrickleClass {
  GInputStreamClass parent;
};

// Defines trickle_get_type() and expects trickle_class_init and trickle_init under exactly these
// names. GSeekable is not implemented, which is what makes the stream unable to seek.
G_DEFINE_TYPE(Trickle, trickle, G_TYPE_INPUT_STREAM)

gssize trickle_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<Trickle*>(stream);
  // Looked at only when a read begins, so one read may run past `fail_at` and the next one fails.
  // GIO wants the error set whenever -1 is returned.
  if (self->at >= self->fail_at) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE, "the peer went away");
    return -1;
  }
  // Once all the data is out this is 0, which GIO takes as the end of the stream.
  const std::size_t n = std::min({count, self->piece, self->data->size() - self->at});
  // An empty vector may have a null data pointer, which memcpy must not be given even for no
  // bytes.
  if (n) std::memcpy(buffer, self->data->data() + self->at, n);
  self->at += n;
  return static_cast<gssize>(n);
}

void trickle_class_init(TrickleClass* klass) { G_INPUT_STREAM_CLASS(klass)->read_fn = trickle_read; }
void trickle_init(Trickle*) {}

morva::gtk::GObjectPtr<GInputStream> trickle(const Bytes& data, std::size_t piece,
                                             std::size_t fail_at = std::numeric_limits<std::size_t>::max()) {
  auto* stream = static_cast<Trickle*>(g_object_new(trickle_get_type(), nullptr));
  stream->data = &data;
  stream->at = 0;
  stream->piece = piece;
  stream->fail_at = fail_at;
  return adopt(G_INPUT_STREAM(stream));
}

Bytes pattern(std::size_t size) {
  Bytes out(size);
  // i * 31 alone repeats every 256 bytes, so every 64 KiB block would look the same. The second
  // term shifts each block against the one before, and a block that is lost, doubled or swapped
  // shows up.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  return out;
}

// The stream's end decides the body, whatever the hint says: exact, short, long, absent,
// absurd. Bodies span the 64 KiB read buffer several times over and arrive in odd pieces.
TEST(StreamRead, ReadsTheWholeStreamWhateverTheHint) {
  // Stands for "no hint" in the table. It is one below the maximum because the maximum itself is
  // tried as a hint.
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max() - 1;
  const std::size_t sizes[] = {0, 1, 5000, 65536, 300001};
  const std::size_t pieces[] = {1, 4093, 1 << 20};
  for (std::size_t size : sizes) {
    const Bytes data = pattern(size);
    // For 5000 bytes the hints are none, 5000, 2500, 5001, 15007 and the largest size there is,
    // which no reader could reserve up front.
    const std::size_t hints[] = {kNone, size, size / 2, size + 1, size * 3 + 7, std::numeric_limits<std::size_t>::max()};
    for (std::size_t piece : pieces) {
      if (piece == 1 && size > 5000) continue;  // a byte at a time proves nothing more
      for (std::size_t hint : hints) {
        SCOPED_TRACE(testing::Message() << "size " << size << ", piece " << piece << ", hint " << hint);
        auto stream = trickle(data, piece);
        auto body = morva::gtk::read_all(stream.get(), hint == kNone ? std::nullopt : std::optional(hint));
        ASSERT_TRUE(body.has_value()) << body.error();
        EXPECT_EQ(*body, data);
      }
    }
  }
}

TEST(StreamRead, AFailedReadIsAnErrorNotAShortBody) {
  const Bytes data = pattern(200000);
  for (std::optional<std::size_t> hint : {std::optional<std::size_t>{}, std::optional<std::size_t>(data.size())}) {
    // At least 140000 of the 200000 bytes are out before the failure, so the reader holds a
    // partial body that it must not return as a whole one.
    auto stream = trickle(data, 70000, 140000);
    auto body = morva::gtk::read_all(stream.get(), hint);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error(), "could not read the request body: the peer went away");
  }
}

TEST(StreamRead, RemainingLengthOfASeekableStreamKeepsItsPlace) {
  const Bytes data = pattern(100000);
  // With no destroy function the stream only borrows the bytes; `data` is declared first and so
  // outlives it.
  auto stream = adopt(g_memory_input_stream_new_from_data(data.data(), static_cast<gssize>(data.size()), nullptr));
  std::uint8_t head[1000];
  ASSERT_EQ(g_input_stream_read(stream.get(), head, sizeof head, nullptr, nullptr), 1000);

  auto remaining = morva::gtk::remaining_length(stream.get());
  ASSERT_TRUE(remaining.has_value());
  EXPECT_EQ(*remaining, std::optional<std::size_t>(99000));
  // Reading on from byte 1000 proves that measuring put the position back where it was.
  auto rest = morva::gtk::read_all(stream.get(), *remaining);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, Bytes(data.begin() + 1000, data.end()));
}

TEST(StreamRead, RemainingLengthOfAStreamThatCannotSeekIsUnknown) {
  const Bytes data = pattern(10);
  auto stream = trickle(data, 10);
  auto remaining = morva::gtk::remaining_length(stream.get());
  ASSERT_TRUE(remaining.has_value());
  // Two layers: the call succeeded, and the length inside is empty. Not knowing the length is no
  // error.
  EXPECT_EQ(*remaining, std::nullopt);
}

}  // namespace
