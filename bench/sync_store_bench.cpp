// The change index as a store: one changes page read at a cursor near the top of an index of 10,000
// and of 1,000,000 entries (its cost must not grow with the index), and the bytes that saves write to
// the store when nothing changed (what an idle sync pass does) and when one entry changed. It reports;
// it never fails because a machine is slow.
#include <cstdio>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "sync/sync.h"
#include "util/text.h"

using namespace corvella;

namespace {

constexpr int runs = 21;

void fill(sync::Sync& s, int entries) {
  std::lock_guard hold(s.index_lock);
  for (int i = 0; i < entries; ++i) {
    sync::Item it;
    it.h = sha256_hex(std::to_string(i)).substr(0, 32);
    std::string chat = "chat-" + std::to_string(i / 50);
    if (i % 50 == 0) {
      it.v = json::object{{"id", chat}, {"title", "A chat about the build " + std::to_string(i)}};
      sync::record_change(s, "c/" + chat, std::move(it));
    } else {
      it.v = json::object{{"id", "m" + std::to_string(i)}, {"role", i % 2 ? "assistant" : "user"},
                          {"text", "Here is what the change does, line by line."}};
      sync::record_change(s, "m/" + chat + "/m" + std::to_string(i), std::move(it));
    }
  }
  sync::write_index(s);
}

// What this process has handed to write(2) and its kin so far.
std::uint64_t bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value)
    if (name == "wchar:") return value;
  return 0;
}

}  // namespace

int main() {
  return bench::reporting_faults("sync_store_bench", [] {
    double page_ms[2] = {};
    const int sizes[2] = {10'000, 1'000'000};
    std::uint64_t folded = 0, idle = 0, one = 0;
    double one_ms = 0;
    for (int k = 0; k < 2; ++k) {
      test::TempDir tmp;
      auto s = sync::start_sync(tmp.path, std::make_shared<Store>(tmp.path));
      fill(*s, sizes[k]);
      const std::uint64_t top = s->index.seq;
      page_ms[k] = bench::median_ms(runs, [&] {
        auto page = sync::serve_changes(*s, top - 900, 1000);
        if (page.at("items").as_array().size() != 900) std::abort();
      });
      // One changed entry saved in the large index: what a changed message costs the store.
      if (k == 1) {
        int n = 0;
        one_ms = bench::median_ms(runs, [&] {
          std::lock_guard hold(s->index_lock);
          sync::Item it;
          it.h = "changed " + std::to_string(++n);
          sync::record_change(*s, "m/chat-7/m351", std::move(it));
          sync::write_index(*s);
        });
      }
      if (k == 0) {
        // The first save with nothing to write folds into the file the log that the fill's save left (a
        // save that only adds rows leaves its folding to a quiet moment); an idle pass after that writes
        // nothing.
        std::uint64_t before = bytes_written();
        sync::save_index(*s);
        folded = bytes_written() - before;
        before = bytes_written();
        for (int pass = 0; pass < 10; ++pass) sync::save_index(*s);
        idle = bytes_written() - before;
        {
          std::lock_guard hold(s->index_lock);
          sync::Item it;
          it.h = "changed";
          it.v = json::object{{"id", "m1"}, {"text", "one changed message"}};
          sync::record_change(*s, "m/chat-0/m1", std::move(it));
        }
        before = bytes_written();
        sync::save_index(*s);
        one = bytes_written() - before;
      }
    }
    std::printf("changes page of 900 at the top, 10,000 entries    %8.3f ms\n", page_ms[0]);
    std::printf("changes page of 900 at the top, 1,000,000 entries %8.3f ms  (%.2f x the small index's)\n",
                page_ms[1], page_ms[1] / page_ms[0]);
    std::printf("one changed entry saved, 1,000,000 entries %8.3f ms\n", one_ms);
    std::printf("first save after 10,000 added, folding  %8llu bytes  (the adds' log, once)\n",
                static_cast<unsigned long long>(folded));
    std::printf("ten saves with nothing changed wrote     %8llu bytes  (aim: 0)\n", static_cast<unsigned long long>(idle));
    std::printf("a save of one changed entry wrote        %8llu bytes\n", static_cast<unsigned long long>(one));
    return 0;
  });
}
