/*
 * Builds the error for a lookup of a type that was not registered, with the type's readable name
 * when the demangler gives one.
 */
#include "framework/state.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace morva::framework {

Error StateRegistry::missing(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                              std::free);
  return Error("state not managed: " + std::string(status == 0 && name ? name.get() : type.name()));
}

}  // namespace morva::framework
