// Scans a synced folder of 20,000 files the way every sync pass does: once unchanged (one metadata read
// per file) and once for the first time (every file hashed and recorded, the index written), beside
// `find -printf '%s %T@'` and `sha256sum` of the same tree in the same run, which are the floors. It
// reports; it never fails because a machine is slow.
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "sync/sync.h"

using namespace corvella;
namespace fs = std::filesystem;

namespace {

constexpr int runs = 5;
constexpr int folders = 200, per_folder = 100, total = folders * per_folder;

void make_tree(const fs::path& top) {
  std::string body(1500, 'x');
  for (int f = 0; f < folders; ++f)
    for (int i = 0; i < per_folder; ++i) {
      std::string name = "d" + std::to_string(f) + "/f" + std::to_string(i) + ".txt";
      bench::put(top / name, name + body);
    }
}

}  // namespace

int main() {
  return bench::reporting_faults("sync_scan_bench", [] {
    test::TempDir tmp;
    fs::path data = tmp.path / "data", home = tmp.path / "home", tree = tmp.path / "tree";
    fs::create_directories(home);
    test::ScopedEnv home_env{"HOME", home.c_str()};
    make_tree(tree);
    auto s = sync::start_sync(data, std::make_shared<Store>(data));
    {
      std::lock_guard hold(s->device_list_lock);
      s->device_list.places["b"] = sync::Place{tree.string(), true, true};
    }
    auto first = [&] {
      {
        std::lock_guard hold(s->index_lock);
        s->index = sync::Index{};
      }
      return sync::scan_changes(*s, true);
    };
    bool recorded = first();
    std::size_t files = 0;
    {
      std::lock_guard hold(s->index_lock);
      files = s->index.items.size();
    }
    bool unchanged = sync::scan_changes(*s, true);
    if (!recorded || unchanged || files != static_cast<std::size_t>(total)) {
      std::printf("sync_scan_bench: the scan recorded %zu files (want %d), then %s\n", files, total,
                  unchanged ? "again" : "nothing");
      return 0;
    }

    const std::string quoted = "'" + tree.string() + "'";
    double walk_floor = bench::median_ms(runs, [&] { bench::bash_c("find " + quoted + " -type f -printf '%s %T@\\n' >/dev/null"); });
    double hash_floor =
        bench::median_ms(runs, [&] { bench::bash_c("find " + quoted + " -type f -print0 | xargs -0 sha256sum >/dev/null"); });
    double again = bench::median_ms(runs, [&] { sync::scan_changes(*s, true); });
    double fresh = bench::median_ms(runs, first);

    std::printf("sync_scan_bench: %d files in %d folders\n", total, folders);
    std::printf("  unchanged scan %8.2f ms; find -printf '%%s %%T@' %8.2f ms; ratio %.2f x (aim 2 x): %s\n", again,
                walk_floor, again / walk_floor, again <= 2 * walk_floor ? "within" : "over");
    std::printf("  first scan     %8.2f ms; find | sha256sum       %8.2f ms; ratio %.2f x (aim 1.5 x): %s\n", fresh,
                hash_floor, fresh / hash_floor, fresh <= 1.5 * hash_floor ? "within" : "over");
    return 0;
  });
}
