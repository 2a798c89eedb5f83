#pragma once
// Shared state by type: each object is registered once and lives until the process ends.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include "base/error.h"

namespace morva::framework {

class StateRegistry {
 public:
  // Registers `value`; false (and nothing changes) when a value of that type is already there.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mu_);
    return map_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  template <class T>
  Result<std::shared_ptr<T>> get() const {
    std::shared_lock lock(mu_);
    auto it = map_.find(std::type_index(typeid(T)));
    if (it == map_.end()) return std::unexpected(missing(typeid(T)));
    return std::static_pointer_cast<T>(it->second);
  }

  static Error missing(const std::type_info& type);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> map_;
};

}  // namespace morva::framework
