#pragma once
// A buffer for secret bytes (keys, passwords) that wipes itself when dropped. It never grows,
// so no stale copy is left behind in freed memory; copies are explicit (`clone`).

#include <cstddef>
#include <memory>
#include <span>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morva::base {

// Zeroes a buffer that held secret bytes before it is released; a write the compiler keeps.
void cleanse(std::string& text);
void cleanse(std::vector<std::uint8_t>& bytes);

class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` zero bytes.
  explicit SecretBytes(std::size_t size);
  explicit SecretBytes(std::span<const std::byte> bytes);
  explicit SecretBytes(std::string_view text) : SecretBytes(std::as_bytes(std::span(text))) {}
  ~SecretBytes() { wipe(); }

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  SecretBytes clone() const { return SecretBytes(span()); }

  std::byte* data() { return bytes_.get(); }
  const std::byte* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::byte> span() { return {bytes_.get(), size_}; }
  std::span<const std::byte> span() const { return {bytes_.get(), size_}; }
  // The same bytes seen as text, for libraries that take a char buffer.
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.get()), size_}; }

  // Zeroes and frees the bytes; the buffer is empty afterwards.
  void wipe();

  // In constant time for equal lengths.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b);

 private:
  std::unique_ptr<std::byte[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace morva::base
