/*
 * Builds a nested chat list in memory, one pane per chat, with all text drawn from a single seeded
 * generator.
 */
#pragma once
// The benchmarks' chat list: 400 chats of 60 messages, about 28 MB as compact JSON, the same every run.
#include <random>
#include <string>

#include "util/json.h"

namespace corvella::bench {

inline json::value make_chats() {
  // Every text draws from this one sequence, so an added, dropped or reordered words() call
  // changes all the text after it.
  std::mt19937 rng(7);
  auto words = [&](std::size_t n) {
    static const char* pool[] = {"the", "folder", "answer", "model", "stream", "change", "file", "build", "ok", "ünïcode"};
    std::string s;
    // Counts bytes and stops after a whole word, so the text can pass n by up to 9 bytes.
    while (s.size() < n) {
      s += pool[rng() % 10];
      s += ' ';
    }
    return s;
  };
  json::array chats;
  for (int c = 0; c < 400; ++c) {
    json::array messages;
    for (int m = 0; m < 60; ++m) {
      // Ids stay unique while a chat has at most 1000 messages: chat 2, message 5 is h2005.
      json::object msg{{"id", "h" + std::to_string(c * 1000 + m)}, {"role", m % 2 ? "assistant" : "user"},
                       {"text", words(m % 2 ? 1750 : 400)}, {"made", 1766300000000 + m}};
      if (m % 2) msg["steps"] = json::array{json::object{{"tool", "read_file"}, {"path", "src/main.cpp"}}};
      messages.push_back(std::move(msg));
    }
    json::object pane{{"id", "p" + std::to_string(c)},
                      {"pick", json::object{{"kind", "claude"}, {"model", "opus"}, {"level", "high"}}},
                      {"messages", std::move(messages)}};
    chats.push_back(json::object{{"id", "c" + std::to_string(c)}, {"title", words(30)},
                                 {"panes", json::array{std::move(pane)}}, {"folder", "/home/u/project"}});
  }
  return chats;
}

}  // namespace corvella::bench
