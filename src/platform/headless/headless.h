#pragma once
// The scripted desktop: the page, the user and the desktop environment are JSON lines on
// standard input; what the product does towards them leaves as JSON lines on standard output.

#include <sys/uio.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "task/clock.h"
#include "framework/platform.h"
#include "platform/linux/fido2_prompt.h"

namespace morva::headless {

class HeadlessWindow;

// Writes one JSON object per line, keys in the order they were built ("notice" or "id" first);
// lines from several threads never mix. Until `open` the lines are held back, so that the line
// `open` writes is the first one.
class Output {
 public:
  explicit Output(std::ostream& out) : out_(out) {}
  void write(const OrderedJson& line);
  // A line already in its written form, without the newline.
  void write_text(std::string text);
  // One event notice per line, all in one write.
  void write_events(std::span<const framework::RawEvent> events);
  // Event lines go to `fd`, the file the stream writes to, with a gathering write: a batch's
  // payloads (up to a MiB of Base64) are not copied into a line buffer first. The stream is
  // flushed after every line, so the two never reorder.
  void write_events_to(int fd) {
    std::lock_guard lock(mu_);
    fd_ = fd;
  }
  void open(const std::optional<OrderedJson>& first);
  // Runs `fn` while no line is being written (tests that read the stream as it is written).
  template <class F>
  void between_lines(F&& fn) {
    std::lock_guard lock(mu_);
    fn();
  }

 private:
  std::mutex mu_;
  std::ostream& out_;
  bool holding_ = true;
  std::string held_;
  std::string lines_;  // reused by write_events
  int fd_ = -1;
  // Reused by write_events to `fd_`: where each head ends in `lines_`, and what is written.
  std::vector<std::size_t> head_ends_;
  std::vector<iovec> pieces_;
};

class HeadlessPlatform final : public framework::Platform, framework::Opener, framework::Dialogs,
                               framework::Notifier, public fido2::Prompt {
 public:
  // `keyring`: the program's own (the Secret Service), or a test's. With a `clock`, the program
  // runs on it and the "clock" request moves it.
  HeadlessPlatform(std::vector<std::string> launch_urls, std::istream& in, std::ostream& out,
                   std::unique_ptr<framework::Keyring> keyring,
                   std::shared_ptr<task::ManualClock> clock = nullptr);
  ~HeadlessPlatform() override;

  int run(framework::App& app, std::function<void()> ready) override;
  void quit(int code) override;
  bool post_main(std::function<void()> fn) override;
  bool on_main_thread() const override;

  Result<std::unique_ptr<framework::NativeWindow>> create_window(
      const framework::WindowSpec& spec, framework::WindowCallbacks& callbacks) override;
  void emit_event(const std::optional<std::string>& target, const std::string& name,
                  const OrderedJson& payload) override;
  void emit_events(std::span<const framework::RawEvent> events) override;
  Result<> set_menu(const framework::Menu& menu) override;

  framework::Opener& opener() override { return *this; }
  framework::Dialogs& dialogs() override { return *this; }
  framework::Notifier& notifier() override { return *this; }
  framework::Keyring& keyring() override { return *keyring_; }
  framework::Authenticator& authenticator() override { return *authenticator_; }
  // Replaces the authenticator (none at all by default); before the program runs.
  void use_authenticator(std::unique_ptr<framework::Authenticator> authenticator) {
    authenticator_ = std::move(authenticator);
  }
  std::vector<std::string> launch_urls() const override { return launch_urls_; }
  framework::LogSink log_sink() override;
  void about_to_exit(int code, bool restart) override;

  // Opener, Dialogs, Notifier
  Result<> open_url(const std::string& url) override;
  Result<> reveal_item(const std::filesystem::path& path) override;
  void save_file(const framework::SaveDialogOptions& options,
                 std::function<void(std::optional<std::filesystem::path>)> done) override;
  Result<> show(const framework::Notification& n) override;
  // Prompt: the "passkey_prompt" notices; the answers come from the request of that name.
  void show(const framework::Window& anchor, const fido2::PromptState& state, fido2::PromptAnswer answer) override;
  void close() override;

  // Runs what is queued for the main thread, for callers that drive the platform without its
  // loop (tests). Returns how many tasks ran.
  std::size_t run_pending();
  // Writes what is held back and stops holding, without a "ready" line (tests that drive the
  // platform without its loop).
  void release_output() { out_->open(std::nullopt); }
  Output& output() { return *out_; }
  // What the end of the loop does: drops the queued work and the open panel, and refuses later
  // posts. Tests that drive the platform without its loop call it before the runtime ends.
  void end_loop();

  // Used by the windows.
  void notice(const OrderedJson& line) { out_->write(line); }
  void focus(HeadlessWindow& window);
  void forget(HeadlessWindow& window);

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool ended = false;
    // False once ended: `fn` is dropped.
    bool push(std::function<void()> fn);
  };

  void handle_line(const std::string& line);
  Result<> handle_request(const Json& req);
  void answer(const Json& id, OrderedJson body);
  HeadlessWindow* find(const std::string& label);

  Result<> op_invoke(const Json& req);
  Result<> op_app_request(const Json& req);
  Result<> op_download(const Json& req);
  Result<> op_window_event(const Json& req);
  Result<> op_save_panel(const Json& req);
  OrderedJson op_passkey_prompt(const Json& req);
  Result<OrderedJson> op_clock(const Json& req);
  OrderedJson op_state() const;

  framework::App* app_ = nullptr;
  std::vector<std::string> launch_urls_;
  std::shared_ptr<task::ManualClock> clock_;
  std::istream& in_;
  std::shared_ptr<Output> out_;
  std::shared_ptr<Queue> queue_;
  std::unique_ptr<framework::Keyring> keyring_;
  std::thread::id main_thread_;
  bool running_ = false;
  int exit_code_ = 0;

  std::vector<HeadlessWindow*> windows_;  // creation order; owned by the framework
  // Save panels: answers given before the panel opened, and a panel waiting for its answer.
  std::deque<std::optional<std::filesystem::path>> panel_answers_;
  std::function<void(std::optional<std::filesystem::path>)> panel_waiting_;
  // The passkey prompt showing, and where its answer goes.
  std::optional<fido2::PromptState> prompt_;
  fido2::PromptAnswer prompt_answer_;
  // Last: it ends first, while what its ceremony may still use is there.
  std::unique_ptr<framework::Authenticator> authenticator_ =
      std::make_unique<framework::NoPlatformAuthenticator>(*this);
};

}  // namespace morva::headless
