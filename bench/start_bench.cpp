// Cold start to what the user sees: the program's first painted text, the first text of its main area
// (the empty chat and its box), and its chat list drawn, with no chats and with the 28 MB chat list in
// its data folder. The floors: a bare WebKitGTK window that loads one page with one word, whose first
// painted text is the floor of the first texts, once drawn in WebKit's own way and once as Corvella's
// shell has WebKit draw on this computer (on the CPU without compositing, where there is no GPU); and
// the bare list page (bare_window.c: Corvella's markup and style sheets without its scripts, drawn as
// Corvella draws) that reads, parses and draws the same 400 rows, the floor of the list's rows. It also gives the time to the
// page's first call for the list, the proportional memory (PSS) of the whole process tree (the program
// and WebKit's processes) with the main window idle, and the backend's own PSS, whose growth with the
// list is set beside the list's size plus its parsed form. It watches the screen itself: a private X
// server with a white root window, read a few milliseconds apart, where the first dark pixels are the
// first text. Median of the runs. It reports; it never fails a run.
#include <gtk/gtk.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "chat_fixture.h"
#include "screen_watch.h"

namespace fs = std::filesystem;
using namespace corvella::bench;

namespace {

int runs = 7;  // a second argument asks for another number

// The brand row, the sidebar's buttons and the top bar (and the bare window's one word).
constexpr Area kTop{0, 0, 640, 180};
// The main area's middle, where the empty chat says what it is for.
constexpr Area kMain{286, 229, 972, 43};
// Under the search box: "No chats yet." for an empty list.
constexpr Area kList{10, 232, 240, 90};

struct Seen {
  double text = -1, main = -1, list = -1, load = -1, mb = 0, backend_mb = 0;
};

// What a run waits for besides the first text.
enum class Wait { text, placeholder, rows, bare_rows };

// Starts one program and watches until its text and what it waits for show, or 30 s pass.
Seen watch(GdkWindow* root, const std::vector<std::string>& argv, const std::vector<std::string>& env, Wait wait) {
  Seen seen;
  auto start = Clock::now();
  Child c = spawn(argv, env);
  auto since = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
  const bool program = wait == Wait::placeholder || wait == Wait::rows;
  auto done = [&] {
    if (seen.text < 0) return false;
    if (program && seen.main < 0) return false;
    return wait == Wait::text || seen.list >= 0;
  };
  std::string err;
  while (since() < 30000 && !done()) {
    char buf[4096];
    ssize_t n;
    while ((n = read(c.err, buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
    if (seen.load < 0 && err.find("command load") != std::string::npos) seen.load = since();
    if (seen.text < 0 && has_ink(root, kTop)) seen.text = since();
    if (program && seen.main < 0 && has_ink(root, kMain)) seen.main = since();
    if (seen.list < 0 && wait == Wait::placeholder && has_ink(root, kList)) seen.list = since();
    if (seen.list < 0 && (wait == Wait::rows || wait == Wait::bare_rows) && rows_shown(root)) seen.list = since();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // idle
  seen.mb = pss_mb(c.pid);
  seen.backend_mb = pss_mb_of(c.pid);
  end(c);
  // The next run must start on a white screen again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return seen;
}

struct Medians {
  double text, main, list, load, mb, backend_mb;
};

Medians medians(const std::vector<Seen>& runs) {
  std::vector<double> text, main, list, load, mb, backend;
  for (const auto& s : runs) {
    text.push_back(s.text);
    main.push_back(s.main);
    list.push_back(s.list);
    load.push_back(s.load);
    mb.push_back(s.mb);
    backend.push_back(s.backend_mb);
  }
  return {seen_median(text), seen_median(main), seen_median(list), seen_median(load), seen_median(mb), seen_median(backend)};
}

// bare_text and as_corvella: the two bare windows' first text; bare_rows: the bare list page's rows, or 0
// for the run of an empty list, whose list is its "No chats yet."
Medians report(const char* what, const std::vector<Seen>& runs, double bare_text, double as_corvella, double parse,
               double bare_rows) {
  Medians m = medians(runs);
  std::printf("%s\n", what);
  std::printf("  first painted text   %5.0f ms   ratio to the bare window %.2f\n", m.text, m.text / bare_text);
  std::printf("  main area's text     %5.0f ms   ratio to the bare window %.2f (aim: 1.3 at most), to it drawn as Corvella draws %.2f\n",
              m.main, m.main / bare_text, m.main / as_corvella);
  std::printf("  chat list drawn      %5.0f ms   ratio to the bare window's text plus the list's parse (%.0f ms) %.2f\n",
              m.list, parse, m.list / (bare_text + parse));
  if (bare_rows > 0)
    std::printf("                                  ratio to the bare list page's rows %.2f (aim: 1.3 at most)\n",
                m.list / bare_rows);
  std::printf("  first load call      %5.0f ms\n", m.load);
  std::printf("  idle PSS             %5.0f MB   of which the backend %.0f MB\n", m.mb, m.backend_mb);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path here = fs::canonical("/proc/self/exe").parent_path();
  fs::path program = argc > 1 ? fs::path(argv[1]) : here.parent_path() / "corvella";
  fs::path bare = here / "bare_window";
  if (argc > 2) runs = std::max(1, std::atoi(argv[2]));
  PrivateX screen = private_screen(argc, argv);
  if (!screen.root) {
    std::printf("start bench: no display\n");
    return 0;
  }
  GdkWindow* root = screen.root;
  const std::string& display = screen.display;

  // The big chat list, made once; each run gets its own copy of the data folder.
  corvella::test::TempDir tmp;
  const fs::path& base = tmp.path;
  fs::create_directories(base / "big");
  std::string big = corvella::json::serialize(corvella::bench::make_chats());
  std::ofstream(base / "big" / "chats.json", std::ios::binary) << big;
  std::vector<double> parses;
  double parsed_mb = 0;
  for (int i = 0; i < 3; ++i) {
    struct mallinfo2 before = mallinfo2();
    auto t0 = Clock::now();
    auto v = corvella::json::parse(big);
    parses.push_back(corvella::bench::ms_since(t0));
    struct mallinfo2 after = mallinfo2();
    parsed_mb = static_cast<double>((after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd)) / (1024 * 1024);
    if (!v.is_array()) return 1;
  }
  double parse = corvella::bench::median(parses);
  double list_mb = static_cast<double>(big.size()) / (1024 * 1024);

  std::vector<Seen> empty, full, floor, floor_as_corvella, bare_list;
  for (int run = 0; run < runs; ++run) {
    for (int which = 0; which < 5; ++which) {
      fs::path home = base / ("run-" + std::to_string(run) + "-" + std::to_string(which));
      make_run_folders(home);
      if (which == 1) fs::copy_file(base / "big" / "chats.json", home / "data" / "chats.json");
      std::vector<std::string> env = run_env(display, home);
      if (which == 0) empty.push_back(watch(root, {program.string()}, env, Wait::placeholder));
      else if (which == 1) full.push_back(watch(root, {program.string()}, env, Wait::rows));
      else if (which == 2) floor.push_back(watch(root, {bare.string()}, env, Wait::text));
      else if (which == 3) floor_as_corvella.push_back(watch(root, {bare.string(), "--as-corvella"}, env, Wait::text));
      else
        bare_list.push_back(watch(root, {bare.string(), "--as-corvella", (base / "big" / "chats.json").string(), kUi}, env,
                                  Wait::bare_rows));
      fs::remove_all(home);
    }
  }
  end(screen.xvfb);

  Medians bare_window = medians(floor), as_corvella = medians(floor_as_corvella), bare_page = medians(bare_list);
  double bare_text = bare_window.text;
  std::printf("Cold start, median of %d runs; the floors are a bare WebKitGTK window with one word and a bare page\n"
              "that reads, parses and draws the 28 MB list's 400 rows\n", runs);
  std::printf("bare window\n  first painted text   %5.0f ms\n  idle PSS             %5.0f MB\n", bare_text, bare_window.mb);
  std::printf("bare window drawn as Corvella draws here\n  first painted text   %5.0f ms\n", as_corvella.text);
  std::printf("bare list page\n  first painted text   %5.0f ms\n  rows drawn           %5.0f ms\n  idle PSS             %5.0f MB\n",
              bare_page.text, bare_page.list, bare_page.mb);
  Medians none = report("corvella, no chats", empty, bare_text, as_corvella.text, 0, 0);
  Medians big_list = report("corvella, 28 MB chat list (400 chats of 60 messages)", full, bare_text, as_corvella.text, parse,
                            bare_page.list);
  std::printf("  the backend's memory for the list  %5.0f MB   aim: the list's %.0f MB plus its parsed form's %.0f MB\n",
              big_list.backend_mb - none.backend_mb, list_mb, parsed_mb);
}
