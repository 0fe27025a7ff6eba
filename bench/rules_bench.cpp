// Times rules_prompt with 50 everywhere rules and 50 folder rules, per call, beside the floor in the
// same run: two plain whole-file reads of the same two rules files. Medians of 20 batches of 200 calls.
// It reports; it never fails.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "rules/rules_file.h"

using namespace corvella;
namespace fs = std::filesystem;

namespace {

constexpr int batches = 20, calls = 200;

// The median batch, one batch untimed first, in microseconds a call.
template <class F>
double median_us_per_call(F&& f) {
  auto batch = [&] {
    for (int i = 0; i < calls; ++i) f();
  };
  return bench::median_ms(batches, batch, bench::Warm::once, bench::Middle::mean) * 1000 / calls;
}

}  // namespace

int main() {
  bench::DataAndWork folders;
  const fs::path &data = folders.data, &work = folders.work;
  std::vector<std::string> everywhere, folder;
  for (int i = 0; i < 50; ++i) {
    everywhere.push_back("Everywhere rule number " + std::to_string(i) + ": keep answers short and plain.");
    folder.push_back("Folder rule number " + std::to_string(i) + ": run the tests before every commit.");
  }
  if (!rules::write_rules_file(rules::everywhere_rules_path(data), everywhere) ||
      !rules::write_folder_rules(data, work, folder)) {
    std::printf("rules_bench: the rules files could not be written; nothing measured\n");
    return 0;
  }
  std::size_t sink = 0;
  double prompt = median_us_per_call([&] { sink += rules::rules_prompt(data, work).size(); });
  double floor = median_us_per_call([&] {
    sink += bench::read_whole(rules::everywhere_rules_path(data));
    sink += bench::read_whole(rules::folder_rules_path(work));
  });
  std::printf("rules_prompt, 50 everywhere + 50 folder rules: %.1f us per call\n", prompt);
  std::printf("floor, two whole-file reads of the same files: %.1f us\n", floor);
  std::printf("ratio: %.2f (%zu bytes read)\n", prompt / floor, sink);
  return 0;
}
