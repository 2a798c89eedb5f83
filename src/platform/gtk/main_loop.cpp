#include "platform/gtk/main_loop.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <glib.h>

namespace morva::gtk {

namespace {

std::atomic<std::thread::id> g_main_thread{};

// Work posted and not yet run, so the end of the loop can drop it: nothing iterates the
// context again, and its sources would hold it for ever.
struct Posted {
  std::function<void()> fn;
};

struct PostedWork {
  std::mutex mu;
  bool ended = false;
  std::unordered_set<Posted*> waiting;
};

PostedWork& posted_work() {
  static PostedWork* const work = new PostedWork;  // used until the process ends
  return *work;
}

gboolean run_posted(gpointer data) {
  std::function<void()> fn;
  {
    std::lock_guard lock(posted_work().mu);
    fn = std::move(static_cast<Posted*>(data)->fn);
  }
  if (fn) fn();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  {
    std::lock_guard lock(posted_work().mu);
    posted_work().waiting.erase(posted);
  }
  delete posted;
}

}  // namespace

void claim_main_thread() { g_main_thread = std::this_thread::get_id(); }

bool on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

bool post_to_main(std::function<void()> fn) {
  auto& work = posted_work();
  {
    std::lock_guard lock(work.mu);
    if (!work.ended) {
      auto* posted = new Posted{std::move(fn)};
      work.waiting.insert(posted);
      // Default priority, not idle: page calls should not wait behind redraws.
      g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, posted, free_posted);
      return true;
    }
  }
  fn = nullptr;  // dropped outside the lock: it may post on its way out
  return false;
}

bool run_on_main(std::function<void()> fn) {
  if (!on_main_thread()) return post_to_main(std::move(fn));
  fn();
  return true;
}

void end_main_loop() {
  std::vector<std::function<void()>> dropped;
  {
    auto& work = posted_work();
    std::lock_guard lock(work.mu);
    work.ended = true;
    for (Posted* posted : work.waiting) dropped.push_back(std::move(posted->fn));
  }
}

}  // namespace morva::gtk
