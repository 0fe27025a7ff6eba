#include "sync/records.h"

#include <boost/json/basic_parser_impl.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <future>
#include <span>
#include <thread>

#include "platform/computer_lock.h"
#include "sync/chat_list.h"
#include "util/text.h"

namespace corvella::sync {

// ---- Writing ----

namespace {

// Whether any of the 8 bytes is below 0x20, a quote or a backslash.
inline bool has_special(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  return ((x - ones * 0x20) & ~x & highs) | has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '\\'));
}

}  // namespace

void append_text(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Most text needs no escape: skip it a word at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (has_special(word)) break;
      i += 8;
    }
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0x0F];
    }
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

namespace {

template <class N>
void append_number(std::string& out, N n) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

void append_double(std::string& out, double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out += text;
  if (text.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}

void append_scalar(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: append_number(out, v.get_int64()); break;
    case json::kind::uint64: append_number(out, v.get_uint64()); break;
    case json::kind::double_: append_double(out, v.get_double()); break;
    case json::kind::string: append_text(out, v.get_string()); break;
    default: break;
  }
}

void append_pretty(std::string& out, const json::value& v, int depth) {
  auto line = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  if (const auto* a = v.if_array()) {
    if (a->empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i) out += ',';
      line(depth + 1);
      append_pretty(out, (*a)[i], depth + 1);
    }
    line(depth);
    out += ']';
  } else if (const auto* o = v.if_object()) {
    if (o->empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& m : *o) {
      if (!first) out += ',';
      first = false;
      line(depth + 1);
      append_text(out, m.key());
      out += ": ";
      append_pretty(out, m.value(), depth + 1);
    }
    line(depth);
    out += '}';
  } else {
    append_scalar(out, v);
  }
}

std::string locked_out(const std::string& token) {
  if (token.empty()) return "";
  auto locked = platform::computer_lock(token, true);
  if (!locked) return "";
  return "locked:" + base64_encode(*locked);
}

json::value cfg_json(const Cfg& cfg) {
  json::array peers;
  for (const auto& p : cfg.peers) {
    json::object o;
    o["id"] = p.id;
    o["name"] = p.name;
    if (!p.kind.empty()) o["kind"] = p.kind;
    if (!p.os.empty()) o["os"] = p.os;
    o["may"] = may_json(p.may);
    if (p.added) o["added"] = p.added;
    if (p.seen) o["seen"] = p.seen;
    if (!p.web.empty()) {
      json::array web;
      for (const auto& w : p.web) web.push_back(json::string(w));
      o["web"] = std::move(web);
    }
    o["addr"] = p.addr;
    o["out"] = locked_out(p.out);
    o["inh"] = p.inh;
    o["cursor"] = p.cursor;
    o["sent"] = p.sent;
    o["last"] = p.last;
    o["err"] = p.err;
    o["get"] = p.get;
    o["ok"] = p.ok;
    if (!p.pages.empty()) {
      json::array pages;
      for (const auto& page : p.pages) pages.push_back(json::string(page));
      o["pages"] = std::move(pages);
    }
    peers.push_back(std::move(o));
  }
  json::object places;
  for (const auto& [id, place] : cfg.places)
    places[id] = json::object{{"path", place.path}, {"on", place.on}, {"full", place.full}};
  json::object o;
  o["id"] = cfg.id;
  o["name"] = cfg.name;
  o["peers"] = std::move(peers);
  o["places"] = std::move(places);
  o["brain"] = cfg.brain;
  o["kept"] = cfg.kept;
  o["on"] = cfg.on;
  o["moved"] = cfg.moved;
  return o;
}

// ---- Reading ----

// Where a value stands in one of the two files, which says whether its object is a record whose keys
// must not repeat, and what its children are.
enum class Role : std::uint8_t {
  any, index_top, items, item, devices_top, peers, peer, may, places, place, page_top, page_items, page_entry, wire_item
};

