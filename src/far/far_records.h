#pragma once
// The small rules both sides of work on another computer share: the stored "far" section's lists of
// runs and cards, the card hash check, and pictures as they travel between computers.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "far/far.h"
#include "util/json.h"

namespace corvella::far {

// The application record behind the Far state; nothing once the program is ending.
std::shared_ptr<App> far_app(const Far& far);

// When the object has more than n + 200 members, its oldest ones go until n are left.
void trim_to_newest(json::object& object, std::size_t n);

// False only when the stored hash is a non-empty text and the body's "hash" is that same text.
bool card_hash_differs(const std::optional<std::string>& stored, const json::value& body);

// Whether the section's "cards" maps the change id to exactly that device id (a text).
bool card_is_from(const std::optional<json::value>& section, std::string_view change_id, std::string_view device);

// Notes in "far"."cards" which computer a change belongs to; a failed write is dropped.
void remember_card_computer(Store& store, std::string_view change_id, std::string_view device);

// The computer that made a change, or nothing when it was made here or nobody is known. Blocks.
std::optional<std::string> change_computer(App& app, std::string_view change_id);

// A picture record {"data", "mime", "name"} from another computer, saved in the pictures folder:
// {"name", "image", "path"}, or "That picture cannot be used", or the system's sentence.
Result<json::object> save_far_picture(const Store& store, const json::value& record);

// The picture type by the text after a name's last ".", in lower case; "image/png" when unknown.
std::string picture_mime_by_name(std::string_view name);

// The picture paths a news item names: its step's "pics", then what it "made".
std::vector<std::string> news_picture_paths(const json::value& item);

}  // namespace corvella::far
