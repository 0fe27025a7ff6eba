// Reads and writes an older version's index.json of 250,000 entries (chats, messages and files, as a
// long-used computer holds them), as the store's one-time take-over reads it, beside Boost.JSON's bare
// parse and compact serialisation of the same file. It reports; it never fails because a machine is slow.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "sync/records.h"
#include "util/safe.h"
#include "util/text.h"

using namespace corvella;
namespace fs = std::filesystem;

namespace {

constexpr int runs = 5;
constexpr int entries = 250000;

sync::Index make_index() {
  sync::Index index;
  for (int i = 0; i < entries; ++i) {
    sync::Item it;
    it.at = 1766000000000 + i;
    it.dev = "6f1c2a9e-4b7d-4c3a-9e2f-0d8b7a6c5e4f";
    it.dn = "PC Desk";
    it.seq = static_cast<std::uint64_t>(i) + 1;
    it.h = sha256_hex(std::to_string(i)).substr(0, 32);
    std::string chat = "chat-" + std::to_string(i / 50);
    std::string key;
    if (i % 10 == 9) {
      key = "x/s/pictures/p" + std::to_string(i) + ".png";
      it.size = 48213;
      it.mt = 1766000000000;
      it.hist = {it.h};
    } else if (i % 50 == 0) {
      key = "c/" + chat;
      it.v = json::object{{"id", chat}, {"title", "A chat about the build " + std::to_string(i)},
                          {"panes", json::array{json::object{{"id", "p1"}, {"pick", json::object{{"kind", "claude"}}}}}}};
    } else {
      key = "m/" + chat + "/m" + std::to_string(i);
      it.v = json::object{{"id", "m" + std::to_string(i)}, {"role", i % 2 ? "assistant" : "user"},
                          {"text", "Here is what the change does, line by line.\nIt keeps \"quotes\" and tabs\t."}};
      it.after = "m" + std::to_string(i - 1);
      it.made = (1766000000000LL + i) * 1000;
      it.by = it.dev;
    }
    index.items.emplace(std::move(key), std::move(it));
  }
  index.seq = entries;
  return index;
}

}  // namespace

int main() {
  return bench::reporting_faults("sync_index_bench", [] {
    test::TempDir tmp;
    fs::path file = tmp.path / "index.json";
    std::string text = sync::index_text(make_index());

    // Ours and Boost.JSON's taken in turn, so that a load on the machine weighs on both alike.
    std::vector<double> t_ours, t_bare, t_read, t_bare_read;
    for (int r = 0; r < runs + 1; ++r) {
      auto a = bench::Clock::now();
      {
        auto index = sync::parse_index(text);
        if (!index) std::abort();
        if (!tools::write_file_atomic(file, sync::index_text(*index))) std::abort();
      }
      double o = bench::ms_since(a);
      a = bench::Clock::now();
      {
        json::value v = json::parse(text);
        if (!tools::write_file_atomic(file, json::serialize(v))) std::abort();
      }
      double b = bench::ms_since(a);
      a = bench::Clock::now();
      if (!sync::parse_index(text)) std::abort();
      double rd = bench::ms_since(a);
      a = bench::Clock::now();
      {
        volatile auto k = json::parse(text).kind();
        (void)k;
      }
      double brd = bench::ms_since(a);
      if (r == 0) continue;  // the first of each warms up
      t_ours.push_back(o);
      t_bare.push_back(b);
      t_read.push_back(rd);
      t_bare_read.push_back(brd);
    }
    double ours = bench::median(t_ours), bare = bench::median(t_bare);
    double read = bench::median(t_read), bare_read = bench::median(t_bare_read);

    std::printf("index.json: %.1f MB, %d entries\n", static_cast<double>(text.size()) / 1e6, entries);
    std::printf("parse_index + index_text  %8.1f ms  (read alone %.1f ms)\n", ours, read);
    std::printf("Boost.JSON parse + write  %8.1f ms  (parse alone %.1f ms)\n", bare, bare_read);
    std::printf("ratio                     %8.2f x  (aim: within 1.5 x)\n", ours / bare);
    return 0;
  });
}