constexpr std::array<std::string_view, 2> index_fields{"seq", "items"};
constexpr std::array<std::string_view, 15> item_fields{"at",   "dev",  "dn", "seq", "h",   "gone",  "v", "hist",
                                                       "size", "away", "mt", "src", "after", "made", "by"};
constexpr std::array<std::string_view, 8> cfg_fields{"id", "name", "peers", "places", "brain", "kept", "on", "moved"};
constexpr std::array<std::string_view, 18> peer_fields{"id",   "name",   "kind", "os",   "may", "added",
                                                       "seen", "web",    "addr", "out",  "inh", "cursor",
                                                       "sent", "last",   "err",  "get",  "ok",  "pages"};
constexpr std::array<std::string_view, 3> may_fields{"remote", "sync", "work"};
constexpr std::array<std::string_view, 3> place_fields{"path", "on", "full"};
// A changes reply, its elements, and an entry as it travels: without this computer's own bookkeeping.
constexpr std::array<std::string_view, 3> page_fields{"items", "next", "more"};
constexpr std::array<std::string_view, 3> entry_fields{"k", "it", "data"};
constexpr std::array<std::string_view, 13> wire_item_fields{"at",   "dev", "dn",  "seq",   "h",    "gone", "v",
                                                            "hist", "size", "src", "after", "made", "by"};
// Where each field of wire_item_fields stands in item_fields.
constexpr std::array<int, 13> wire_item_slots{0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14};

std::span<const std::string_view> fields_of(Role role) {
  switch (role) {
    case Role::index_top: return index_fields;
    case Role::item: return item_fields;
    case Role::devices_top: return cfg_fields;
    case Role::peer: return peer_fields;
    case Role::may: return may_fields;
    case Role::place: return place_fields;
    case Role::page_top: return page_fields;
    case Role::page_entry: return entry_fields;
    case Role::wire_item: return wire_item_fields;
    default: return {};
  }
}

int field_of(std::span<const std::string_view> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i] == key) return static_cast<int>(i);
  return -1;
}

// The child's role, from its parent's role and the field it fills there.
Role child_role(Role parent, int field) {
  switch (parent) {
    case Role::index_top: return field == 1 ? Role::items : Role::any;
    case Role::items: return Role::item;
    case Role::devices_top: return field == 2 ? Role::peers : field == 3 ? Role::places : Role::any;
    case Role::peers: return Role::peer;
    case Role::peer: return field == 4 ? Role::may : Role::any;
    case Role::places: return Role::place;
    case Role::page_top: return field == 0 ? Role::page_items : Role::any;
    case Role::page_items: return Role::page_entry;
    case Role::page_entry: return field == 1 ? Role::wire_item : Role::any;
    default: return Role::any;
  }
}

bool is_record(Role role) { return !fields_of(role).empty(); }

// Boost.JSON's own value building, with the record keys checked on the way: the value stack merges a
// key given twice silently.
struct Handler {
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  struct Frame {
    Role role;
    bool object;
    int field = -1;             // the field the next value fills: the last key's, or the array position
    std::size_t position = 0;   // in an array
    std::uint32_t seen = 0;     // known keys given
    std::vector<std::string> unknown;  // other keys given, kept only in records
    std::string key;            // a key arriving in parts
  };

  Role top;
  json::value_stack st;
  std::vector<Frame> frames;
  bool repeated = false;
  std::vector<std::size_t> unreadable_elements;  // of a changes page's "items", by position

  explicit Handler(Role t) : top(t) {}

