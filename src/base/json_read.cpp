#include "base/json_read.h"

#include <vector>

#include "base/utf8.h"

namespace morva::json_read {

namespace {

constexpr std::size_t kMaxRepeatedBytes = 1 << 20;

// Builds the value from the parser's events, so that depth and duplicate keys are checked
// while reading, before anything deep or doubled exists.
template <class J>
class Builder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit Builder(Options options) : options_(options) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t& v) { return put(J::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(J::object()); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (stack_.back()->contains(k)) {
      if (options_.refuse_duplicate_keys && stack_.size() <= options_.duplicate_key_depth) {
        error_ = "duplicate key \"" + utf8::excerpt(k) + "\"";
        return false;
      }
      if (options_.repeated_keys) {
        auto pointer = pointer_to(k);
        // A deep path repeated many times would grow as its square: past a bound the text is
        // refused rather than noted.
        repeated_bytes_ += pointer.size();
        if (repeated_bytes_ > kMaxRepeatedBytes) {
          error_ = "too many repeated keys";
          return false;
        }
        options_.repeated_keys->push_back(std::move(pointer));
      }
    }
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string& last_read, const nlohmann::detail::exception& e) {
    // "[json.exception.parse_error.101] parse error at ..." without the library's tag.
    std::string_view what = e.what();
    if (auto end = what.find("] "); what.starts_with('[') && end != std::string_view::npos) what.remove_prefix(end + 2);
    // The message quotes the token it stopped in, which may be a whole string of the input.
    if (auto at = what.rfind(last_read); !last_read.empty() && at != std::string_view::npos) {
      error_ = std::string(what.substr(0, at)) + utf8::excerpt(last_read) +
               std::string(what.substr(at + last_read.size()));
    } else {
      error_ = std::string(what);
    }
    return false;
  }

  J take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Places a value in the open container (or as the root); answers where it went.
  J* place(J&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    J& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    return &(top[key_] = std::move(value));
  }

  bool put(J&& value) {
    place(std::move(value));
    return true;
  }

  bool open(J&& container) {
    if (stack_.size() >= options_.max_depth) {
      error_ = "JSON nested deeper than " + std::to_string(options_.max_depth) + " levels";
      return false;
    }
    // The container's own step of the path, known only while it is being placed.
    if (options_.repeated_keys && !stack_.empty())
      path_.push_back(stack_.back()->is_array() ? std::to_string(stack_.back()->size()) : escape(key_));
    // Only the innermost container grows, so pointers to the ones around it stay valid.
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (options_.repeated_keys && !path_.empty() && path_.size() >= stack_.size()) path_.pop_back();
    return true;
  }

  // RFC 6901: "~" and "/" inside a step are written "~0" and "~1".
  static std::string escape(std::string_view step) {
    std::string out;
    for (char c : step) {
      if (c == '~')
        out += "~0";
      else if (c == '/')
        out += "~1";
      else
        out += c;
    }
    return out;
  }

  std::string pointer_to(std::string_view k) const {
    std::string out;
    for (const auto& step : path_) out += "/" + step;
    return out + "/" + escape(k);
  }

  Options options_;
  J root_;
  std::vector<J*> stack_;
  std::vector<std::string> path_;  // steps to the innermost open container, when pointers are wanted
  std::size_t repeated_bytes_ = 0;
  string_t key_;
  std::string error_;
};

template <class J>
Result<J> read(std::string_view text, Options options) {
  Builder<J> builder(options);
  bool ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take();
}

}  // namespace

Result<nlohmann::json> parse(std::string_view text, Options options) {
  return read<nlohmann::json>(text, options);
}

Result<nlohmann::ordered_json> parse_ordered(std::string_view text, Options options) {
  return read<nlohmann::ordered_json>(text, options);
}

}  // namespace morva::json_read
