/*
 * Splits typed text into the commands a shell would see and judges whether they are destructive.
 * split scans character by character, sends finished commands to one shared output list, then
 * recurses into quoted words that may hold command lines of their own. typed_danger walks that
 * list, reduces each word to a program name and reads the flags after it. Some findings return at
 * once, while downloads, interpreters and recursive owner or mode changes are collected over all
 * commands and weighed at the end.
 */
#include "screen/typed_command.h"

#include <algorithm>
#include <array>

#include "util/text.h"

namespace corvella::screen {

namespace {

// Quoted words are kept for a further pass only below this depth, so the recursion in split ends:
// passes run at depths 0 to 4.
constexpr int deepest = 4;  // quoted command lines inside quoted command lines

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
bool ends_command(char c) {
  return c == ';' || c == '&' || c == '|' || c == '\n' || c == '\r' || c == '(' || c == ')' || c == '`' ||
         c == '{' || c == '}';
}
bool splits_word(char c) { return is_blank(c) || c == '<' || c == '>'; }

// Appends this text's own commands to out first, then those found inside its quoted words. `sh -c
// 'rm -rf x'` gives {sh, -c, rm -rf x} followed by {rm, -rf, x}.
void split(std::string_view text, int depth, std::vector<std::vector<std::string>>& out) {
  std::vector<std::string> command;
  std::string word;
  bool in_word = false, quoted = false;
  std::vector<std::string> inner;  // quoted texts that may hold command lines
  auto end_word = [&] {
    if (in_word) command.push_back(std::move(word));
    // quoted is set only together with in_word, so command.back() is the word just pushed.
    if (quoted && depth < deepest) inner.push_back(command.back());
    word.clear();
    in_word = quoted = false;
  };
  auto end_command = [&] {
    end_word();
    if (!command.empty()) out.push_back(std::move(command));
    command.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      // A backslash before a newline joins the lines and vanishes without ending the word. Before
      // another character it makes that character literal, so an escaped space stays inside its
      // word.
      if (text[i + 1] != '\n') word += text[i + 1], in_word = true;
      ++i;
    } else if (c == '\'' || (c == '$' && i + 1 < text.size() && text[i + 1] == '\'')) {
      if (c == '$') ++i;
      std::size_t close = text.find('\'', i + 1);
      // An unclosed quote takes the rest of the text.
      if (close == std::string_view::npos) close = text.size();
      word.append(text.substr(i + 1, close - i - 1));
      // Setting in_word even for empty quotes keeps '' as an empty word of the command.
      in_word = quoted = true;
      i = close;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        // Within double quotes a backslash is dropped only before these characters; before others
        // it stays in the word.
        if (text[j] == '\\' && j + 1 < text.size() &&
            std::string_view("\"\\$`\n").find(text[j + 1]) != std::string_view::npos)
          ++j;
        word += text[j];
      }
      in_word = quoted = true;
      i = j;
    } else if ((c == '$' && i + 1 < text.size() && text[i + 1] == '(') || ends_command(c)) {
      // "$(" starts a command of its own, as a separator does.
      end_command();
    } else if (splits_word(c)) {
      // A redirection ends the word but not the command, so its target becomes one more word of
      // the same command.
      end_word();
    } else {
      word += c;
      in_word = true;
    }
  }
  end_command();
  for (const auto& piece : inner)
    if (piece.find_first_of(" \t\n;&|()`<>") != std::string::npos) split(piece, depth + 1, out);
}

