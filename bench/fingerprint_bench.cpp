// Times command_fingerprint of a line that names a 200 MB script, beside the floor in the same run:
// sha256sum of the same file, started by `bash -c` into /dev/null. The file is read once untimed first,
// so both find it in the page cache. Then commands_get's list (command_list_for_page) of a folder with
// 50 commands, each naming a small script of its own. Medians of 5 and of 20 runs. It reports; it never
// fails.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rules/commands.h"
#include "util/json.h"

using namespace corvella;
namespace fs = std::filesystem;

namespace {

template <class F>
double median_ms(int runs, F&& f) {
  f();
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[static_cast<std::size_t>(runs) / 2];
}

bool sha256sum_into_null(const fs::path& file) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string script = "sha256sum '" + file.string() + "' >/dev/null";
    ::execl("/bin/bash", "bash", "--noprofile", "--norc", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
  fs::path root = fs::temp_directory_path() / ("corvella-fingerprint-bench-" + std::to_string(::getpid()));
  fs::path data = root / "data", work = root / "work";
  fs::create_directories(data);
  fs::create_directories(work);
  {
    std::ofstream out(work / "big.sh", std::ios::binary);
    std::string block(1 << 20, '#');
    for (std::size_t i = 0; i < block.size(); i += 64) block[i] = '\n';
    for (int i = 0; i < 200; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    if (!out) {
      std::printf("fingerprint_bench: the 200 MB script could not be written; nothing measured\n");
      std::error_code ec;
      fs::remove_all(root, ec);
      return 0;
    }
  }
  std::string digest;
  double ours = median_ms(5, [&] { digest = rules::command_fingerprint(work, "bash big.sh --all"); });
  bool floor_ran = true;
  double floor = median_ms(5, [&] { floor_ran = sha256sum_into_null(work / "big.sh") && floor_ran; });
  std::printf("fingerprint_bench: command_fingerprint of a line naming a 200 MB script: %.1f ms median of 5\n", ours);
  if (floor_ran)
    std::printf("fingerprint_bench: floor, sha256sum of the same file: %.1f ms; ratio %.2f x (aim 1.5 x): %s\n", floor,
                ours / floor, ours <= 1.5 * floor ? "within" : "over");
  else
    std::printf("fingerprint_bench: sha256sum did not run; no floor\n");
  fs::remove(work / "big.sh");

  rules::CommandStore store(data);
  json::array list;
  for (int i = 0; i < 50; ++i) {
    std::string script = "check" + std::to_string(i) + ".sh";
    std::ofstream(work / script) << "echo check " << i << "\n";
    list.push_back(json::object{{"name", "Check " + std::to_string(i)}, {"run", "bash " + script + " --quick"}});
  }
  if (auto saved = rules::set_command_list(store, work, list); !saved) {
    std::printf("fingerprint_bench: the list could not be saved: %s\n", saved.error().c_str());
  } else {
    for (int i = 0; i < 50; i += 2)
      (void)rules::save_command_yes(store, work, "Check " + std::to_string(i),
                                    rules::command_fingerprint(work, "bash check" + std::to_string(i) + ".sh --quick"));
    std::size_t shown = 0;
    double page = median_ms(20, [&] { shown = rules::command_list_for_page(store, work).size(); });
    std::printf("fingerprint_bench: commands_get's list of %zu commands, each naming a script: %.2f ms median of 20\n",
                shown, page);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