  Role next_role() const {
    if (frames.empty()) return top;
    const Frame& f = frames.back();
    return child_role(f.role, f.field);
  }
  void begin(bool object) {
    Role role = next_role();
    frames.push_back(Frame{role, object});
    if (!object) frames.back().field = 0;
  }
  void value_done() {
    if (frames.empty()) return;
    Frame& f = frames.back();
    if (!f.object) f.field = static_cast<int>(++f.position);
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    begin(true);
    return true;
  }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    st.push_object(n);
    frames.pop_back();
    value_done();
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    begin(false);
    return true;
  }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    st.push_array(n);
    frames.pop_back();
    value_done();
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
    Frame& f = frames.back();
    if (is_record(f.role)) f.key.append(s.data(), s.size());
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, boost::system::error_code& ec) {
    Frame& f = frames.back();
    if (is_record(f.role)) {
      std::string_view key(s.data(), s.size());
      if (!f.key.empty()) {
        f.key.append(s.data(), s.size());
        key = f.key;
      }
      f.field = field_of(fields_of(f.role), key);
      bool again = false;
      if (f.field >= 0) {
        again = (f.seen >> f.field) & 1U;
        f.seen |= 1U << f.field;
      } else {
        again = std::find(f.unknown.begin(), f.unknown.end(), key) != f.unknown.end();
        if (!again) f.unknown.emplace_back(key);
      }
      f.key.clear();
      if (again) {
        // Inside a changes page only the element that holds the repeat is lost.
        auto list = std::find_if(frames.rbegin(), frames.rend(), [](const Frame& g) { return g.role == Role::page_items; });
        if (list != frames.rend()) {
          unreadable_elements.push_back(list->position);
          st.push_key(s);
          return true;
        }
        repeated = true;
        ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
        return false;
      }
    }
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_string(s);
    value_done();
    return true;
  }
  bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, boost::system::error_code&) {
    st.push_int64(i);
    value_done();
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, boost::system::error_code&) {
    st.push_uint64(u);
    value_done();
    return true;
  }
  bool on_double(double d, json::string_view, boost::system::error_code&) {
    st.push_double(d);
    value_done();
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    st.push_bool(b);
    value_done();
    return true;
  }
  bool on_null(boost::system::error_code&) {
    st.push_null();
    value_done();
    return true;
  }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }
};

Result<json::value> parse_records(std::string_view text, Role top, std::vector<std::size_t>* unreadable = nullptr) {
  json::parse_options opts;
  opts.max_depth = 64;
  json::basic_parser<Handler> p(opts, top);
  p.handler().st.reset();
  boost::system::error_code ec;
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (p.handler().repeated) return fail("a key is given twice");
  if (ec) return fail(ec.message());
  if (n < text.size()) return fail("text follows the value");
  if (unreadable) *unreadable = std::move(p.handler().unreadable_elements);
  return p.handler().st.release();
}

struct Bad {
  std::string why;
};
[[noreturn]] void bad(std::string why) { throw Bad{std::move(why)}; }

std::string text_of(const json::value& v) {
  if (!v.is_string()) bad("a text is not a string");
  return std::string(v.get_string());
}
bool flag_of(const json::value& v) {
  if (!v.is_bool()) bad("a switch is not true or false");
  return v.get_bool();
}
std::int64_t signed_of(const json::value& v) {
  if (!v.is_int64()) bad("a number is not a whole number in range");
  return v.get_int64();
}
std::uint64_t unsigned_of(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  bad("a count is not a whole number in range");
}

// Calls field(index, value) for each field the record gives and fails when one of `required` (a mask
// of field indexes) is missing. Keys were checked against repeats while parsing.
template <class F>
void read_record(const json::value& v, std::span<const std::string_view> fields, std::uint32_t required, F&& field) {
  std::uint32_t given = 0;
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o) {
      int i = field_of(fields, m.key());
      if (i < 0) continue;
      given |= 1U << i;
      field(i, m.value());
    }
  } else if (const auto* a = v.if_array()) {
    if (a->size() > fields.size()) bad("a record has too many fields");
    for (std::size_t i = 0; i < a->size(); ++i) {
      given |= 1U << i;
      field(static_cast<int>(i), (*a)[i]);
    }
  } else {
    bad("a record is neither an object nor an array");
  }
  if ((given & required) != required) bad("a required field is missing");
}

