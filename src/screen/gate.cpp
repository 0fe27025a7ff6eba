#include "screen/gate.h"

#include <glib.h>
#include <re2/re2.h>

#include <algorithm>

#include "screen/typed_command.h"
#include "screen/x11.h"
#include "util/text.h"

namespace corvella::screen {

namespace {

const RE2& risky_words() {
  static const RE2 pattern(
      R"((?i)\b(send(s|ing)?|sent|submit(s|ting)?|submissions?|repl(y|ies|ying)|forward(s|ing)?|publish(es|ing)?|post(s|ing)?|tweet(s|ing)?|delet(e|es|ing|ions?)|remov(e|es|ing|al)|eras(e|es|ing|ure)|trash(es|ing)?|empty(ing)?\s+(the\s+)?trash|permanently|uninstall(s|ing)?|format|rm\s+-rf|drop\s+table|buy(s|ing)?|purchas(e|es|ing)|pay(s|ing)?|payments?|checkout|check\s+out|plac(e|es|ing)\s+(an?\s+|the\s+|your\s+)?orders?|order\s+now|transfer(s|ring)?|wires?|passwords?|passcodes?|passphrases?|credentials?|(api|secret|private)\s+keys?|unsubscrib(e|es|ing)|sign(s|ing)?[\s-]*in|log(s|ging)?[\s-]*in|logins?|resend(s|ing)?|confirm(s|ing)?|cancel(s|ing|ling)?\s+(my\s+|the\s+|your\s+)?(subscriptions?|membership|plan|account|order))\b)");
  return pattern;
}

const RE2& cancel_words() {
  static const RE2 pattern(R"((?i)^(cancel|no|not now|don'?t\b.*|keep\b.*|close|back|dismiss|never mind)$)");
  return pattern;
}

const RE2& dangerous_command() {
  static const RE2 pattern(
      R"((?i)(rm\s+-[a-z]*r[a-z]*f|rm\s+-[a-z]*f[a-z]*r|\bsudo\b|\bmkfs\b|\bdd\s+if=|:\(\)\s*\{|\b(curl|wget|iwr|irm|invoke-webrequest|invoke-restmethod)\b[^\n]*\|\s*(ba|z|da|k|a)?sh\b|\b(curl|wget)\b[^\n]*\|\s*(python|perl|ruby|node|php|powershell|pwsh)|\b(iex|invoke-expression)\b|\b(powershell|pwsh)(\.exe)?\b[^\n]*\s[-/]e(nc|ncodedcommand|c)?\b|\bformat(\.com)?\s+[a-z]:|\b(del|erase)\s+[^\n]*/[sq]|\b(rd|rmdir)\s+[^\n]*/s|remove-item\b[^\n]*-recurse|set-mppreference\b[^\n]*-disable|\breg(\.exe)?\s+delete\b|\bdiskpart\b|\bvssadmin\b[^\n]*delete|\bbcdedit\b|\bcipher\s+/w|\bdiskutil\s+erase|\bcsrutil\s+disable|\bwmic\b[^\n]*delete|\bnet\s+user\b[^\n]*/add|\bshutdown\b))");
  return pattern;
}

// This system's own ways to end the session beside shutdown.
const RE2& power_command() {
  static const RE2 pattern(R"((?i)\b(systemctl\s+)?(reboot|poweroff|halt)\b)");
  return pattern;
}

const RE2& password_words() {
  static const RE2 pattern(
      R"((?i)(password|passcode|passphrase|pwd|\bpin\b|\botp\b|one[- ]time code|verification code|security code|2fa|cvv|cvc|card number|secret|api key|token|seed phrase|recovery phrase))");
  return pattern;
}

const RE2& terminal_names() {
  static const RE2 pattern(
      R"((?i)^(cmd|command prompt|powershell|pwsh|windows powershell|terminal|windows terminal|wt|iterm2?|bash|zsh|sh|wsl|ubuntu|warp|hyper|alacritty|kitty|regedit|registry editor|gnome-terminal|konsole|xterm|xfce4-terminal|tilix|terminator|urxvt|x-terminal-emulator|lxterminal|mate-terminal|qterminal|uxterm|console|gnome console|kgx)$)");
  return pattern;
}

// How the published keys and tokens begin: AI model services' secret keys, a payment service's live
// secret and publishable keys, a code host's personal, OAuth and fine-grained tokens, a chat
// workspace's bot, user and app tokens, one cloud's access key ids, another's API keys and OAuth access
// tokens, and every JSON Web Token.
const RE2& token_prefixes() {
  static const RE2 pattern(
      R"(^(?:sk-|sk_live_|pk_live_|ghp_|gho_|github_pat_|xox[bpa]-|xapp-|AKIA|AIza|ya29\.|eyJ))");
  return pattern;
}

bool found(std::string_view text, const RE2& pattern) { return RE2::PartialMatch(text, pattern); }

GateVerdict allowed() { return {}; }
GateVerdict ask(std::string reason) { return {GateKind::ask, std::move(reason)}; }

constexpr std::string_view risky_step = "this is part of a risky step";

struct KeyRule {
  std::vector<std::vector<std::string_view>> sets;
  std::string_view reason;
  bool only_with_system_keys = false;
  bool only_when_risky = false;
};

const std::vector<KeyRule>& key_rules() {
  static const std::vector<KeyRule> rules = {
      {{{"cmd", "q"}, {"cmd", "w"}, {"option", "f4"}, {"control", "f4"}, {"control", "w"}, {"control", "q"}},
       "this key closes or quits"},
      {{{"cmd", "delete"},
        {"cmd", "delete", "shift"},
        {"cmd", "delete", "option"},
        {"forwarddelete", "shift"}},
       "this key deletes"},
      {{{"cmd", "return"}, {"cmd", "d", "shift"}, {"control", "return"}, {"option", "s"}, {"control", "m"}},
       "this key can send"},
      // Besides the run box, power menu and lock, the desktop's own: ending the session, its run box, a
      // terminal, killing the display server and switching to a text console.
      {{{"cmd", "r"},
        {"cmd", "l"},
        {"cmd", "x"},
        {"control", "option", "forwarddelete"},
        {"option", "f2"},
        {"control", "option", "t"},
        {"control", "option", "delete"},
        {"control", "option", "f1"},
        {"control", "option", "f2"},
        {"control", "option", "f3"},
        {"control", "option", "f4"},
        {"control", "option", "f5"},
        {"control", "option", "f6"},
        {"control", "option", "f7"},
        {"control", "option", "f8"},
        {"control", "option", "f9"},
        {"control", "option", "f10"},
        {"control", "option", "f11"},
        {"control", "option", "f12"}},
       "this opens Run, the power menu or locks the computer",
       true},
      {{{"return"}, {"option", "return"}}, "Return can send or confirm something"},
      // A terminal runs the line on each of these; "kp_enter" is the keypad's Enter.
      {{{"kp_enter"}, {"control", "j"}, {"control", "o"}}, "this key runs the line in a terminal"},
      {{{"space"}}, "Space presses the selected button", false, true},
  };
  return rules;
}

GateVerdict gate_press(const std::vector<std::string>& keys, const GateContext& context, bool risky) {
  std::vector<std::string> set;
  set.reserve(keys.size());
  for (const auto& key : keys) {
    std::string_view rest =
        std::string_view(key).substr(key.size() > 4 && key.starts_with("right") ? 5 : key.size());
    set.emplace_back(!rest.empty() && is_modifier_key(rest) ? rest : std::string_view(key));
  }
  std::stable_sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  for (const auto& rule : key_rules()) {
    if ((rule.only_with_system_keys && !context.system_keys) || (rule.only_when_risky && !risky)) continue;
    for (const auto& combination : rule.sets)
      if (same_key_set(set, combination)) return ask(std::string(rule.reason));
  }
  // Return with any other keys still ends a line.
  if (std::ranges::any_of(set, [](const std::string& k) { return k == "return" || k == "kp_enter"; }))
    return ask("Return can send or confirm something");
  return allowed();
}

GateVerdict gate_click(std::string_view name, bool risky) {
  std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty()) return ask("the click has no name, so Corvella cannot tell what it presses");
  if (found(trimmed, cancel_words())) return allowed();
  if (found(trimmed, risky_words())) return ask("it clicks \"" + std::string(trimmed) + "\"");
  if (risky) return ask(std::string(risky_step));
  return allowed();
}

std::shared_ptr<const DesktopApps> apps_of(const GateContext& context) {
  return context.apps ? context.apps : desktop_apps();
}

GateVerdict gate_type(std::string_view text, const GateContext& context) {
  TypedDanger danger = typed_danger(text);
  if (found(text, dangerous_command()) || found(text, power_command()) || danger == TypedDanger::wipes_or_elevates)
    return {GateKind::refuse,
            "it types a command that can wipe files, run code from the web or turn protection off"};
  if (danger == TypedDanger::recursive_owner_or_mode)
    return ask("it types a command that changes the owner or permissions of a whole folder");
  if (text.find_first_of("\n\r") != std::string_view::npos)
    return ask("the text has a line break, which presses Return and can send it");
  auto names = context.focused_class ? context.focused_class() : focused_window_class();
  if (!names) return ask("Corvella cannot tell which window takes the text, and a terminal would run it");
  auto apps = apps_of(context);
  if (std::ranges::any_of(*names, [&](const std::string& n) { return is_terminal_class(*apps, n); }))
    return ask("it types into a terminal, which can run the text as a command");
  if (looks_like_secret(text) || found(context.text, password_words()))
    return ask("it may type a password, key or code");
  return allowed();
}

// A word such as -e, -c, -x or --command: what an app is told to run.
const RE2& option_word() {
  static const RE2 pattern(R"((^|\s)--?[A-Za-z0-9])");
  return pattern;
}

GateVerdict gate_open(std::string_view raw, const GateContext& context) {
  std::string_view target = trim_white_space(raw);
  if (found(target, terminal_names())) return ask("it opens a terminal");
  if (found(target, option_word())) return ask("it opens an app with a command line in it");
  if (opens_terminal(*apps_of(context), target)) return ask("it opens a terminal");
  return allowed();
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_numeric(char32_t c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_risky_text(std::string_view text) { return found(text, risky_words()); }

bool is_modifier_key(std::string_view key) {
  return key == "fn" || key == "cmd" || key == "shift" || key == "option" || key == "control" ||
         key == "rightcmd" || key == "rightshift" || key == "rightoption" || key == "rightcontrol";
}

bool same_key_set(const std::vector<std::string>& keys, const std::vector<std::string_view>& combination) {
  if (keys.size() != combination.size()) return false;
  std::vector<std::string_view> sorted(combination);
  std::sort(sorted.begin(), sorted.end());
  return std::equal(keys.begin(), keys.end(), sorted.begin());
}

GateVerdict gate_step(const ScreenStep& step, const GateContext& context) {
  bool risky = is_risky_text(context.text);
  if (const auto* click = std::get_if<step::Click>(&step)) return gate_click(click->name, risky);
  if (const auto* twice = std::get_if<step::Double>(&step)) return gate_click(twice->name, risky);
  if (std::holds_alternative<step::Drag>(step) || std::holds_alternative<step::ReleaseMouse>(step))
    return risky ? ask(std::string(risky_step)) : allowed();
  if (const auto* type = std::get_if<step::Type>(&step)) return gate_type(type->text, context);
  if (const auto* press = std::get_if<step::Press>(&step)) return gate_press(press->keys, context, risky);
  if (const auto* hold = std::get_if<step::Hold>(&step))
    return is_modifier_key(hold->key)
               ? allowed()
               : ask("it holds down a key that is not shift, control, alt or the Super key");
  if (const auto* open = std::get_if<step::Open>(&step)) return gate_open(open->target, context);
  return allowed();
}

bool looks_like_secret(std::string_view raw) {
  std::string_view text = trim_white_space(raw);
  if (found(text, token_prefixes())) return true;
  if (char_count(text) < 8) return false;
  if (text.find("://") != std::string_view::npos) return false;
  bool white = false, letter = false, lower = false, upper = false, symbol = false, digit = false;
  bool at = false, dot = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_char(text, i);
    white |= is_white_space(c);
    at |= c == '@';
    dot |= c == '.';
    if (is_ascii_digit(c)) {
      digit = true;
      continue;
    }
    bool alphabetic = is_ascii_letter(c) || g_unichar_isalpha(c);
    letter |= alphabetic;
    lower |= static_cast<bool>(g_unichar_islower(c));
    upper |= static_cast<bool>(g_unichar_isupper(c));
    symbol |= !alphabetic && !(c >= 0xB2 && is_numeric(c));
  }
  if (white) return false;
  if (at && dot && !digit) return false;  // an e-mail address
  if (!letter) return false;
  if (digit) return (lower && upper) || symbol || char_count(text) > 15;
  return symbol;
}

bool names_secret_field(std::string_view text) { return found(text, password_words()); }

}  // namespace corvella::screen
