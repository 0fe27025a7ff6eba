/*
 * Turns JSON values into Pick, Message and Attached records, stopping at the first fault and
 * handing its text up. record_fields yields a value's fields in the order of the shape's table,
 * and the readers take them by index. Each reader fills a local record, so a failure never returns
 * a half-read one. Messages and attachments both go through read_list.
 */
#include "core/records.h"

#include <array>
#include <charconv>

#include "util/records.h"

namespace corvella::engines {

namespace {

// The order here is the index read_pick uses: "level" is [2] and "fast" is [3], so moving an entry
// means renumbering there. The same holds for the two tables below and their readers. True marks a
// field that may be left out.
constexpr std::array<RecordField, 4> pick_fields{{{"kind"}, {"model"}, {"level", true}, {"fast", true}}};
constexpr std::array<RecordField, 5> message_fields{
    {{"role"}, {"text", true}, {"who", true}, {"files", true}, {"made", true}}};
constexpr std::array<RecordField, 4> attached_fields{
    {{"name"}, {"text", true}, {"image", true}, {"path", true}}};

constexpr RecordShape pick_shape{"Pick", pick_fields};
constexpr RecordShape message_shape{"Message", message_fields};
constexpr RecordShape attached_shape{"Attached", attached_fields};

std::unexpected<std::string> wrong_type(const json::value& v, std::string_view expected) {
  return fail("invalid type: " + describe_found(v) + ", expected " + std::string(expected));
}

// A field left to its default is nullptr and keeps `out` as it is.
Result<> read_text(const json::value* v, std::string& out) {
  if (!v) return {};
  if (!v->is_string()) return wrong_type(*v, "a string");
  out = v->get_string();
  return {};
}

// Null reads as absent, like a missing field.
Result<> read_optional_text(const json::value* v, std::optional<std::string>& out) {
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return wrong_type(*v, "a string");
  out = std::string(v->get_string());
  return {};
}

// Null is not taken as absent here: "fast": null fails, while "level": null simply reads as no
// level.
Result<> read_flag(const json::value* v, bool& out) {
  if (!v) return {};
  if (!v->is_bool()) return wrong_type(*v, "a boolean");
  out = v->get_bool();
  return {};
}

template <class T, class Read>
Result<std::vector<T>> read_list(const json::value& v, Read read) {
  const auto* arr = v.if_array();
  if (!arr) return wrong_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(arr->size());
  // One bad item fails the whole list, and the items read before it are discarded.
  for (const auto& item : *arr) {
    auto one = read(item);
    if (!one) return fail(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

Result<Attached> read_attached(const json::value& v) {
  auto f = record_fields(v, attached_shape);
  if (!f) return fail(std::move(f.error()));
  Attached a;
  if (auto r = read_text((*f)[0], a.name); !r) return fail(r.error());
  if (auto r = read_optional_text((*f)[1], a.text); !r) return fail(r.error());
  if (auto r = read_optional_text((*f)[2], a.image); !r) return fail(r.error());
  if (auto r = read_optional_text((*f)[3], a.path); !r) return fail(r.error());
  return a;
}

}  // namespace

std::string describe_found(const json::value& v) {
  if (!v.is_double()) return describe_json(v);
  char buf[64];
  // The shortest form of a double fits easily in 64 bytes, so the error code is not looked at.
  auto end = std::to_chars(buf, buf + sizeof buf, v.get_double()).ptr;
  std::string number(buf, end);
  // 2.0 is written as "2", only digits, and becomes "2.0"; "2.5" and "1e+30" hold a point or an
  // exponent and stay as they are.
  if (number.find_first_not_of("-0123456789") == std::string::npos) number += ".0";
  return "floating point `" + number + "`";
}

Result<Pick> read_pick(const json::value& v) {
  auto f = record_fields(v, pick_shape);
  if (!f) return fail(std::move(f.error()));
  Pick p;
  if (auto r = read_text((*f)[0], p.kind); !r) return fail(r.error());
  if (auto r = read_text((*f)[1], p.model); !r) return fail(r.error());
  if (auto r = read_optional_text((*f)[2], p.level); !r) return fail(r.error());
  if (auto r = read_flag((*f)[3], p.fast); !r) return fail(r.error());
  return p;
}

Result<Message> read_message(const json::value& v) {
  auto f = record_fields(v, message_shape);
  if (!f) return fail(std::move(f.error()));
  Message m;
  if (auto r = read_text((*f)[0], m.role); !r) return fail(r.error());
  if (auto r = read_text((*f)[1], m.text); !r) return fail(r.error());
  if (auto r = read_optional_text((*f)[2], m.who); !r) return fail(r.error());
  for (auto [field, list] : {std::pair{(*f)[3], &m.files}, std::pair{(*f)[4], &m.made}}) {
    // A missing list stays empty, but a null one is a value that is present and fails as not being
    // a sequence.
    if (!field) continue;
    auto read = read_attached_list(*field);
    if (!read) return fail(std::move(read.error()));
    *list = std::move(*read);
  }
  return m;
}

Result<std::vector<Message>> read_messages(const json::value& v) {
  return read_list<Message>(v, read_message);
}

Result<std::vector<Attached>> read_attached_list(const json::value& v) {
  return read_list<Attached>(v, read_attached);
}

}  // namespace corvella::engines