May read_may(const json::value& v) {
  May may;
  read_record(v, may_fields, 0, [&](int i, const json::value& f) {
    bool b = flag_of(f);
    if (i == 0) may.remote = b;
    if (i == 1) may.sync = b;
    if (i == 2) may.work = b;
  });
  return may;
}

std::vector<std::string> texts_of(const json::value& v) {
  if (!v.is_array()) bad("a list is not an array");
  std::vector<std::string> out;
  out.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) out.push_back(text_of(e));
  return out;
}

Peer read_peer(const json::value& v) {
  Peer p;
  read_record(v, peer_fields, 0b11, [&](int i, const json::value& f) {
    switch (i) {
      case 0: p.id = text_of(f); break;
      case 1: p.name = text_of(f); break;
      case 2: p.kind = text_of(f); break;
      case 3: p.os = text_of(f); break;
      case 4: p.may = read_may(f); break;
      case 5: p.added = signed_of(f); break;
      case 6: p.seen = signed_of(f); break;
      case 7: p.web = texts_of(f); break;
      case 8: p.addr = text_of(f); break;
      case 9:
        if (!f.is_string()) bad("a text is not a string");
        p.out = unlock_prefixed_value(f.get_string());
        break;
      case 10: p.inh = text_of(f); break;
      case 11: p.cursor = unsigned_of(f); break;
      case 12: p.sent = unsigned_of(f); break;
      case 13: p.last = signed_of(f); break;
      case 14: p.err = text_of(f); break;
      case 15: p.get = unsigned_of(f); break;
      case 16: p.ok = flag_of(f); break;
      case 17: p.pages = texts_of(f); break;
      default: break;
    }
  });
  return p;
}

Place read_place(const json::value& v) {
  Place p;
  read_record(v, place_fields, 0b111, [&](int i, const json::value& f) {
    if (i == 0) p.path = text_of(f);
    if (i == 1) p.on = flag_of(f);
    if (i == 2) p.full = flag_of(f);
  });
  return p;
}

Cfg read_cfg(const json::value& v) {
  Cfg cfg;
  read_record(v, cfg_fields, 0b11, [&](int i, const json::value& f) {
    switch (i) {
      case 0: cfg.id = text_of(f); break;
      case 1: cfg.name = text_of(f); break;
      case 2:
        if (!f.is_array()) bad("the peers are not a list");
        for (const auto& p : f.get_array()) cfg.peers.push_back(read_peer(p));
        break;
      case 3:
        if (!f.is_object()) bad("the places are not an object");
        for (const auto& m : f.get_object()) cfg.places.insert_or_assign(std::string(m.key()), read_place(m.value()));
        break;
      case 4: cfg.brain = flag_of(f); break;
      case 5:
        if (!f.is_array()) bad("the kept notes are not a list");
        cfg.kept = f.get_array();
        break;
      case 6: cfg.on = flag_of(f); break;
      case 7: cfg.moved = flag_of(f); break;
      default: break;
    }
  });
  return cfg;
}

std::optional<std::string> maybe_text(const json::value& v) {
  if (v.is_null()) return std::nullopt;
  return text_of(v);
}

// One field of an entry, by its place in item_fields.
void item_field(Item& it, int i, const json::value& f) {
    switch (i) {
      case 0: it.at = signed_of(f); break;
      case 1: it.dev = text_of(f); break;
      case 2: it.dn = text_of(f); break;
      case 3: it.seq = unsigned_of(f); break;
      case 4: it.h = text_of(f); break;
      case 5: it.gone = flag_of(f); break;
      case 6:
        // Moved, not copied: a chat's content is most of the file.
        if (!f.is_null()) it.v = std::move(const_cast<json::value&>(f));
        break;
      case 7: it.hist = texts_of(f); break;
      case 8: it.size = unsigned_of(f); break;
      case 9: it.away = flag_of(f); break;
      case 10: it.mt = unsigned_of(f); break;
      case 11: it.src = maybe_text(f); break;
      case 12: it.after = maybe_text(f); break;
      case 13: it.made = signed_of(f); break;
      case 14: it.by = text_of(f); break;
      default: break;
    }
}

