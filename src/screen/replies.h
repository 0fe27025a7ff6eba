#pragma once
// Reading a model's reply for the one command line a step runs and the words it says, while the reply
// streams in and once it is complete. Lines are judged by the command language alone, without a picture
// size. Pure functions, safe on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvella::screen {

// The line to run: the first command line that is not a say line; when final and every command line
// says, the first say line. While streaming the unfinished last line is left out.
std::optional<std::string> pick_command_line(std::string_view reply, bool final);

// pick_command_line while the reply streams, or else an unfinished last line that already names a point
// and ends with the closing quote of its name.
std::optional<std::string> early_command_line(std::string_view reply);

// The trimmed text of the reply's first say line that has one. While streaming, the unfinished last line
// counts once its closing quote has arrived.
std::optional<std::string> say_text(std::string_view reply, bool final);

// The point of a move, click or double line.
std::optional<std::pair<std::int32_t, std::int32_t>> line_point(std::string_view line);

// The lines of a reply, cut at line feeds, one at a time.
class ReplyLines {
 public:
  explicit ReplyLines(std::string_view reply) : rest_(reply) {}
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  bool ended_ = false;
};

// The next command line that parses as a step, trimmed; nothing once the lines run out.
std::optional<std::string> next_command_line(ReplyLines& lines);

}  // namespace corvella::screen
