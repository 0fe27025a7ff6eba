#pragma once
// The screen command language: one line of plain text names one action on the user's screen. Models,
// the screen tool, Buzz and the user's typed or spoken commands all write it; this turns a line, or a
// block of lines, into steps or into the error text that tells the writer what to mend. Pure functions,
// safe on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvella::screen {

enum class MouseButton : std::uint8_t { left = 0, right = 1, middle = 2 };

// The size of the screen picture that a line's coordinates refer to.
struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One parsed command per kind; coordinates and amounts are pixels of the screen picture, origin top left.
namespace step {
struct Move {
  std::int32_t x = 0, y = 0;
};
struct Click {
  std::int32_t x = 0, y = 0;
  MouseButton button = MouseButton::left;
  std::uint8_t count = 1;  // 1 to 3
  std::string name;        // the visible name of what is clicked; empty when the line gave none
};
struct Double {
  std::int32_t x = 0, y = 0;
  std::string name;
};
struct Drag {
  std::int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};
struct Scroll {
  std::int32_t x = 0, y = 0;
  std::int32_t dx = 0, dy = 0;  // wheel amounts, any sign
};
struct Type {
  std::string text;  // 1 to 2000 characters
};
struct Press {
  std::vector<std::string> keys;  // key names, in the order written
};
struct Hold {
  std::string key;
};
struct Release {
  std::string key;
};
struct HoldMouse {
  MouseButton button = MouseButton::left;
};
struct ReleaseMouse {
  MouseButton button = MouseButton::left;
};
struct ReleaseAll {};
struct Wait {
  std::uint32_t ms = 0;  // 0 to 10000
};
struct Open {
  std::string target;
};
struct Point {
  std::int32_t x = 0, y = 0;
  std::string label;
};
struct Say {
  std::string text;
};
struct Note {
  std::string text;
};
struct Done {
  std::string text;
};
}  // namespace step

// The variants keep this order: their index is the step's kind number.
using ScreenStep =
    std::variant<step::Move, step::Click, step::Double, step::Drag, step::Scroll, step::Type, step::Press,
                 step::Hold, step::Release, step::HoldMouse, step::ReleaseMouse, step::ReleaseAll, step::Wait,
                 step::Open, step::Point, step::Say, step::Note, step::Done>;

// A line that is a command: its normalised text and either its step or the error that names what is wrong.
struct ParsedLine {
  std::string text;
  std::optional<ScreenStep> step;  // empty for a failed line
  std::string error;
};

// One line: a step, a failed line, or nothing when the line is no command (a blank, a comment, prose, a
// code-fence mark). With a picture size, points must lie inside the picture.
std::optional<ParsedLine> parse_screen_line(std::string_view line, std::optional<PictureSize> picture);

// A block of lines, cut at line feeds (a carriage return before one belongs to the break), with the
// Markdown code-fence marks passed over; the lines that are commands, in order. Never fails.
std::vector<ParsedLine> parse_screen_lines(std::string_view text, std::optional<PictureSize> picture);

// The text of the block's first command when that is a done step, trimmed; nothing otherwise.
std::optional<std::string> parse_one_step(std::string_view lines);

// Nothing when the target may be opened; otherwise the error text.
std::optional<std::string> check_open_target(std::string_view target);

// Key names joined by "+" (white space ignored, a final "++" for the plus key) as key names in the
// order written; nothing when any piece is not a key.
std::optional<std::vector<std::string>> normalize_keys(std::string_view text);
// The key name that a word stands for ("ctrl" is "control", "delete" is "forwarddelete").
std::optional<std::string> key_name(std::string_view word);
std::optional<MouseButton> mouse_button_word(std::string_view word);

// A trailing quoted name taken off a line's arguments: the head before it and the name, unquoted.
std::pair<std::string, std::optional<std::string>> split_quoted_name(std::string_view arguments);

// A quoted text with its escapes read; any other text trimmed, as it is.
std::string unquote_text(std::string_view text);
// The text quoted so that unquote_text reads it back unchanged.
std::string quote_line_text(std::string_view text);
bool is_quoted(std::string_view text);
// Whether the text opens a quote that nothing closes.
bool quote_never_closes(std::string_view text);
// At most 120 characters and no control character.
bool name_ok(std::string_view name);

// A decimal word (optional minus, digits, optional fraction) rounded to the nearest whole number,
// halves away from zero; nothing for any other word or a value of a billion or more either way.
std::optional<std::int32_t> read_number(std::string_view word);
// The first `n` words as numbers; nothing when there are fewer or one of them is no number.
std::optional<std::vector<std::int32_t>> read_numbers(const std::vector<std::string_view>& words,
                                                      std::size_t n);

}  // namespace corvella::screen
