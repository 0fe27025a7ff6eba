#pragma once
// The readers of the three agents' transcript lines. Each first looks for a fixed piece of text, so the
// many lines that record no token use cost no parse, then parses the line and adds what it records to
// the file's Seen: Claude Code's message usage, Codex's token counts and weekly marks, the Gemini agent's
// step usage. A line that does not read yields nothing.
#include <boost/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "core/burn_records.h"

namespace corvella::burn {

enum class Agent { claude, codex, gemini };

// "claude" and "codex" name their agents; any other text names the Gemini agent.
Agent agent_of(std::string_view kind);

// One strict JSON parse per line (white space may follow the value, nothing else), into memory that is
// reused from line to line. A value it gives lives until the next parse.
class LineParser {
 public:
  LineParser();
  const boost::json::value* parse(std::string_view line);

 private:
  std::vector<unsigned char> scratch_;
  std::optional<boost::json::monotonic_resource> memory_;
  boost::json::parser parser_;
  std::optional<boost::json::value> value_;  // dropped before its arena
};

// How many of the newest rows a Claude Code line is matched against: the lines of one message stand
// close together, and a message id met again further on is another use.
inline constexpr std::size_t claude_lookback = 40;

// `path` is the file's path text, part of the Gemini agent's row keys.
void read_line(Agent agent, std::string_view line, std::string_view path, Seen& seen, LineParser& parser);

}  // namespace corvella::burn
