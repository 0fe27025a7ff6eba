#pragma once
// The shelf: the chat lists that the other apps keep, as the pages get them. A list is a `ShelfList`,
// {"groups": [ShelfGroup…]}; each group {"id", "name", "closed", (Claude's "by_hand", "hand"), "chats"}
// and each chat {"id", "title", "at", "folder", …}, their keys in that order. The store section "shelf"
// keeps the last list of each kind under the kind, so that the page can draw it before asking again.
#include <string_view>

namespace corvella::shelf {

inline constexpr std::string_view section_name = "shelf";

// The app kinds, compared byte for byte: "Claude" is no kind.
inline constexpr std::string_view claude_kind = "claude";
inline constexpr std::string_view codex_kind = "codex";
inline constexpr std::string_view gemini_kind = "gemini";

inline constexpr const char* no_such_app_text = "There is no such app";
inline constexpr const char* no_claude_chats_text = "The Claude desktop app has no chats on this computer";
inline constexpr const char* chat_gone_text = "That chat is not on this computer any more";

}  // namespace corvella::shelf
