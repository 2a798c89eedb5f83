#pragma once
// The GTK main loop as a queue other threads can post to.

#include <functional>

namespace morva::gtk {

// Records the calling thread as the one that runs the loop. Called once, before the loop runs.
void claim_main_thread();
bool on_main_thread();

// Queues `fn` on the main loop. Callable from any thread, also before the loop runs. False
// once the loop has ended: `fn` is dropped unrun.
bool post_to_main(std::function<void()> fn);

// Runs `fn` now when already on the main thread, else queues it. False when it was dropped.
bool run_on_main(std::function<void()> fn);

// Called when the loop has ended: drops the work still queued, and refuses later posts.
void end_main_loop();

}  // namespace morva::gtk
