// The chat list's save through the change index: 5,000 chats of 50 messages, saved with one message
// changed each time, beside a bare compact write of the same list through the safe write. Also says
// whether a save that changes nothing leaves the index's store alone, and how large the store is against
// chats.json once a list of about 28 MB has replaced the whole list five times. It reports; it never
// fails because a machine is slow.
#include <array>
#include <cstdio>
#include <random>
#include <string_view>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "sync/chat_list.h"
#include "sync/sync.h"
#include "util/safe.h"

using namespace corvella;
namespace fs = std::filesystem;

namespace {

constexpr int runs = 5;

json::array make_list() {
  json::array list;
  for (int c = 0; c < 5000; ++c) {
    std::string id = "chat-" + std::to_string(c);
    json::array messages;
    for (int m = 0; m < 50; ++m)
      messages.push_back(json::object{{"id", id + "-" + std::to_string(m)},
                                      {"role", m % 2 ? "assistant" : "user"},
                                      {"text", "Here is what the change does, line by line: " + std::to_string(m)}});
    list.push_back(json::object{{"id", id},
                                {"title", "Chat " + id},
                                {"folder", "/home/me/work/app"},
                                {"panes", json::array{json::object{{"id", "p-" + id},
                                                                   {"pick", json::object{{"kind", "claude"}}},
                                                                   {"messages", std::move(messages)}}}}});
  }
  return list;
}

// A list in the shape of a real history of longer answers: 2,000 chats of 41 messages of about 330
// bytes (about 28 MB), every id new in each `round`. The words are drawn at random from a few dozen, so
// that the store packs them about as well as a real answer's and not as a phrase said over and over.
json::array long_list(int round) {
  static constexpr std::array<std::string_view, 48> words = {
      "the", "change", "function", "returns", "a", "value", "when", "file", "is", "read", "we", "should",
      "check", "error", "in", "line", "test", "build", "code", "this", "that", "for", "with", "and",
      "to", "of", "it", "not", "can", "path", "string", "json", "index", "write", "page", "answer",
      "because", "then", "if", "return", "const", "auto", "size", "open", "folder", "list", "new", "old"};
  std::mt19937 random(static_cast<unsigned>(round));
  json::array list;
  for (int c = 0; c < 2000; ++c) {
    std::string id = "r" + std::to_string(round) + "-c" + std::to_string(c);
    json::array messages;
    for (int m = 0; m < 41; ++m) {
      std::string text = "Message " + std::to_string(m) + " of chat " + std::to_string(c) + ": ";
      while (text.size() < 320) {
        text += words[random() % words.size()];
        text += random() % 9 == 0 ? ". " : " ";
      }
      messages.push_back(json::object{{"id", id + "-m" + std::to_string(m)}, {"role", m % 2 ? "assistant" : "user"},
                                      {"text", std::move(text)}});
    }
    list.push_back(json::object{{"id", id},
                                {"title", "Chat " + std::to_string(c)},
                                {"panes", json::array{json::object{{"id", "p" + std::to_string(c)},
                                                                   {"pick", json::object{{"kind", "claude"}}},
                                                                   {"messages", std::move(messages)}}}}});
  }
  return list;
}

std::uintmax_t store_bytes(const fs::path& data) {
  std::uintmax_t out = 0;
  for (const char* end : {"", "-wal"}) {
    std::error_code ec;
    auto size = fs::file_size(data / "sync" / ("index.sqlite3" + std::string(end)), ec);
    if (!ec) out += size;
  }
  return out;
}

}  // namespace

int main() {
  return bench::reporting_faults("chat_index_bench", [] {
    test::TempDir tmp;
    auto store = std::make_shared<Store>(tmp.path);
    auto s = sync::start_sync(tmp.path, store);
    json::value list = make_list();
    if (!sync::build_chat_list(*s, list)) std::abort();
    // The save and its floor taken in turn, so that a load on the machine weighs on both alike.
    int round = 0;
    std::vector<double> saves, bares;
    for (int r = 0; r < runs + 1; ++r) {
      auto& text = list.at(round % 5000).at("panes").at(0).at("messages").at(7).as_object()["text"];
      text = "changed " + std::to_string(++round);
      auto a = bench::Clock::now();
      if (!sync::build_chat_list(*s, list)) std::abort();
      double saved = bench::ms_since(a);
      a = bench::Clock::now();
      if (!tools::write_file_atomic(tmp.path / "bare.json", to_json(list))) std::abort();
      double bared = bench::ms_since(a);
      if (r == 0) continue;  // the first of each warms up
      saves.push_back(saved);
      bares.push_back(bared);
    }
    double save = bench::median(saves), bare = bench::median(bares);
    std::string store_before = test::stored_index_bytes(tmp.path);
    double unchanged = bench::median_ms(runs, [&] {
      if (!sync::build_chat_list(*s, list)) std::abort();
    });
    bool index_left = test::stored_index_bytes(tmp.path) == store_before;
    std::uintmax_t store_size = 0;
    for (const char* end : {"", "-wal"}) {
      std::error_code ec;
      auto size = fs::file_size(tmp.path / "sync" / ("index.sqlite3" + std::string(end)), ec);
      if (!ec) store_size += size;
    }

    std::printf("chat list: %.1f MB (5000 chats x 50 messages)\n", static_cast<double>(to_json(list).size()) / 1e6);
    std::printf("save, one message changed %8.1f ms\n", save);
    std::printf("index store: %.1f MB\n", static_cast<double>(store_size) / 1e6);
    std::printf("save, nothing changed     %8.1f ms  (store written: %s)\n", unchanged, index_left ? "no" : "yes");
    std::printf("bare compact safe write   %8.1f ms\n", bare);
    std::printf("ratio                     %8.2f x  (aim: within 1.3 x; save and write taken in turn, medians of %d)\n", save / bare, runs);

    // The whole list replaced by one of longer answers, five times over, in a data folder of its own.
    test::TempDir other;
    auto replaced = sync::start_sync(other.path, std::make_shared<Store>(other.path));
    std::vector<double> ratios;
    for (int round = 0; round < 5; ++round) {
      if (!sync::build_chat_list(*replaced, long_list(round))) std::abort();
      sync::save_index(*replaced);
      std::error_code ec;
      auto list_size = fs::file_size(other.path / "chats.json", ec);
      ratios.push_back(ec || list_size == 0 ? 0 : static_cast<double>(store_bytes(other.path)) / static_cast<double>(list_size));
    }
    std::printf("index store against chats.json, the 28 MB list: %.2f x after the first, %.2f x after five replacements "
                "(aim: within 1.2 x)\n",
                ratios.front(), ratios.back());
    return 0;
  });
}