Item read_item(json::value& v) {
  Item it;
  read_record(v, item_fields, 0b11, [&](int i, const json::value& f) { item_field(it, i, f); });
  return it;
}

// An entry as another computer sends it; its "away" and "mt" never travel, so such keys are others.
Item read_wire_item(json::value& v) {
  Item it;
  read_record(v, wire_item_fields, 0b11, [&](int i, const json::value& f) {
    item_field(it, wire_item_slots[static_cast<std::size_t>(i)], f);
  });
  return it;
}

}  // namespace

void append_json(std::string& out, const json::value& v) {
  if (const auto* a = v.if_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : *a) {
      if (!first) out += ',';
      first = false;
      append_json(out, e);
    }
    out += ']';
  } else if (const auto* o = v.if_object()) {
    out += '{';
    bool first = true;
    for (const auto& m : *o) {
      if (!first) out += ',';
      first = false;
      append_text(out, m.key());
      out += ':';
      append_json(out, m.value());
    }
    out += '}';
  } else {
    append_scalar(out, v);
  }
}

std::string compact_json(const json::value& value) {
  std::string out;
  append_json(out, value);
  return out;
}

std::string short_hash_text(const json::value& value) { return short_hash(compact_json(value)); }

Result<Cfg> parse_devices(std::string_view text) {
  auto value = parse_records(text, Role::devices_top);
  if (!value) return fail(value.error());
  try {
    return read_cfg(*value);
  } catch (const Bad& b) {
    return fail(b.why);
  }
}

std::string devices_text(const Cfg& cfg) {
  std::string out;
  append_pretty(out, cfg_json(cfg), 0);
  return out;
}

Result<Index> parse_index(std::string_view text) {
  auto value = parse_records(text, Role::index_top);
  if (!value) return fail(value.error());
  Index index;
  try {
    read_record(*value, index_fields, 0b11, [&](int i, const json::value& f) {
      if (i == 0) {
        index.seq = unsigned_of(f);
        return;
      }
      if (!f.is_object()) bad("the items are not an object");
      // A key given twice in "items" was merged by the parser, the later entry kept.
      auto& items = const_cast<json::value&>(f).get_object();
      auto hint = index.items.end();
      for (auto& m : items) hint = index.items.emplace_hint(hint, std::string(m.key()), read_item(m.value()));
    });
  } catch (const Bad& b) {
    return fail(b.why);
  }
  return index;
}

Result<Item> parse_item(std::string_view text) {
  auto value = parse_records(text, Role::item);
  if (!value) return fail(value.error());
  try {
    return read_item(*value);
  } catch (const Bad& b) {
    return fail(b.why);
  }
}

void append_item(std::string& out, const Item& it, bool wire) {
  out += "{\"at\":";
  append_number(out, it.at);
  out += ",\"dev\":";
  append_text(out, it.dev);
  if (!it.dn.empty()) {
    out += ",\"dn\":";
    append_text(out, it.dn);
  }
  out += ",\"seq\":";
  append_number(out, it.seq);
  out += ",\"h\":";
  append_text(out, it.h);
  if (it.gone) out += ",\"gone\":true";
  if (it.v) {
    out += ",\"v\":";
    append_json(out, *it.v);
  }
  if (!it.hist.empty()) {
    out += ",\"hist\":[";
    for (std::size_t i = 0; i < it.hist.size(); ++i) {
      if (i) out += ',';
      append_text(out, it.hist[i]);
    }
    out += ']';
  }
  if (it.size) {
    out += ",\"size\":";
    append_number(out, it.size);
  }
  if (!wire && it.away) out += ",\"away\":true";
  if (!wire && it.mt) {
    out += ",\"mt\":";
    append_number(out, it.mt);
  }
  if (it.src) {
    out += ",\"src\":";
    append_text(out, *it.src);
  }
  if (it.after) {
    out += ",\"after\":";
    append_text(out, *it.after);
  }
  if (it.made) {
    out += ",\"made\":";
    append_number(out, it.made);
  }
  if (!it.by.empty()) {
    out += ",\"by\":";
    append_text(out, it.by);
  }
  out += '}';
}

