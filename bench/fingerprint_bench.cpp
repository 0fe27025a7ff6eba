// Times command_fingerprint of a line that names a 200 MB script, beside the floor in the same run:
// sha256sum of the same file, started by `bash -c` into /dev/null. The file is read once untimed first,
// so both find it in the page cache. Then commands_get's list (command_list_for_page) of a folder with
// 50 commands, each naming a small script of its own. Medians of 5 and of 20 runs. It reports; it never
// fails.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "rules/commands.h"
#include "util/json.h"

using namespace corvella;
namespace fs = std::filesystem;

namespace {

bool sha256sum_into_null(const fs::path& file) {
  return bench::bash_c("sha256sum '" + file.string() + "' >/dev/null") == 0;
}

}  // namespace

int main() {
  bench::DataAndWork folders;
  const fs::path &data = folders.data, &work = folders.work;
  {
    std::ofstream out(work / "big.sh", std::ios::binary);
    std::string block(1 << 20, '#');
    for (std::size_t i = 0; i < block.size(); i += 64) block[i] = '\n';
    for (int i = 0; i < 200; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    if (!out) {
      std::printf("fingerprint_bench: the 200 MB script could not be written; nothing measured\n");
      return 0;
    }
  }
  std::string digest;
  double ours = bench::median_ms(5, [&] { digest = rules::command_fingerprint(work, "bash big.sh --all"); });
  bool floor_ran = true;
  double floor = bench::median_ms(5, [&] { floor_ran = sha256sum_into_null(work / "big.sh") && floor_ran; });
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
    double page = bench::median_ms(20, [&] { shown = rules::command_list_for_page(store, work).size(); });
    std::printf("fingerprint_bench: commands_get's list of %zu commands, each naming a script: %.2f ms median of 20\n",
                shown, page);
  }
  return 0;
}
