// updates_look of a 50 MB program file from the loopback update host, as the user waits for "ready": the
// signed feed, the streamed download with its SHA-512, the copy beside the program and the swap. The
// floor, in the same run on the same file, is curl -o, sha512sum, cp (flushed with sync, as the swap flushes
// its copy) and mv of it. It reports; it never
// fails because a machine is slow.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <string>

#include "bench_support.h"
#include "core/application.h"
#include "core/runtime.h"
#include "core/shell.h"
#include "update_host.h"
#include "updates/updates.h"

using namespace corvella;
namespace fs = std::filesystem;

namespace {

constexpr int runs = 5;
// 50 times 1,048,576, which is 52,428,800 bytes.
constexpr std::size_t file_size = 50u << 20;

}  // namespace

int main() {
  return bench::reporting_faults("updates_bench", [] {
    const std::string curl = bench::system_program("curl"), sha = bench::system_program("sha512sum"),
                      cp = bench::system_program("cp"), mv = bench::system_program("mv"),
                      sync = bench::system_program("sync");
    // A missing program ends the run with a note and exit code 0, before any file is made.
    if (curl.empty() || sha.empty() || cp.empty() || mv.empty() || sync.empty() || test::node_program().empty()) {
      std::printf("updates_bench: curl, sha512sum, cp, mv, sync or node is missing; nothing measured\n");
      return 0;
    }
    test::TempDir root;
    const fs::path host = root.path / "host", data = root.path / "data", program = root.path / "bin" / "corvella";
    fs::create_directories(host);
    fs::create_directories(data);
    fs::create_directories(program.parent_path());
    std::string bytes(file_size, '\0');
    // The fixed seed gives the same bytes on every run. The size divides by 8, so the loop fills
    // the whole file in 6,553,600 steps with no zero bytes left over at the end.
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      auto v = random();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    // Overwrites four bytes and keeps the length. It has to come before the feed is built, since
    // the SHA-512 there covers the final bytes. The literal is split because E and F are hex
    // digits and would be read as part of the escape.
    bytes.replace(0, 4, "\x7f" "ELF");
    test::TestKey key;
    std::string feed = to_json(json::object{{"version", "0.4.1"},
        {"linux", json::object{{"file", "corvella-0.4.1"}, {"size", bytes.size()}, {"sha512", test::sha512_hex(bytes)}}}});
    // The file and the signature are made from the same string, since a signature holds only for
    // the exact bytes that were signed.
    test::write_file(host / "latest.json", feed);
    test::write_file(host / "latest.json.sig", key.sign(feed));
    test::write_file(host / "corvella-0.4.1", bytes);
    test::FakeHost fake(host);
    const std::string old_program = "\x7f" "ELF the running program";

    HeadlessShell shell;
    Runtime runtime{2, 2};
    auto app = std::make_shared<Application>(shell, runtime, true);
    auto updates = std::make_shared<UpdatesState>();
    updates->app = app;
    updates->feed = fake.url("/updates/latest.json");
    updates->key = key.public_base64();
    updates->store = std::make_shared<Store>(data);
    updates->program = program;

    bool all_ready = true;
    const double ours = bench::median_ms(runs, [&] {
      // Each pass starts by putting the old program back, because the swap of the pass before has
      // replaced it.
      test::write_file(program, old_program);
      // Read after the write above, which changes the file's modification time; a value kept from
      // an earlier pass would no longer fit the file.
      updates->started_modified = exe_modified_time(program);
      {
        std::lock_guard hold(updates->text_lock);
        updates->text.clear();
      }
      // The look runs on the runtime's threads, and this thread waits on the future, which also
      // rethrows what the coroutine throws.
      auto done = asio::co_spawn(runtime.io(), look_for_update(updates, true), asio::use_future);
      // The call to get() stands left of the &&, so every pass waits for its look to end even
      // after an earlier one was not ready.
      all_ready = done.get().at("state") == "ready" && all_ready;
    });

    // `next` lies in the program's own directory, so the mv at the end is a rename and not a
    // second copy.
    const fs::path got = root.path / "floor" / "got", next = program.parent_path() / "next";
    fs::create_directories(got.parent_path());
    // The steps are joined with &&, so the first that fails stops the rest and gives the script a
    // nonzero exit code. The sync comes before the mv, so the copy is flushed before it takes the
    // program's place.
    const std::string script = curl + " -s -o " + got.string() + " " + fake.url("/updates/corvella-0.4.1") + " && " + sha +
                               " " + got.string() + " >/dev/null && " + cp + " " + got.string() + " " + next.string() +
                               " && " + sync + " " + next.string() + " && " + mv + " " + next.string() + " " + program.string();
    bool floor_ok = true;
    // The script stands left of the && for the same reason: a failed pass must not keep later ones
    // from running.
    const double floor = bench::median_ms(runs, [&] { floor_ok = bench::bash_c(script) == 0 && floor_ok; });

    std::printf("updates_bench: updates_look of a 50 MB file, median of %d: %.0f ms%s\n", runs, ours,
                all_ready ? "" : " (a run did not end ready)");
    std::printf("updates_bench: floor, curl -o, sha512sum, cp and mv of it: %.0f ms%s\n", floor,
                floor_ok ? "" : " (a run failed)");
    // For example, 260 ms over a floor of 200 ms prints 1.30; a floor of 0 prints 0.00 instead of
    // dividing by it.
    std::printf("updates_bench: ratio %.2f (aim: 1.3 or less)\n", floor > 0 ? ours / floor : 0.0);
    return 0;
  });
}
