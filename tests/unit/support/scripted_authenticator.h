#pragma once
// A passkey authenticator for unit tests: it serves the relying parties a test names, records
// every request with the label of the window it was anchored to, and answers through the
// scripted desktop's main thread (so during TestApp::pump()): with the next scripted credential
// or failure, or, when nothing is scripted, not at all until the test releases the ceremony.
// Like the system's, it does not keep the delegate alive.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "framework/authenticator.h"
#include "framework/platform.h"

namespace morva::testing {

class ScriptedAuthenticator final : public framework::Authenticator {
 public:
  using Answer = std::variant<framework::Credential, framework::AuthenticatorFailure>;
  struct Performed {
    framework::AuthenticatorRequest request;
    std::string anchor;  // the window's label
  };

  explicit ScriptedAuthenticator(std::set<std::string, std::less<>> relying_parties)
      : relying_parties_(std::move(relying_parties)) {}

  // TestApp does this once its platform exists.
  void attach(framework::Platform& platform) { platform_ = &platform; }

  bool supported_for(std::string_view rp_id) const override { return relying_parties_.contains(rp_id); }

  void perform(framework::AuthenticatorRequest request, const framework::Window& anchor,
               std::weak_ptr<framework::AuthenticatorDelegate> delegate) override {
    performed_.push_back({std::move(request), anchor.label()});
    if (script_.empty()) {
      held_.push_back(std::move(delegate));
      return;
    }
    answer(std::move(delegate), std::move(script_.front()));
    script_.pop_front();
  }

  // What the next performed ceremony answers.
  void script(Answer answer) { script_.push_back(std::move(answer)); }
  // Answers the oldest held ceremony.
  void release(Answer answer) {
    auto delegate = std::move(held_.front());
    held_.pop_front();
    this->answer(std::move(delegate), std::move(answer));
  }
  std::size_t held() const { return held_.size(); }
  const std::vector<Performed>& performed() const { return performed_; }

 private:
  void answer(std::weak_ptr<framework::AuthenticatorDelegate> delegate, Answer answer) {
    // Shared: the main-thread queue takes copyable work, and a credential's PRF output is not.
    auto shared = std::make_shared<Answer>(std::move(answer));
    platform_->post_main([delegate = std::move(delegate), shared] {
      auto d = delegate.lock();
      if (!d) return;
      if (auto* c = std::get_if<framework::Credential>(shared.get()))
        d->completed(std::move(*c));
      else
        d->failed(std::get<framework::AuthenticatorFailure>(*shared));
    });
  }

  std::set<std::string, std::less<>> relying_parties_;
  framework::Platform* platform_ = nullptr;
  std::deque<Answer> script_;
  std::deque<std::weak_ptr<framework::AuthenticatorDelegate>> held_;
  std::vector<Performed> performed_;
};

}  // namespace morva::testing