// Takes the last path part in lower case, so /bin/RM is judged as rm. An address gives an empty
// name, which the caller skips, so that its last part is not taken for a program.
std::string program_name(std::string_view word) {
  if (word.find("://") != std::string_view::npos) return {};
  auto slash = word.rfind('/');
  return lower_text(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

// The flags among a command's arguments up to "--": short letters, and long names (without "--").
struct Flags {
  std::string letters;
  std::vector<std::string> longs;
  // Whether a long flag is an abbreviation of `name`, as getopt takes one, at least `shortest` long.
  bool has_long(std::string_view name, std::size_t shortest = 1) const {
    return std::ranges::any_of(longs, [&](const std::string& l) {
      std::string_view given = std::string_view(l).substr(0, l.find('='));
      return given.size() >= shortest && name.starts_with(given);
    });
  }
  bool has(char letter) const { return letters.find(letter) != std::string::npos; }
};

// Does not stop at the first operand, so `rm x -rf` yields the same letters as `rm -rf x`. A lone
// "-" is no flag.
Flags flags_after(const std::vector<std::string>& words, std::size_t from) {
  Flags f;
  for (std::size_t i = from; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "--") break;
    if (w.starts_with("--"))
      f.longs.emplace_back(w.substr(2));
    else if (w.size() > 1 && w[0] == '-')
      f.letters.append(w.substr(1));
  }
  return f;
}

constexpr std::array wiping = {"dd", "shred", "mkfs", "wipefs"};
constexpr std::array elevating = {"sudo", "pkexec", "doas", "run0"};
constexpr std::array downloading = {"curl", "wget"};
constexpr std::array interpreters = {"sh",      "bash", "dash", "zsh",  "ksh",     "mksh",
                                     "ash",     "fish", "csh",  "tcsh", "busybox", "python",
                                     "python3", "perl", "ruby", "node", "php",     "eval"};

template <std::size_t N>
bool among(const std::array<const char*, N>& names, std::string_view name) {
  return std::ranges::any_of(names, [&](const char* n) { return name == n; });
}

}  // namespace

std::vector<std::vector<std::string>> shell_commands(std::string_view text) {
  std::vector<std::vector<std::string>> out;
  split(text, 0, out);
  return out;
}

TypedDanger typed_danger(std::string_view text) {
  bool downloads = false, runs_code = false, owner_or_mode = false;
  for (const auto& words : shell_commands(text)) {
    // A command may stand behind env, nohup, timeout, xargs, find -exec and the like: each word that
    // names a command is judged with the words after it.
    std::size_t first = 0;
    // Steps over leading assignments such as A=1. The index serves only the check on the command's
    // first word; the loop below still starts at word 0.
    while (first < words.size() && words[first].find('=') != std::string::npos && words[first][0] != '-')
      ++first;
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string name = program_name(words[i]);
      if (name.empty()) continue;
      if (among(wiping, name) || name.starts_with("mkfs.") || among(elevating, name))
        return TypedDanger::wipes_or_elevates;
      if (name == "rm") {
        Flags f = flags_after(words, i + 1);
        bool recursive = f.has('r') || f.has('R') || f.has_long("recursive");
        bool forced = f.has('f') || f.has_long("force");
        if (recursive && forced) return TypedDanger::wipes_or_elevates;
      } else if (name == "find") {
        if (std::ranges::find(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end(), "-delete") !=
            words.end())
          return TypedDanger::wipes_or_elevates;
      } else if (name == "su") {
        Flags f = flags_after(words, i + 1);
        if (f.has('c') || f.has_long("command", 3) || f.has_long("session-command", 2))
          return TypedDanger::wipes_or_elevates;
      } else if (name == "chmod" || name == "chown" || name == "chgrp") {
        Flags f = flags_after(words, i + 1);
        // Only noted, not returned, because a later command may be the graver kind.
        owner_or_mode |= f.has('R') || f.has_long("recursive", 3);
      }
      // Both marks outlive the single command, so `curl u | sh` and `curl -o f u; bash f` each end
      // with the two set, whatever their order.
      downloads |= among(downloading, name);
      runs_code |= among(interpreters, name);
      // Sourcing a file, or running one by its path, as the first word of the command.
      if (i == first) runs_code |= name == "source" || name == "." || words[i].find('/') != std::string::npos;
    }
  }
  if (downloads && runs_code) return TypedDanger::wipes_or_elevates;
  return owner_or_mode ? TypedDanger::recursive_owner_or_mode : TypedDanger::none;
}

}  // namespace corvella::screen
