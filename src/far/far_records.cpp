/*
 * Keeps the record of which computer a change card came from, and handles pictures that cross
 * between computers. The card records live in the store's "far" section under "cards", as card id
 * to device id: `remember_card_computer` writes them, `change_computer` and `card_is_from` read
 * them. The picture helpers find the paths in a news item, name a type for sending and check a
 * received picture before it is saved.
 */
#include "far/far_records.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "shell/attachments.h"
#include "tools/undo.h"
#include "util/text.h"

namespace corvella::far {

namespace {

constexpr std::size_t trim_slack = 200;
constexpr std::size_t cards_kept = 4000;
constexpr std::size_t picture_bytes = 8'000'000;
constexpr const char* unusable_picture = "That picture cannot be used";

}  // namespace

// Gives null once the application is gone, because `Far` holds it only weakly; callers must test
// the result.
std::shared_ptr<App> far_app(const Far& far) {
  auto handle = far.app.lock();
  return handle ? handle->state<App>() : nullptr;
}

void trim_to_newest(json::object& object, std::size_t n) {
  // The slack saves a rebuild on each new entry. With n at 4000, 4200 entries are left alone,
  // while 4201 are cut to the last 4000, dropping the 201 at the front, which were added first.
  if (object.size() <= n + trim_slack) return;
  json::object kept;
  kept.reserve(n);
  auto from = object.begin() + static_cast<std::ptrdiff_t>(object.size() - n);
  for (auto it = from; it != object.end(); ++it) kept.emplace(it->key(), it->value());
  object = std::move(kept);
}

// A missing or empty hash on the stored side, or a missing one in the body, counts as different,
// so only two present and equal hashes match.
bool card_hash_differs(const std::optional<std::string>& stored, const json::value& body) {
  auto sent = text_member(body, "hash");
  return !stored || stored->empty() || !sent || *sent != *stored;
}

bool card_is_from(const std::optional<json::value>& section, std::string_view change_id, std::string_view device) {
  if (!section) return false;
  const json::value* cards = member(*section, "cards");
  if (!cards) return false;
  auto owner = text_member(*cards, change_id);
  return owner && *owner == device;
}

void remember_card_computer(Store& store, std::string_view change_id, std::string_view device) {
  (void)change_section(store, "far", [&](json::object& section) {
    json::value& cards = section["cards"];
    if (cards.is_null()) cards = json::object{};
    if (auto* list = cards.if_object()) {
      // Trimmed before the insert, so the new card cannot be among those dropped.
      trim_to_newest(*list, cards_kept);
      (*list)[change_id] = json::string(device);
    }
    return true;
  });
}

std::optional<std::string> change_computer(App& app, std::string_view change_id) {
  // An undo record on this computer settles it: the change is local, whatever the store says.
  if (app.tools && tools::undo_record_path(*app.tools, change_id)) return std::nullopt;
  if (!app.store) return std::nullopt;
  auto section = store_read(*app.store, "far");
  if (!section) return std::nullopt;
  const json::value* cards = member(*section, "cards");
  if (!cards) return std::nullopt;
  auto owner = text_member(*cards, change_id);
  return owner ? std::optional<std::string>(*owner) : std::nullopt;
}

Result<json::object> save_far_picture(const Store& store, const json::value& record) {
  auto bytes = base64_decode(text_member(record, "data").value_or(""));
  if (!bytes) return fail(unusable_picture);
  auto mime = text_member(record, "mime");
  static constexpr std::array<std::string_view, 4> types{"image/jpeg", "image/webp", "image/png", "image/gif"};
  if (!mime || std::ranges::find(types, *mime) == types.end()) return fail(unusable_picture);
  // Measured on the decoded bytes, not the longer base64 text; exactly 8,000,000 still passes.
  if (bytes->size() > picture_bytes) return fail(unusable_picture);
  return save_picture_file(store, text_member(record, "name").value_or("Picture"), *mime, *bytes);
}

std::string picture_mime_by_name(std::string_view name) {
  auto dot = name.rfind('.');
  // Without a dot the whole name is taken as the extension. "Photo.JPG" gives "jpg" and so
  // image/jpeg; an unknown extension falls through to image/png.
  std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "gif") return "image/gif";
  return "image/png";
}

std::vector<std::string> news_picture_paths(const json::value& item) {
  std::vector<std::string> paths;
  if (const json::value* step = member(item, "step")) {
    if (const json::value* pics = member(*step, "pics"); pics && pics->is_array()) {
      for (const auto& p : pics->as_array()) {
        if (auto path = text_member(p, "path")) paths.emplace_back(*path);
      }
    }
  }
  if (const json::value* made = member(item, "made")) {
    if (auto path = text_member(*made, "path")) paths.emplace_back(*path);
  }
  return paths;
}

}  // namespace corvella::far
