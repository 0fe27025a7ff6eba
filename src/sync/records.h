#pragma once
// The two sync files as text, and the one compact JSON form that every digest of a chat, message or
// setting is taken over.
//
// Both files are read by the same rules: a record is a JSON object (keys matched exactly, unknown keys
// skipped) or an array in field order; a key given twice in a record, a wrong type, an integer out of
// its range or anything after the value fails the whole file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/sync.h"
#include "util/json.h"
#include "util/result.h"
#include "util/spliced.h"

namespace corvella::sync {

// Compact JSON: members in stored order, integers in decimal, other numbers in their shortest form with
// ".0" after a whole value, only the quote, the backslash and control characters escaped (\u00xx in
// lower case).
void append_json(std::string& out, const json::value& value);
// One text as a JSON string in that form.
void append_text(std::string& out, std::string_view text);
std::string compact_json(const json::value& value);
// short_hash of compact_json.
std::string short_hash_text(const json::value& value);

// devices.json. A "locked:" token that does not unlock reads as empty.
Result<Cfg> parse_devices(std::string_view text);
// Two-space pretty JSON, the tokens locked ("locked:" + base64; empty when locking fails).
std::string devices_text(const Cfg& cfg);

// index.json, as an older version wrote it: read once, when the store takes it over.
Result<Index> parse_index(std::string_view text);
// Compact, items in key order, each without the fields it may leave out.
std::string index_text(const Index& index);
// One entry as append_item writes it (not the wire form).
Result<Item> parse_item(std::string_view text);
// One entry as the index file writes it; `wire` leaves out this computer's own bookkeeping ("away",
// "mt"), as the changes answer does.
void append_item(std::string& out, const Item& item, bool wire = false);

// A whole number from 0 to 2^64-1; nothing for anything else (a fraction, a text, a negative number).
std::optional<std::uint64_t> whole_count(const json::value* v);

// A "/sync/changes" reply as the asking side reads it. Each element of "items" whose "k" is a text and
// whose "it" reads as an entry (an object, or an array in the order the entry travels) is kept with its
// "data" when that is a text; the rest are skipped, a key given twice inside an element among them. A
// body that is not a JSON object, or gives a top key twice, reads as a page without keys.
struct ChangesReply {
  bool object = false;  // the body was a JSON object
  std::vector<ChangeEntry> entries;
  std::optional<std::uint64_t> next;
  bool more = false;  // "more" exactly true
};
ChangesReply read_change_entries(std::string_view body);
// A changes page's end after its items: `],"next":N,"more":true}` (or false).
void append_page_end(std::string& out, std::uint64_t next, bool more);
// The "next" of a page that says there is more, read from the page's end as append_page_end writes it,
// before the page itself is read: the page after it can then be asked for while this one is read. Only a
// guess, which the page read confirms; nothing for any other end.
std::optional<std::uint64_t> next_named_at_end(std::string_view body);

}  // namespace corvella::sync
