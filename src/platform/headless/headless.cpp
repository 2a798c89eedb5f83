/*
 * Runs the framework without a display: requests come in as JSON lines, and answers, window
 * actions and other effects go out as JSON lines. A detached reader thread turns each input line
 * into a queued task, and the thread inside run() takes the tasks one at a time, so requests are
 * handled in the order they were read. Output is shared by pointer with callbacks that may answer
 * later, and it locks around each write so that lines stay whole. Lines reported while it is
 * holding wait for open(), which run() calls once setup is done.
 */
#include "platform/headless/headless.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iostream>

#include "base/base64.h"
#include "base/json_read.h"
#include "base/json_text.h"
#include "base/utf8.h"
#include "framework/access.h"
#include "framework/app.h"

namespace morva::headless {

using framework::Geometry;
using framework::WindowEvent;

void Output::write(const OrderedJson& line) { write_text(dump_json(line)); }

// The newline is added before the lock is taken, so a line and its end go out as one piece even
// when several threads write. The flush lets a reader at the other end of a pipe see the line at
// once.
void Output::write_text(std::string text) {
  text.push_back('\n');
  std::lock_guard lock(mu_);
  if (holding_) {
    held_ += text;
    return;
  }
  out_ << text;
  out_.flush();
}

namespace {

// An event line is its head, the payload as it came and this tail.
constexpr std::string_view kEventTail = ",\"target\":\"all\"}\n";

// Only the name is escaped here. The payload that follows is copied as it stands, so it has to be
// JSON text already, without a line break.
void append_event_head(std::string& out, std::string_view name) {
  out += R"({"notice":"event","name":)";
  json_text::append_string(out, name);
  out += R"(,"payload":)";
}

// Writes every piece, in as many calls as the pipe and IOV_MAX need. A reader that went away
// ends it: there is no one left to tell.
void write_all(int fd, std::span<iovec> pieces) {
  while (!pieces.empty()) {
    // A call with more than IOV_MAX pieces would be refused, so the rest wait for the next round.
    const ssize_t n = writev(fd, pieces.data(), static_cast<int>(std::min<std::size_t>(pieces.size(), IOV_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    auto left = static_cast<std::size_t>(n);
    // Drops the pieces that went out whole, empty ones included. With pieces of 10, 5 and 20 bytes
    // and 12 written, the first goes, left becomes 2, and the second is moved on by 2 bytes with 3
    // still to write.
    while (!pieces.empty() && left >= pieces.front().iov_len) {
      left -= pieces.front().iov_len;
      pieces = pieces.subspan(1);
    }
    if (left > 0) {
      pieces.front().iov_base = static_cast<char*>(pieces.front().iov_base) + left;
      pieces.front().iov_len -= left;
    }
  }
}

}  // namespace

// The whole batch is written under one lock, so its lines stay together. With a descriptor, the
// payloads go from the caller's memory to writev without a copy. That route passes by the buffer
// of out_, and order holds because the other writers flush out_ before they release the lock.
void Output::write_events(std::span<const framework::RawEvent> events) {
  std::lock_guard lock(mu_);
  if (holding_ || fd_ < 0) {
    std::string& out = holding_ ? held_ : lines_;
    for (const auto& e : events) {
      append_event_head(out, e.name);
      out += e.payload;
      out += kEventTail;
    }
    if (holding_) return;
    out_.write(lines_.data(), static_cast<std::streamsize>(lines_.size()));
    out_.flush();
    lines_.clear();
    return;
  }
  // The heads first, all in one buffer (which may move as it grows), then the pieces.
  lines_.clear();
  head_ends_.clear();
  for (const auto& e : events) {
    append_event_head(lines_, e.name);
    head_ends_.push_back(lines_.size());
  }
  pieces_.clear();
  std::size_t start = 0;
  // iovec has no const form; writev only reads through the pointer.
  auto piece = [](const char* data, std::size_t size) { return iovec{const_cast<char*>(data), size}; };
  // Each event gives three pieces: head, payload, tail. Heads of 40 and 42 bytes leave 40 and 82
  // in head_ends_, so the second head starts at 40 and is 42 long.
  for (std::size_t i = 0; i < events.size(); ++i) {
    pieces_.push_back(piece(lines_.data() + start, head_ends_[i] - start));
    pieces_.push_back(piece(events[i].payload.data(), events[i].payload.size()));
    pieces_.push_back(piece(kEventTail.data(), kEventTail.size()));
    start = head_ends_[i];
  }
  write_all(fd_, pieces_);
}

// One lock covers the first line, the held lines and the end of holding, so no other thread's line
// can get in between them.
void Output::open(const std::optional<OrderedJson>& first) {
  std::lock_guard lock(mu_);
  holding_ = false;
  if (first) out_ << dump_json(*first) << '\n';
  out_ << held_;
  out_.flush();
  held_.clear();
}

// --- windows ---------------------------------------------------------------------------------

class HeadlessWindow final : public framework::NativeWindow {
 public:
  // Keeps references to the platform and the callbacks, so both must outlive the window. A minimum
  // that the spec leaves out becomes 0, which limits nothing in set_geometry().
  HeadlessWindow(HeadlessPlatform& p, const framework::WindowSpec& spec, framework::WindowCallbacks& cb)
      : platform(p), callbacks(cb), label(spec.config.label), url_(spec.url), title(spec.config.title),
        visible(spec.config.visible) {
    geometry_.width = static_cast<int>(spec.config.width);
    geometry_.height = static_cast<int>(spec.config.height);
    geometry_.maximized = spec.config.maximized;
    min_width = static_cast<int>(spec.config.min_width.value_or(0));
    min_height = static_cast<int>(spec.config.min_height.value_or(0));
  }

  Result<> show() override {
    visible = true;
    action("show");
    return {};
  }
  Result<> hide() override {
    visible = false;
    // A hidden window cannot keep the focus. Unfocused is delivered at once, ahead of the hide
    // notice.
    if (focused) {
      focused = false;
      callbacks.on_event(WindowEvent::Kind::Unfocused);
    }
    action("hide");
    return {};
  }
  Result<> unminimize() override {
    minimized = false;
    action("unminimize");
    return {};
  }
  // The notice goes out even when the window already has the focus; platform.focus() then changes
  // nothing and sends no event.
  Result<> set_focus() override {
    action("focus");
    platform.focus(*this);
    return {};
  }
  Result<bool> is_focused() override { return focused; }
  Result<bool> is_visible() override { return visible; }
  Result<> set_badge_label(const std::optional<std::string>& value) override {
    badge = value;
    // The value is null from the start, so clearing a badge still produces a line with all its
    // fields.
    OrderedJson n{{"notice", "window"}, {"label", label}, {"action", "badge"}, {"value", nullptr}};
    if (value) n["value"] = *value;
    platform.notice(n);
    return {};
  }
  Result<> request_user_attention(std::optional<framework::AttentionKind> kind) override {
    if (kind) {
      attention = *kind == framework::AttentionKind::Critical ? "critical" : "informational";
      action("attention");
    } else {
      attention.reset();
      action("attention_clear");
    }
    return {};
  }
  Result<> reload() override {
    action("reload");
    return {};
  }
  Result<std::string> url() override { return url_; }
  Result<Geometry> geometry() override { return geometry_; }
  Result<> set_geometry(const Geometry& g) override {
    geometry_ = g;
    // Raises a size below the minimum: a width of 300 with a min_width of 400 is stored as 400.
    // The place and the other fields are taken as given.
    geometry_.width = std::max(g.width, min_width);
    geometry_.height = std::max(g.height, min_height);
    return {};
  }
  void destroy() override {
    // The flag is set before anything is called, so a second destroy(), even one made from the
    // Destroyed callback, does nothing. By the time that callback runs, find() no longer returns
    // this window.
    if (destroyed) return;
    destroyed = true;
    action("close");
    platform.forget(*this);
    callbacks.on_event(WindowEvent::Kind::Destroyed);
  }

  void action(const char* what) { platform.notice({{"notice", "window"}, {"label", label}, {"action", what}}); }

  // The window's entry in the answer to a state request. Sizes are pairs of width and height, and
  // an unset badge or attention appears as null rather than being left out.
  OrderedJson state() const {
    return {{"label", label},
            {"url", url_},
            {"title", title},
            {"visible", visible},
            {"focused", focused},
            {"minimized", minimized},
            {"size", {geometry_.width, geometry_.height}},
            {"min_size", {min_width, min_height}},
            {"badge", badge ? OrderedJson(*badge) : OrderedJson(nullptr)},
            {"attention", attention ? OrderedJson(*attention) : OrderedJson(nullptr)}};
  }

  HeadlessPlatform& platform;
  framework::WindowCallbacks& callbacks;
  std::string label;
  std::string url_;
  std::string title;
  bool visible = false, focused = false, minimized = false, destroyed = false;
  Geometry geometry_;
  int min_width = 0, min_height = 0;
  std::optional<std::string> badge;
  std::optional<std::string> attention;
};

// --- platform --------------------------------------------------------------------------------

HeadlessPlatform::HeadlessPlatform(std::vector<std::string> launch_urls, std::istream& in, std::ostream& out,
                                   std::unique_ptr<framework::Keyring> keyring,
                                   std::shared_ptr<task::ManualClock> clock)
    : launch_urls_(std::move(launch_urls)), clock_(std::move(clock)), in_(in), out_(std::make_shared<Output>(out)),
      queue_(std::make_shared<Queue>()), keyring_(std::move(keyring)), main_thread_(std::this_thread::get_id()) {
  // The reader must never touch the output: a stream tied to it flushes it before each read,
  // from the reader's thread, racing the writers.
  in_.tie(nullptr);
}

HeadlessPlatform::~HeadlessPlatform() = default;

// Blocks until quit() has been called and returns the code given there. The thread that calls it
// becomes the main thread, whichever one built the platform.
int HeadlessPlatform::run(framework::App& app, std::function<void()> ready) {
  app_ = &app;
  main_thread_ = std::this_thread::get_id();
  running_ = true;
  // "ready" is the first line; what setup reported follows it, in order.
  post_main([this, ready = std::move(ready)] {
    // Queued before the reader starts, so it runs ahead of every request.
    ready();
    out_->open(OrderedJson{{"notice", "ready"}});
  });
  // The reader only queues lines; everything they ask for happens on this thread. It is left
  // blocked in its read when the loop ends, so it owns what it touches.
  std::thread([queue = queue_, &in = in_, this] {
    // The platform is used only inside the queued tasks. Once end_loop() has marked the queue as
    // ended, push() refuses them, so a line read later is dropped without being handled.
    std::string line;
    while (std::getline(in, line)) queue->push([this, line] { handle_line(line); });
    queue->push([this] { app_->exit(0); });  // end of input quits like Quit
  }).detach();

  // The flag is looked at between tasks: a task that calls quit() still finishes, and those behind
  // it are left to end_loop().
  while (running_) {
    std::function<void()> task;
    {
      std::unique_lock lock(queue_->mu);
      // The condition is checked again on every wake-up, so a spurious one does not take from an
      // empty queue.
      queue_->cv.wait(lock, [&] { return !queue_->tasks.empty(); });
      task = std::move(queue_->tasks.front());
      queue_->tasks.pop_front();
    }
    // Runs without the lock, because a task may post another and push() takes the same mutex.
    task();
  }
  end_loop();
  return exit_code_;
}

void HeadlessPlatform::end_loop() {
  std::deque<std::function<void()>> dropped;
  {
    // Marking the end and taking the tasks happen under one lock, so no task can be queued between
    // the two and stay behind.
    std::lock_guard lock(queue_->mu);
    queue_->ended = true;
    dropped.swap(queue_->tasks);
  }
  // Outside the lock: what they hold may post on its way out, and is refused.
  dropped.clear();
  // Save panels that still wait are dropped without an answer, and answers stored for later panels
  // go with them.
  panel_waiting_ = nullptr;
  panel_answers_.clear();
}

void HeadlessPlatform::quit(int code) {
  exit_code_ = code;
  running_ = false;
}

// Returns whether the task was queued. After the loop has ended the task is destroyed without
// running, and post_main() passes that result on to its caller.
bool HeadlessPlatform::Queue::push(std::function<void()> fn) {
  {
    std::lock_guard lock(mu);
    if (!ended) {
      tasks.push_back(std::move(fn));
      cv.notify_one();
      return true;
    }
  }
  // What the task holds may push again as it is destroyed, which would lock mu twice on this
  // thread.
  fn = nullptr;  // dropped outside the lock
  return false;
}

bool HeadlessPlatform::post_main(std::function<void()> fn) { return queue_->push(std::move(fn)); }

// Until run() starts, the main thread is the one that built the platform.
bool HeadlessPlatform::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

Result<std::unique_ptr<framework::NativeWindow>> HeadlessPlatform::create_window(
    const framework::WindowSpec& spec, framework::WindowCallbacks& callbacks) {
  // The caller owns the window, while windows_ keeps a plain pointer to it. destroy() takes that
  // pointer out through forget(), so it has to run before the window is freed.
  auto w = std::make_unique<HeadlessWindow>(*this, spec, callbacks);
  windows_.push_back(w.get());
  w->action("create");
  // A window built visible and focused takes the focus, as on a desktop.
  if (spec.config.visible && spec.config.focus) focus(*w);
  return w;
}

// Keeps at most one window focused. The others lose the focus and hear of it at once, while the
// Focused event is posted and comes in a later task.
void HeadlessPlatform::focus(HeadlessWindow& window) {
  if (window.focused) return;
  for (auto* other : windows_) {
    if (other != &window && other->focused) {
      other->focused = false;
      other->callbacks.on_event(WindowEvent::Kind::Unfocused);
    }
  }
  window.focused = true;
  window.minimized = false;
  // The desktop reports the focus change after the request, as a window manager would.
  std::string label = window.label;
  // Holds the label and not the pointer, as the window may be closed before the task runs. If it
  // has lost the focus again by then, no event is sent.
  post_main([this, label] {
    if (auto* w = find(label); w && w->focused) w->callbacks.on_event(WindowEvent::Kind::Focused);
  });
}

void HeadlessPlatform::forget(HeadlessWindow& window) { std::erase(windows_, &window); }

// Returns null when no window has the label. A callback may close the window, so look it up again
// after one instead of keeping the pointer, as op_download() does.
HeadlessWindow* HeadlessPlatform::find(const std::string& label) {
  for (auto* w : windows_)
    if (w->label == label) return w;
  return nullptr;
}

void HeadlessPlatform::emit_event(const std::optional<std::string>& target, const std::string& name,
                                  const OrderedJson& payload) {
  // One branch is a temporary, so the conditional makes a new string in both cases, and the
  // reference keeps it alive to the end of the function.
  const std::string& to = target ? *target : std::string("all");
  // The websocket's frames arrive here as long Base64 or text payloads: one escaping pass
  // straight into the line, without the serialiser or an object built around them.
  if (payload.is_string()) {
    const auto& text = payload.get_ref<const std::string&>();
    // The fields and their order must stay the same as in the notice() call below, so that readers
    // see one form of event line whatever the payload's type.
    std::string line = R"({"notice":"event","name":)";
    line.reserve(text.size() + name.size() + to.size() + 48);
    json_text::append_string(line, name);
    line += R"(,"payload":)";
    json_text::append_string(line, text);
    line += R"(,"target":)";
    json_text::append_string(line, to);
    line += '}';
    out_->write_text(std::move(line));
    return;
  }
  notice({{"notice", "event"}, {"name", name}, {"payload", payload}, {"target", to}});
}

void HeadlessPlatform::emit_events(std::span<const framework::RawEvent> events) { out_->write_events(events); }

// There is no menu to draw. A state request reads the menu from the app instead.
Result<> HeadlessPlatform::set_menu(const framework::Menu&) { return {}; }

// Runs queued tasks on the calling thread until none are left and returns how many ran. Tasks
// posted meanwhile count too: with two queued and the first posting a third, the result is 3. It
// never waits for new ones.
std::size_t HeadlessPlatform::run_pending() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(queue_->mu);
      if (queue_->tasks.empty()) return ran;
      task = std::move(queue_->tasks.front());
      queue_->tasks.pop_front();
    }
    task();
    ++ran;
  }
}

framework::LogSink HeadlessPlatform::log_sink() {
  // Captures the shared output and not the platform, so the sink keeps working for as long as
  // someone holds it, and Output's lock covers warnings from other threads.
  return [out = out_](const framework::WarningEvent& e) {
    out->write({{"notice", "warning"}, {"target", e.target}, {"message", e.message}, {"fields", e.fields}});
  };
}

void HeadlessPlatform::about_to_exit(int code, bool restart) {
  // A restart is announced without its exit code.
  if (restart)
    notice({{"notice", "restart"}});
  else
    notice({{"notice", "exit"}, {"code", code}});
}

void HeadlessPlatform::show(const framework::Window&, const fido2::PromptState& state, fido2::PromptAnswer answer) {
  // Replaces the state and the answer of an earlier step. Both stay until the next show() or
  // close(), and op_passkey_prompt() checks replies against them.
  prompt_ = state;
  prompt_answer_ = std::move(answer);
  OrderedJson shown{{"notice", "passkey_prompt"},
                    {"step", fido2::step_name(state.step)},
                    {"rp_id", state.rp_id},
                    {"retries", state.step == fido2::PromptStep::Pin && state.retries ? OrderedJson(*state.retries)
                                                                                       : OrderedJson(nullptr)}};
  // An account's position in this array is the number that a request sends back in "account".
  if (state.step == fido2::PromptStep::Choose) {
    auto text = [](const std::optional<std::string>& t) { return t ? OrderedJson(*t) : OrderedJson(nullptr); };
    OrderedJson accounts = OrderedJson::array();
    for (const auto& a : state.accounts)
      accounts.push_back({{"name", text(a.name)}, {"display_name", text(a.display_name)}});
    shown["accounts"] = std::move(accounts);
  }
  notice(std::move(shown));
}

void HeadlessPlatform::close() {
  if (!prompt_) return;
  // Empties prompt_ and keeps the id for the notice, so a second close() finds no prompt and
  // reports nothing.
  const std::string rp_id = std::exchange(prompt_, std::nullopt)->rp_id;
  prompt_answer_ = nullptr;
  notice({{"notice", "passkey_prompt"}, {"step", "closed"}, {"rp_id", rp_id}, {"retries", nullptr}});
}

OrderedJson HeadlessPlatform::op_passkey_prompt(const Json& req) {
  if (!prompt_) return {{"ok", false}, {"error", "no passkey prompt"}};
  fido2::PromptReply reply = fido2::Cancel{};
  // Only a literal true cancels; any other value falls through to the account and PIN cases.
  const bool cancel = req.contains("cancel") && req["cancel"] == true;
  if (cancel) {
    // Cancel is taken at every step.
  } else if (req.contains("account")) {
    // Takes an index only at the Choose step and only inside the list: with two accounts 0 and 1
    // are valid and 2 is refused. A negative or fractional number fails the type test before it is
    // read.
    const Json& at = req["account"];
    if (prompt_->step != fido2::PromptStep::Choose || !at.is_number_unsigned() ||
        at.get<std::uint64_t>() >= prompt_->accounts.size())
      return {{"ok", false}, {"error", "no such account"}};
    reply = static_cast<std::size_t>(at.get<std::uint64_t>());
  } else if (req.contains("pin") && req["pin"].is_string() && prompt_->step == fido2::PromptStep::Pin) {
    reply = req["pin"].get<std::string>();  // a PIN is taken only by a prompt that asks for one
  } else {
    return {{"ok", false}, {"error", "no passkey prompt"}};
  }
  // Works on a copy, since the call may lead to show() or close(), which replace prompt_answer_
  // while it is still running.
  auto answer = prompt_answer_;
  answer(std::move(reply));
  return {{"ok", true}};
}

Result<> HeadlessPlatform::open_url(const std::string& url) {
  notice({{"notice", "open_url"}, {"url", url}});
  return {};
}

Result<> HeadlessPlatform::reveal_item(const std::filesystem::path& path) {
  notice({{"notice", "reveal"}, {"path", path.string()}});
  return {};
}

// Pairs each panel with an answer from op_save_panel(), whichever comes first. Stored answers are
// used in order, and a panel waits only when there are none, so a waiting panel and stored answers
// never exist together.
void HeadlessPlatform::save_file(const framework::SaveDialogOptions& options,
                                 std::function<void(std::optional<std::filesystem::path>)> done) {
  notice({{"notice", "save_panel"},
          {"suggested", options.suggested_name ? OrderedJson(*options.suggested_name) : OrderedJson(nullptr)},
          {"folder", options.folder ? OrderedJson(options.folder->string()) : OrderedJson(nullptr)}});
  if (!panel_answers_.empty()) {
    auto answer = std::move(panel_answers_.front());
    panel_answers_.pop_front();
    // Posted rather than called, so the caller gets its answer after save_file() has returned, as
    // with a real panel.
    post_main([done = std::move(done), answer] { done(answer); });
    return;
  }
  if (panel_waiting_) {  // a second panel while one is open: the first is cancelled
    auto previous = std::move(panel_waiting_);
    post_main([previous = std::move(previous)] { previous(std::nullopt); });
  }
  panel_waiting_ = std::move(done);
}

Result<> HeadlessPlatform::show(const framework::Notification& n) {
  notice({{"notice", "notification"},
          {"title", n.title},
          {"body", n.body ? OrderedJson(*n.body) : OrderedJson(nullptr)},
          {"sound", n.sound ? OrderedJson(*n.sound) : OrderedJson(nullptr)}});
  return {};
}

// --- requests --------------------------------------------------------------------------------

namespace {

// A value of the wrong type counts as missing and gives the fallback. Use required() where the
// sender has to be told.
std::string str(const Json& req, const char* key, std::string fallback = {}) {
  auto it = req.find(key);
  return it != req.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

// An id may be any JSON value and is sent back as it came; without one the answer carries null.
Json id_of(const Json& req) {
  auto it = req.find("id");
  return it != req.end() ? *it : Json(nullptr);
}

// Missing or null headers give an empty set, but one value that is not a string fails the whole
// request.
Result<framework::Headers> headers_of(const Json& req) {
  framework::Headers headers;
  auto it = req.find("headers");
  if (it == req.end() || it->is_null()) return headers;
  if (!it->is_object()) return fail("headers must be an object of strings");
  for (const auto& [name, value] : it->items()) {
    if (!value.is_string()) return fail("headers must be an object of strings");
    headers.add(name, value.get<std::string>());
  }
  return headers;
}

// Callers look for the field first, so a request without it never gets here. A value that is not a
// string is decoded as empty text.
Result<framework::Bytes> body_of(const Json& req) {
  auto text = str(req, "body_b64");
  auto bytes = base64::decode(text);
  if (!bytes) return fail("body_b64 is not Base64");
  return std::move(*bytes);
}

Result<std::string> required(const Json& req, const char* key) {
  auto it = req.find(key);
  if (it == req.end() || !it->is_string()) return fail(std::string(key) + " must be a string");
  return it->get<std::string>();
}

}  // namespace

// The id leads the answer, as a reader scanning the stream expects.
void HeadlessPlatform::answer(const Json& id, OrderedJson body) {
  // OrderedJson keeps the order of insertion, so the id set here stays in front of the fields
  // copied after it.
  OrderedJson line{{"id", id}};
  for (auto& [k, v] : body.items()) line[k] = std::move(v);
  notice(line);
}

void HeadlessPlatform::handle_line(const std::string& line) {
  // A line that cannot be read as an object has no id to quote, so its error goes out with a null
  // id.
  auto req = json_read::parse(line);
  if (!req || !req->is_object()) {
    std::string error = "a request is one JSON object per line";
    if (!req) error += ": " + req.error().text;
    answer(nullptr, {{"error", std::move(error)}});
    return;
  }
  // A field that is present but malformed: the text may quote it, at any length.
  if (auto done = handle_request(*req); !done) answer(id_of(*req), {{"error", utf8::excerpt(done.error().text)}});
}

// Failures, those from MORVA_TRY included, return to handle_line(), which sends the error line. On
// success open_urls, second_instance, reopen, menu, window_event, save_panel and quit send no
// answer of their own, so a client must not wait for one.
Result<> HeadlessPlatform::handle_request(const Json& req) {
  const std::string op = str(req, "op");
  const Json id = id_of(req);
  // Set by run() before it starts the reader, so it is there for every request.
  auto& app = *app_;

  if (op == "invoke") {
    return op_invoke(req);
  } else if (op == "app_request") {
    return op_app_request(req);
  } else if (op == "navigate" || op == "new_window") {
    std::string label = str(req, "window", "main");
    std::string url = MORVA_TRY(required(req, "url"));
    auto* w = find(label);
    if (!w) return fail("no window labelled " + label);
    // Both ops only report what the callback decided: no page is loaded, no window is made here,
    // and url_ stays as it was.
    if (op == "navigate")
      answer(id, {{"allow", w->callbacks.on_navigation(url)}});
    else
      answer(id, {{"created", w->callbacks.on_new_window(url)}});
  } else if (op == "download") {
    return op_download(req);
  } else if (op == "open_urls") {
    app.handle_open_urls(req.contains("payload") ? req["payload"] : Json(nullptr));
  } else if (op == "second_instance") {
    std::vector<std::string> args;
    // Entries that are not strings are skipped: ["a", 5, "b"] arrives as "a" and "b".
    if (auto it = req.find("args"); it != req.end() && it->is_array())
      for (const auto& a : *it)
        if (a.is_string()) args.push_back(a.get<std::string>());
    app.handle_second_instance(std::move(args), str(req, "cwd"));
  } else if (op == "reopen") {
    app.handle_reopen();
  } else if (op == "menu") {
    app.handle_menu(MORVA_TRY(required(req, "item")));
  } else if (op == "window_event") {
    return op_window_event(req);
  } else if (op == "save_panel") {
    return op_save_panel(req);
  } else if (op == "state") {
    answer(id, op_state());
  } else if (op == "clock") {
    answer(id, MORVA_TRY(op_clock(req)));
  } else if (op == "passkey_prompt") {
    answer(id, op_passkey_prompt(req));
  } else if (op == "quit") {
    app.exit(0);
  } else {
    return fail(op.empty() ? "a request needs an op" : "unknown op " + op);
  }
  return {};
}

Result<> HeadlessPlatform::op_invoke(const Json& req) {
  framework::PageCall call;
  call.cmd = MORVA_TRY(required(req, "cmd"));
  call.headers = MORVA_TRY(headers_of(req));
  // Raw bytes win over "args" when a request has both, and then the content type is whatever the
  // request's own headers say.
  if (req.contains("body_b64")) {
    call.body = MORVA_TRY(body_of(req));
  } else {
    // Arguments travel as the page bridge sends them, JSON text, so the decoding the desktops
    // share is what the tests exercise.
    call.headers.set("Content-Type", "application/json");
    if (auto it = req.find("args"); it != req.end()) {
      const std::string text = dump_json(*it);
      call.body.assign(text.begin(), text.end());
    }
  }
  // The protocol's defaults for the caller; the framework itself assumes none.
  call.window = str(req, "window", "main");
  // Falls back to the window's label, so a request naming only the window "side" comes from the
  // webview "side".
  call.webview = str(req, "webview", call.window);
  call.origin = str(req, "origin", std::string(framework::kAppOrigin));
  // May be called after this function has returned, so it holds the output and the id itself.
  // Answers can come in another order than the requests; the id is what matches them.
  framework::Responder responder(call.cmd, [out = out_, id = id_of(req)](framework::InvokeResponse r) {
    OrderedJson line{{"id", id}};
    switch (r.kind) {
      case framework::InvokeResponse::Kind::Json:
        line["ok"] = true;
        line["json"] = std::move(r.json);
        break;
      case framework::InvokeResponse::Kind::Bytes:
        line["ok"] = true;
        line["bytes_b64"] = base64::encode(r.bytes);
        break;
      case framework::InvokeResponse::Kind::Reject:
        line["ok"] = false;
        line["error"] = std::move(r.json);
        break;
    }
    out->write(line);
  });
  app_->handle_invoke(std::move(call), std::move(responder));
  return {};
}

Result<> HeadlessPlatform::op_app_request(const Json& req) {
  framework::SchemeRequest request;
  request.url = MORVA_TRY(required(req, "url"));
  request.method = str(req, "method", "GET");
  request.headers = MORVA_TRY(headers_of(req));
  request.window = str(req, "window", "main");
  if (req.contains("body_b64")) request.body = MORVA_TRY(body_of(req));
  auto colon = request.url.find(':');
  std::string scheme = colon == std::string::npos ? std::string() : request.url.substr(0, colon);
  app_->handle_scheme(scheme, std::move(request), [out = out_, id = id_of(req)](framework::SchemeResponse r) {
    OrderedJson headers = OrderedJson::array();
    // Written as pairs in an array, because an object could not hold a name that occurs twice.
    for (const auto& [n, v] : r.headers.entries()) headers.push_back({n, v});
    out->write({{"id", id}, {"status", r.status}, {"headers", headers}, {"body_b64", base64::encode(r.body)}});
  });
  return {};
}

Result<> HeadlessPlatform::op_download(const Json& req) {
  std::string label = str(req, "window", "main");
  auto* w = find(label);
  if (!w) return fail("no window labelled " + label);
  framework::DownloadEvent ev;
  ev.url = MORVA_TRY(required(req, "url"));
  if (auto it = req.find("suggested"); it != req.end() && it->is_string()) ev.suggested_name = it->get<std::string>();
  framework::Bytes body = req.contains("body_b64") ? MORVA_TRY(body_of(req)) : framework::Bytes{};
  // A request with "ok" set to false plays a download that fails: nothing is written and the end
  // is reported as unsuccessful.
  bool ok = !req.contains("ok") || req["ok"] != false;

  // The callback gets the event to fill in the destination. Agreeing without setting one counts as
  // a refusal.
  bool allow = w->callbacks.on_download(ev) && !ev.destination.empty();
  if (!allow) {
    answer(id_of(req), {{"allow", false}, {"path", nullptr}});
    return {};
  }
  // As a web engine does: never overwrite, write the bytes, then report the end.
  bool written = false;
  if (ok) {
    // With O_EXCL an existing file makes the open fail, which leaves written false.
    int fd = ::open(ev.destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      written = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
      // The close stands first so that it runs even after a failed write; its own failure also
      // counts against the download.
      written = (::close(fd) == 0) && written;
    }
  }
  framework::DownloadEvent end;
  end.kind = framework::DownloadEvent::Kind::Finished;
  end.url = ev.url;
  end.path = ev.destination;
  end.success = ok && written;
  // Looked up again because on_download() may have closed the window.
  if (auto* still = find(label)) still->callbacks.on_download(end);
  // "allow" gives the callback's decision. Whether the bytes were written is told only to the
  // callback, in end.success.
  answer(id_of(req), {{"allow", true}, {"path", ev.destination.string()}});
  return {};
}

Result<> HeadlessPlatform::op_window_event(const Json& req) {
  std::string label = MORVA_TRY(required(req, "window"));
  std::string event = MORVA_TRY(required(req, "event"));
  auto* w = find(label);
  if (!w) return fail("no window labelled " + label);
  if (event == "close_requested") {
    // Only passes the request on; whether the window closes is up to the receiver, through
    // destroy().
    w->callbacks.on_event(WindowEvent::Kind::CloseRequested);
  } else if (event == "focused") {
    // Goes through focus(), so the window that had the focus gets its Unfocused event too.
    focus(*w);
  } else if (event == "unfocused") {
    if (w->focused) {
      w->focused = false;
      w->callbacks.on_event(WindowEvent::Kind::Unfocused);
    }
  } else if (event == "minimized") {
    // A minimized window gives up the focus, and Unfocused comes before Minimized. The flag is
    // cleared by unminimize() or by the next focus().
    w->minimized = true;
    if (w->focused) {
      w->focused = false;
      w->callbacks.on_event(WindowEvent::Kind::Unfocused);
    }
    w->callbacks.on_event(WindowEvent::Kind::Minimized);
  } else {
    return fail("unknown window event " + event);
  }
  return {};
}

Result<> HeadlessPlatform::op_save_panel(const Json& req) {
  auto it = req.find("answer");
  // Stays empty when the answer is null or missing, which the panel's caller sees as a cancelled
  // panel.
  std::optional<std::filesystem::path> answer;
  if (it != req.end() && it->is_string()) answer = it->get<std::string>();
  else if (it != req.end() && !it->is_null()) return fail("answer must be a path or null");
  if (panel_waiting_) {
    auto done = std::move(panel_waiting_);
    // Cleared before the call, because the callback may open the next panel, and that one has to
    // stay waiting.
    panel_waiting_ = nullptr;
    done(answer);
  } else {
    panel_answers_.push_back(std::move(answer));
  }
  return {};
}

Result<OrderedJson> HeadlessPlatform::op_clock(const Json& req) {
  if (!clock_) return fail("the clock moves only with --manual-clock");
  // A bound far past any test keeps the sum within the clock's range.
  constexpr std::uint64_t kMaxAdvanceMs = 100ull * 366 * 24 * 3600 * 1000;
  auto it = req.find("advance_ms");
  // The type tests come before the value is read. A signed number is checked for a minus first,
  // since -1 read as unsigned would be a huge one.
  if (it == req.end() || !it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) ||
      it->get<std::uint64_t>() > kMaxAdvanceMs)
    return fail("advance_ms must be a non-negative integer of at most 100 years");
  // Runs the woken timers' tasks up to their next wait before the answer.
  clock_->advance(std::chrono::milliseconds(it->get<std::uint64_t>()));
  // Read after the advance, so the answer carries the new time.
  auto since_epoch = clock_->wall_now().time_since_epoch();
  return OrderedJson{{"now_ms", std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count()}};
}

OrderedJson HeadlessPlatform::op_state() const {
  OrderedJson windows = OrderedJson::array();
  // Windows appear in the order they were created, as closing one leaves the order of the others
  // alone.
  for (const auto* w : windows_) windows.push_back(w->state());
  return {{"windows", windows}, {"menu", framework::menu_to_json(app_->menu())}};
}

}  // namespace morva::headless
