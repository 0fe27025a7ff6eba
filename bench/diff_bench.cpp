// Times the line diff of an agent's file change: two 2,000-line files with 200 changed lines scattered
// over them (a fixed generator, so every run diffs the same texts), through line_diff from the texts to
// the display rows. It also reports the most heap the diff holds at once beyond what was live before it,
// counted by this program's own global operator new and delete (every allocation carries its size in
// front). It reports; it never fails because a machine is slow.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tools/diff.h"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

constexpr std::size_t header = alignof(std::max_align_t);

void* counted_alloc(std::size_t size) noexcept {
  void* block = std::malloc(size + header);
  if (!block) return nullptr;
  *static_cast<std::size_t*>(block) = size;
  std::size_t now = live_bytes.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t peak = peak_bytes.load(std::memory_order_relaxed);
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return static_cast<char*>(block) + header;
}

void counted_free(void* p) noexcept {
  if (!p) return;
  void* block = static_cast<char*>(p) - header;
  live_bytes.fetch_sub(*static_cast<std::size_t*>(block), std::memory_order_relaxed);
  std::free(block);
}

void* counted_new(std::size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

using namespace corvella;

namespace {

constexpr int line_count = 2000;
constexpr int changed_count = 200;
constexpr int runs = 15;

// A small linear congruential generator: the same numbers on every machine.
struct Numbers {
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  std::uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  }
};

// Lines that look like source code: indentation, a few words, a number.
std::string code_line(Numbers& n, int k) {
  static const char* words[] = {"value", "count", "result", "index", "buffer", "total", "offset", "name"};
  std::string line(std::size_t{2} * (n.next() % 4), ' ');
  line += words[n.next() % 8];
  line += " = ";
  line += words[n.next() % 8];
  line += " + " + std::to_string(k * 7 + static_cast<int>(n.next() % 1000)) + ";";
  return line;
}

struct Texts {
  std::string before, after;
  std::size_t middle_old = 0, middle_new = 0;
};

Texts make_texts() {
  Numbers n;
  std::vector<std::string> lines;
  lines.reserve(line_count);
  for (int k = 0; k < line_count; ++k) lines.push_back(code_line(n, k));
  std::vector<bool> changed(line_count, false);
  for (int c = 0; c < changed_count;) {
    std::size_t at = n.next() % line_count;
    if (!changed[at]) changed[at] = true, ++c;
  }
  Texts t;
  for (int k = 0; k < line_count; ++k) {
    t.before += lines[k] + "\n";
    t.after += (changed[k] ? lines[k] + " // changed" : lines[k]) + "\n";
  }
  auto first = std::find(changed.begin(), changed.end(), true) - changed.begin();
  auto last = changed.rend() - std::find(changed.rbegin(), changed.rend(), true);
  t.middle_old = t.middle_new = static_cast<std::size_t>(last - first);
  return t;
}

}  // namespace

int main() {
  Texts t = make_texts();

  // The heap the diff holds at its fullest, above what was live before it started; the finished rows
  // are still alive at the end, so they count as well.
  std::size_t base = live_bytes.load();
  peak_bytes.store(base);
  tools::ChangeDiff diff = tools::line_diff(t.before, t.after);
  double peak_mb = static_cast<double>(peak_bytes.load() - base) / (1024.0 * 1024.0);
  double rows_mb = static_cast<double>(live_bytes.load() - base) / (1024.0 * 1024.0);

  std::vector<double> ms;
  std::size_t shown = 0;
  for (int r = 0; r < runs; ++r) {
    auto a = bench::Clock::now();
    tools::ChangeDiff d = tools::line_diff(t.before, t.after);
    ms.push_back(bench::ms_since(a));
    shown = d.rows.size();
  }
  std::sort(ms.begin(), ms.end());
  double table_mb = static_cast<double>((t.middle_old + 1) * (t.middle_new + 1) * sizeof(std::uint32_t)) /
                    (1024.0 * 1024.0);

  std::printf(
      "diff_bench: line_diff of %d vs %d lines, %d changed (middle %zu x %zu lines): median %.1f ms of %d "
      "runs (min %.1f, max %.1f); %zu display rows, add %llu, del %llu\n",
      line_count, line_count, changed_count, t.middle_old, t.middle_new, ms[runs / 2], runs, ms.front(),
      ms.back(), shown, static_cast<unsigned long long>(diff.add), static_cast<unsigned long long>(diff.del));
  std::printf(
      "diff_bench: peak extra heap %.1f MB during one line_diff (the table alone %.1f MB, the finished "
      "rows %.2f MB), counted by this program's global operator new/delete\n",
      peak_mb, table_mb, rows_mb);
}