namespace {

// The index's entries in key order, to be written in parts on several threads: an index of a long-used
// computer holds every chat.
using Entries = std::vector<std::pair<const std::string*, const Item*>>;
Entries entries_of(const Index& index) {
  Entries out;
  out.reserve(index.items.size());
  for (const auto& [key, item] : index.items) out.emplace_back(&key, &item);
  return out;
}
constexpr std::size_t long_index = 4096;

std::string index_head(const Index& index) {
  std::string out = "{\"seq\":";
  append_number(out, index.seq);
  out += ",\"items\":{";
  return out;
}

void append_entry(std::string& out, const std::string& key, const Item& item) {
  append_text(out, key);
  out += ':';
  append_item(out, item);
}

}  // namespace

std::string index_text(const Index& index) {
  const Entries entries = entries_of(index);
  std::vector<Piece> pieces(entries.size());
  std::vector<std::string> texts(entries.size());
  in_parts(entries.size(), long_index, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) append_entry(texts[i], *entries[i].first, *entries[i].second);
  });
  for (std::size_t i = 0; i < entries.size(); ++i) pieces[i].fresh = texts[i];
  std::vector<Span> placed;
  return *join_pieces(index_head(index), pieces, ',', "}}", std::nullopt, placed);
}

std::optional<std::uint64_t> whole_count(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

ChangesReply read_change_entries(std::string_view body) {
  ChangesReply out;
  std::vector<std::size_t> unreadable;
  auto value = parse_records(body, Role::page_top, &unreadable);
  if (!value || !value->is_object()) return out;
  out.object = true;
  auto& page = value->get_object();
  out.next = whole_count(page.if_contains("next"));
  const json::value* more = page.if_contains("more");
  out.more = more && more->is_bool() && more->get_bool();
  json::value* items = page.if_contains("items");
  if (!items || !items->is_array()) return out;
  std::ranges::sort(unreadable);
  auto& list = items->get_array();
  out.entries.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (std::ranges::binary_search(unreadable, i)) continue;
    auto* element = list[i].if_object();
    if (!element) continue;
    auto* key = element->if_contains("k");
    auto* it = element->if_contains("it");
    if (!key || !key->is_string() || !it) continue;
    ChangeEntry entry;
    try {
      entry.item = read_wire_item(*it);
    } catch (const Bad&) {
      continue;
    }
    entry.key = std::string(key->get_string());
    if (auto* data = element->if_contains("data"); data && data->is_string()) entry.data = std::string(data->get_string());
    out.entries.push_back(std::move(entry));
  }
  return out;
}

namespace {
constexpr std::string_view next_name = "],\"next\":", more_true = ",\"more\":true}", more_false = ",\"more\":false}";
}  // namespace

void append_page_end(std::string& out, std::uint64_t next, bool more) {
  out += next_name;
  append_number(out, next);
  out += more ? more_true : more_false;
}

std::optional<std::uint64_t> next_named_at_end(std::string_view body) {
  if (!body.ends_with(more_true)) return std::nullopt;
  body.remove_suffix(more_true.size());
  const std::size_t digits = body.find_last_not_of("0123456789") + 1;
  if (digits == body.size() || !body.substr(0, digits).ends_with(next_name)) return std::nullopt;
  std::uint64_t next = 0;
  auto [end, ec] = std::from_chars(body.data() + digits, body.data() + body.size(), next);
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return next;
}

}  // namespace corvella::sync
