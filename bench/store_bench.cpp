// Writes and reads back a large chats section (400 chats of 60 messages, about 28 MB) through the data
// store, and sets the figures beside copying the same bytes with cp and beside Boost.JSON's bare parse.
// It reports; it never fails because a machine is slow.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "chat_fixture.h"
#include "store/store.h"

using namespace corvella;
namespace fs = std::filesystem;

namespace {

constexpr int runs = 5;

// Each step's runs, none of them untimed first.
template <class F>
double median_ms(F&& f) {
  return bench::median_ms(runs, f, bench::Warm::no);
}

}  // namespace

int main() {
  test::TempDir tmp;
  const fs::path& dir = tmp.path;
  Store store(dir);
  json::value chats = bench::make_chats();
  std::string text = to_json(chats);
  {
    std::ofstream(dir / "source.json", std::ios::binary) << text;
  }

  double serialize = median_ms([&] { volatile auto n = to_json(chats).size(); (void)n; });
  double write = median_ms([&] {
    if (!store_write(store, "chats", chats)) std::abort();
  });
  // The store flushes every write to the disk, so cp is timed both bare and with the copy flushed.
  std::string cp = "cp " + (dir / "source.json").string() + " " + (dir / "copy.json").string();
  std::string cp_sync = cp + " && sync " + (dir / "copy.json").string();
  double copy = median_ms([&] {
    if (std::system(cp.c_str()) != 0) std::abort();
  });
  double copy_sync = median_ms([&] {
    if (std::system(cp_sync.c_str()) != 0) std::abort();
  });
  double read = median_ms([&] {
    if (!store_read(store, "chats")) std::abort();
  });
  double parse = median_ms([&] { volatile auto k = json::parse(text).kind(); (void)k; });

  std::printf("chats section: %.1f MB (400 chats x 60 messages)\n", static_cast<double>(text.size()) / 1e6);
  std::printf("store write     %8.1f ms  (serialisation %.1f ms)\n", write, serialize);
  std::printf("cp              %8.1f ms\n", copy);
  std::printf("cp + sync       %8.1f ms\n", copy_sync);
  std::printf("write / (cp + serialisation)        = %.2f\n", write / (copy + serialize));
  std::printf("write / (cp + sync + serialisation) = %.2f\n", write / (copy_sync + serialize));
  std::printf("store read      %8.1f ms\n", read);
  std::printf("bare parse      %8.1f ms\n", parse);
  std::printf("read / parse = %.2f\n", read / parse);
}
