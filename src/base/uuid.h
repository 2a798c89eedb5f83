#pragma once
// Random identifiers.

#include <string>

namespace morva::uuid {

// A random version-4 UUID in its lower-case hyphenated 36-character form.
std::string v4();

}  // namespace morva::uuid
