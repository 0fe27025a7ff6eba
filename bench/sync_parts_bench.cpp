// A 100 MiB file fetched in 4 MiB parts through fetch_sync_file from another network namespace, beside
// curl downloading the same bytes whole from a bare static server in that namespace over the same veth
// link: rounds alternate in one run. The other side is the sync exchange's stand-in
// (tests/fakes/sync_peer.mjs), reading each part from the file. Prints figures; never fails on a slow
// machine. Needs the right to make network namespaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "core/application.h"
#include "far/file_parts.h"
#include "test_support.h"
#include "util/process.h"

using namespace corvella;
using namespace corvella::test;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t size = std::uint64_t{100} * 1024 * 1024;
constexpr int rounds = 7, warm = 2;  // the first rounds warm both servers up and are not counted

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main() {
  TempDir tmp;
  const fs::path file = tmp.path / "big.bin";
  {
    std::string bytes(size, '\0');
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t r = random();
      std::memcpy(bytes.data() + i, &r, 8);
    }
    write_file(file, bytes);
  }
  write_file(tmp.path / "plan.json",
             to_json(json::object{{"file", {{"size", size}, {"path", file.string()}}}}));
  std::optional<Helper> other;
  const std::vector<std::string> program{node_program().string(),
                                         std::string(CORVELLA_SOURCE_DIR) + "/tests/fakes/sync_peer.mjs",
                                         "100.64.0.2", (tmp.path / "plan.json").string(), "8080"};
  if (!start_namespace_peer(other, program, Helper::Output{tmp.path / "out", tmp.path / "err"})) {
    std::printf("sync_parts_bench: not run: no network namespace can be made here\n");
    return 0;
  }
  auto curl = find_program("curl");
  if (!curl) {
    std::printf("sync_parts_bench: not run: curl is not installed\n");
    return 0;
  }
  HeadlessShell shell;
  Runtime runtime(2, 2);
  auto app = std::make_shared<Application>(shell, runtime, false);
  KeyHome keys;
  auto sync = sync::start_sync(keys.data.path, std::make_shared<Store>(keys.data.path));
  sync->app_handle = app;
  sync::Peer peer;
  peer.id = "c1", peer.name = "Desk", peer.addr = "100.64.0.2", peer.out = std::string(64, 'a');
  sync::Item item;
  item.h = "h", item.size = size;
  // The placing step only checks the length and lets the part file go.
  auto place = [](sync::Sync&, std::string_view, const sync::Item&, const fs::path& part) -> Result<> {
    std::error_code ec;
    auto got = fs::file_size(part, ec);
    fs::remove(part, ec);
    if (got != size) return fail("short: " + std::to_string(got));
    return {};
  };
  const std::string download =
      curl->string() + " -s -f -o " + (tmp.path / "curl.bin").string() + " http://100.64.0.2:8080/file";
  std::vector<double> parts, whole;
  for (int i = 0; i < rounds + warm; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r =
        asio::co_spawn(runtime.io(), far::fetch_sync_file(std::nullopt, "x/s/big", sync, peer, item, place),
                       asio::use_future)
            .get();
    double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!r) std::printf("fetch failed: %s\n", r.error().c_str());
    if (i >= warm) parts.push_back(took);

    start = std::chrono::steady_clock::now();
    int rc = std::system(download.c_str());
    took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0 || fs::file_size(tmp.path / "curl.bin") != size) std::printf("curl failed\n");
    fs::remove(tmp.path / "curl.bin");
    if (i >= warm) whole.push_back(took);
  }
  const double p = median(parts), w = median(whole);
  std::printf(
      "sync_parts_bench: 100 MiB in 4 MiB parts: median %.0f ms (%.0f MiB/s); curl, whole from a static "
      "server: median %.0f ms (%.0f MiB/s); ratio %.2fx (aim: within 1.5x); %d rounds\n",
      p, 100000.0 / p, w, 100000.0 / w, p / w, rounds);
  return 0;
}
