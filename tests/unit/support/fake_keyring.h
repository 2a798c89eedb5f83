#pragma once
// An in-memory keyring for unit tests, with the Secret Service keyring's rules: one item per
// pair, store replaces, removing a missing pair succeeds. A test can make every call fail.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/keyring.h"

namespace morva::testing {

class FakeKeyring final : public framework::Keyring {
 public:
  // While set, every call answers this failure (a locked item, no session bus ...).
  void fail_with(std::optional<framework::KeyringError> error) {
    std::lock_guard lock(mu_);
    failure_ = std::move(error);
  }
  // Runs at the start of every call, outside the fake's lock: a test can hold a call there.
  void on_call(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  // The label the pair was stored under.
  std::optional<std::string> label(std::string_view service, std::string_view account) const {
    std::lock_guard lock(mu_);
    auto it = items_.find(key(service, account));
    if (it == items_.end()) return std::nullopt;
    return it->second.label;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  framework::KeyringResult<std::optional<base::SecretBytes>> read(std::string_view service,
                                                                  std::string_view account) override {
    run_hook();
    std::lock_guard lock(mu_);
    if (failure_) return std::unexpected(*failure_);
    auto it = items_.find(key(service, account));
    if (it == items_.end()) return std::nullopt;
    return it->second.secret.clone();
  }
  framework::KeyringResult<> store(std::string_view service, std::string_view account, std::string_view label,
                                   const base::SecretBytes& secret) override {
    run_hook();
    std::lock_guard lock(mu_);
    if (failure_) return std::unexpected(*failure_);
    items_.insert_or_assign(key(service, account), Item{std::string(label), secret.clone()});
    return {};
  }
  framework::KeyringResult<> remove(std::string_view service, std::string_view account) override {
    run_hook();
    std::lock_guard lock(mu_);
    if (failure_) return std::unexpected(*failure_);
    items_.erase(key(service, account));
    return {};
  }

 private:
  struct Item {
    std::string label;
    base::SecretBytes secret;
  };
  static std::pair<std::string, std::string> key(std::string_view service, std::string_view account) {
    return {std::string(service), std::string(account)};
  }

  void run_hook() {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    if (hook) hook();
  }

  mutable std::mutex mu_;
  std::function<void()> hook_;
  std::map<std::pair<std::string, std::string>, Item> items_;
  std::optional<framework::KeyringError> failure_;
};

}  // namespace morva::testing
