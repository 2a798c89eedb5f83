#pragma once
// Shared by the build-time generators: reading inputs and writing a generated file only when
// its text changed, so that an unchanged input does not make the build recompile anything.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <cstdio>
#include <string>
#include <string_view>

namespace gen {

inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
}

// Returns false (after saying why on stderr) when the file cannot be written.
inline bool write_if_changed(const std::filesystem::path& out, const std::string& text) {
  if (read_file(out) == text) return true;
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) {
    std::cerr << "cannot write " << out << '\n';
    return false;
  }
  return true;
}

// A C++ string literal of the bytes: printable ASCII stays readable, everything else is a
// three-digit octal escape (never ambiguous with a following digit), and each line of the
// file starts a new adjacent literal.
inline std::string literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '\\' || c == '"' || c == '?') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
      if (c == '\n') out += "\"\n    \"";
    }
  }
  return out + "\"";
}

}  // namespace gen
