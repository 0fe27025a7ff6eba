// Times `mac_shelf` of a Mac with 1,000 session files over a loopback sshd (the listing asked afresh
// each time, parsed, grouped, cached and written), beside its floor measured in the same run: the same
// listing script run by hand with `ssh … sh -s`, its output thrown away. The Mac's script starts jq
// once per file, so on a busy machine the listing can outlast the command's 15 s; the whole path is
// timed with a limit long enough to finish, and whether 15 s would have been enough is reported. The
// median of a few runs, taken in turns. It reports; it never fails.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "loopback_sshd.h"
#include "shelf/mac_cache.h"
#include "shelf/mac_run.h"
#include "shelf/macs.h"
#include "util/process.h"

using namespace corvella;
namespace fs = std::filesystem;
using clock_type = bench::Clock;
using bench::median;
using bench::ms_since;

namespace {

// ssh by hand: the script from a file on standard input, the output to /dev/null.
bool by_hand(const fs::path& ssh, const std::vector<std::string>& args, const fs::path& script) {
  std::vector<std::string> words{ssh.string()};
  words.insert(words.end(), args.begin(), args.end());
  const auto argv = bench::argv_of(words);
  using bench::null_device;
  return bench::wait_exit(bench::spawn(ssh, argv, {.in = script, .out = null_device, .err = null_device})) == 0;
}

}  // namespace

int main() {
  if (!test::LoopbackSshd::available() || !find_program("ssh")) {
    std::printf("mac_shelf: no sshd or ssh here, nothing measured\n");
    return 0;
  }
  const fs::path ssh = *find_program("ssh");
  test::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path);
  test::LoopbackSshd sshd(root);
  ::setenv("HOME", sshd.home().c_str(), 1);
  ::unsetenv("USERPROFILE");
  ::unsetenv("CORVELLA_HIDDEN");
  const fs::path data = root / "data";
  fs::create_directories(data);

  test::write_file(sshd.claude_folder() / "claude_desktop_config.json",
                   R"({"preferences":{"epitaxyPrefs":{"starred-local-code-sessions":["local_7"]}}})");
  for (int i = 0; i < 1000; ++i) {
    const fs::path folder = sshd.claude_folder() / "claude-code-sessions/acc" / ("org" + std::to_string(i % 2));
    fs::create_directories(folder);
    const std::string id = "local_" + std::to_string(i);
    test::write_file(folder / (id + ".json"),
                     R"({"sessionId":")" + id + R"(","cliSessionId":"5b0c4a7e-0000-4000-8000-)" +
                         std::to_string(100000000000 + i) + R"(","title":"A chat about thing )" + std::to_string(i) +
                         R"(","cwd":"/Users/me/work/project)" + std::to_string(i % 20) +
                         R"(","lastActivityAt":)" + std::to_string(1760000000000 + (static_cast<long long>(i) * 1000)) +
                         R"(,"isArchived":false,"model":"claude-sonnet","effort":"high","messages":[)" +
                         std::string(2000, ' ') + "]}");
  }
  test::write_file(root / "script.sh", std::string(shelf::mac_listing_script));
  const shelf::Mac mac{"mac-loop", "Mac loop", false};
  const auto args = shelf::ssh_arguments(mac, "");

  std::vector<double> ours, floor;
  bool ok = true;
  for (int run = 0; run < 3; ++run) {
    shelf::forget_mac_cache();
    auto t = clock_type::now();
    auto r = shelf::list_mac_chats(data, "mac-loop", clock_type::now, std::chrono::seconds(600));
    ours.push_back(ms_since(t));
    ok = ok && r && r->at("online") == json::value(true);
    t = clock_type::now();
    ok = by_hand(ssh, args, root / "script.sh") && ok;
    floor.push_back(ms_since(t));
  }
  const auto kept = fs::file_size(data / shelf::mac_cache_file);
  std::printf("mac_shelf, 1,000 session files over loopback ssh: %.1f ms (median of 3)%s%s\n", median(ours),
              ok ? "" : " [a run failed]", median(ours) > 15000 ? " [longer than the 15 s limit]" : "");
  std::printf("floor, the listing script by hand (ssh ... sh -s): %.1f ms\n", median(floor));
  std::printf("ratio %.2fx; macs-cache.json %ju bytes\n", median(ours) / median(floor), static_cast<std::uintmax_t>(kept));
  return 0;
}
