#include "util/json.h"

#include "util/large_memory.h"

namespace corvella {

namespace {
// From this size on, a text is parsed with its room made once.
constexpr std::size_t large_text = std::size_t{1} << 20;
}  // namespace

Result<json::value> parse_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return fail("the text begins with a byte-order mark");
  json::parse_options opts;  // strict: no comments, no trailing commas, valid UTF-8 only
  boost::system::error_code ec;
  if (text.size() < large_text) {
    json::value v = json::parse(text, ec, {}, opts);
    if (ec) return fail(ec.message());
    return v;
  }
  // A value's strings are gathered in the parser's room before they are stored; for a long text that
  // room is made once at the text's size (no string is longer than its text) rather than grown by
  // doubling, each growth a fresh copy of all gathered so far. Both are large memory.
  auto room = large_buffer(text.size());
  json::parser p(large_storage(), opts, reinterpret_cast<unsigned char*>(room.get()), text.size());
  p.write(text.data(), text.size(), ec);
  if (ec) return fail(ec.message());
  return p.release();
}

std::string to_json(const json::value& v) { return json::serialize(v); }

const json::value* member(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

std::optional<std::string_view> text_member(const json::value& v, std::string_view key) {
  const auto* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string_view(m->get_string());
}

std::optional<bool> bool_member(const json::value& v, std::string_view key) {
  const auto* m = member(v, key);
  if (!m || !m->is_bool()) return std::nullopt;
  return m->get_bool();
}

std::optional<double> number_of(const json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::nullopt;
}

json::object* object_member(json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return &o.emplace(key, json::object()).first->value().get_object();
  return it->value().if_object();
}

std::uint64_t count_of(const json::value* v) {
  if (!v) return 0;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

}  // namespace corvella
