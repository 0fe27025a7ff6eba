/*
 * Moves the work into a heap-held std::function that crosses GLib's C callback as a plain pointer,
 * freed by the destroy notify after its single run.
 */
#include "shell/main_thread.h"

#include <glib.h>

namespace corvella {

void on_main_thread(std::function<void()> work) {
  auto* job = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace corvella
