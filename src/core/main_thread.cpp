#include "core/main_thread.h"

#include <glib.h>

#include <mutex>
#include <unordered_set>
#include <vector>

namespace corvella {

namespace {

struct Job {
  std::function<void()> work;
  std::function<void()> dropped;
  GSource* source = nullptr;
  bool ran = false;
  ~Job() {
    if (!ran && dropped) dropped();
  }
};

// The jobs queued and not yet run, so that the loop's end can drop them: nobody iterates the default
// context after that, so they would otherwise wait for ever.
struct Queue {
  std::mutex lock;
  bool ended = false;
  std::unordered_set<Job*> waiting;
};

Queue& queue() {
  static Queue* q = new Queue;  // used by threads that may outlive static destruction
  return *q;
}

gboolean run_job(gpointer data) {
  auto* job = static_cast<Job*>(data);
  {
    std::lock_guard hold(queue().lock);
    queue().waiting.erase(job);
  }
  job->ran = true;
  job->work();
  return G_SOURCE_REMOVE;
}

}  // namespace

void on_main_thread(std::function<void()> work, std::function<void()> dropped) {
  auto* job = new Job{std::move(work), std::move(dropped)};
  {
    std::unique_lock hold(queue().lock);
    if (!queue().ended) {
      job->source = g_idle_source_new();
      g_source_set_priority(job->source, G_PRIORITY_DEFAULT);
      g_source_set_callback(job->source, run_job, job, [](gpointer data) { delete static_cast<Job*>(data); });
      queue().waiting.insert(job);
      g_source_attach(job->source, nullptr);
      g_source_unref(job->source);  // the context holds it until it ran or was destroyed
      return;
    }
  }
  delete job;  // outside the lock: its `dropped` may queue more work
}

bool on_the_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

void main_loop_ended() {
  std::vector<GSource*> sources;
  {
    std::lock_guard hold(queue().lock);
    queue().ended = true;
    for (Job* job : queue().waiting) sources.push_back(g_source_ref(job->source));
    queue().waiting.clear();
  }
  for (GSource* source : sources) {
    g_source_destroy(source);  // deletes the job, which reports it dropped
    g_source_unref(source);
  }
}

}  // namespace corvella
