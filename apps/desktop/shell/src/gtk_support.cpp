/*
 * Moves work to the main loop as heap-allocated tasks that GLib frees through delete_task once
 * run_task has removed the source.
 */
#include "gtk_support.h"

#include <glib.h>

#include <memory>

namespace tervox::shell {

namespace {

gboolean run_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  try {
    (*task)();
  } catch (...) {
    // See run_on_main_thread: the main loop goes on.
  }
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void run_on_main_thread(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), delete_task);
}

void run_on_main_thread_now_or_later(std::function<void()> task) {
  // Ownership is held while the loop runs, so a call made before the loop starts is queued even on
  // the main thread.
  if (g_main_context_is_owner(g_main_context_default())) {
    auto owned = std::make_unique<std::function<void()>>(std::move(task));
    run_task(owned.get());
    return;
  }
  run_on_main_thread(std::move(task));
}

}  // namespace tervox::shell
