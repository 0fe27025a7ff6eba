#include "core/main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace corvella;

namespace {

// What ran, in order, and on which thread.
struct Log {
  std::mutex lock;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard hold(lock);
    lines.push_back(std::move(line));
  }
};

}  // namespace

// One test, because the loop's end is for the whole process: work waits for the loop rather than run
// on the caller, runs there in the order it was queued, and once the loop has ended (with work still
// queued) it is dropped and never runs, on whichever thread queued it.
TEST(MainThread, WorkWaitsForTheLoopRunsThereInOrderAndIsDroppedAfterIt) {
  const std::thread::id main_id = std::this_thread::get_id();
  Log log;
  auto on = [&](const char* name) {
    return [&log, name, main_id] {
      log.add(std::string(name) + (std::this_thread::get_id() == main_id && on_the_main_thread() ? "@main" : "@other"));
    };
  };

  on_main_thread(on("first"));
  std::thread([&] { on_main_thread(on("second")); }).join();
  EXPECT_TRUE(log.lines.empty()) << "ran before the loop, on the caller";
  EXPECT_FALSE(on_the_main_thread());

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::atomic<bool> late_ran = false, late_dropped = false;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> held_watch = held;
  on_main_thread([&, held = std::move(held)]() mutable {
    on("third")();
    bool worker_sees_main = true;
    std::thread([&] { worker_sees_main = on_the_main_thread(); }).join();
    EXPECT_FALSE(worker_sees_main);
    // Queued while the loop runs, but the loop ends before it gets to it: the close-the-last-window
    // moment.
    g_main_loop_quit(loop);
    on_main_thread([&, held] { late_ran = true; }, [&] { late_dropped = true; });
  });
  g_main_loop_run(loop);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"first@main", "second@main", "third@main"}));
  EXPECT_FALSE(late_ran);
  EXPECT_FALSE(late_dropped) << "dropped before the loop's end was told";

  main_loop_ended();
  EXPECT_TRUE(late_dropped);
  EXPECT_TRUE(held_watch.expired()) << "a dropped job's captures are let go (a promise in them breaks)";

  std::atomic<bool> after_ran = false;
  std::thread::id dropped_on;
  std::thread worker([&] { on_main_thread([&] { after_ran = true; }, [&] { dropped_on = std::this_thread::get_id(); }); });
  const std::thread::id worker_id = worker.get_id();
  worker.join();
  EXPECT_EQ(dropped_on, worker_id);
  // Even a loop run again does not run what was dropped.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(after_ran);
  EXPECT_FALSE(late_ran);
  g_main_loop_unref(loop);
}
