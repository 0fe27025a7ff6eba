/*
 * Turns JSON values into schedule records and back. Two constant tables, for When and for Task,
 * tie each field name to a small reader, and read_record walks such a table over an object or an
 * array, so both forms share the same checks. The typed readers give a value or an error, put
 * stores the one or hands up the other, and the first error ends the read without a partial
 * record. The writers set their keys in the order of the tables, so a change to a table needs its
 * match there.
 */
#include "schedule/records.h"

#include <limits>
#include <span>
#include <string_view>

#include "util/records.h"

namespace corvella::schedule {

namespace {

// For a value of another JSON kind than the field takes. wrong_value is for the right kind outside
// its range: -1 for `every` is an invalid value, "1" an invalid type.
std::unexpected<std::string> wrong_type(const json::value& v, std::string_view expected) {
  return fail("invalid type: " + describe_json(v) + ", expected " + std::string(expected));
}

std::unexpected<std::string> wrong_value(const json::value& v, std::string_view expected) {
  return fail("invalid value: " + describe_json(v) + ", expected " + std::string(expected));
}

Result<std::string> text_of(const json::value& v) {
  if (!v.is_string()) return wrong_type(v, "a string");
  return std::string(v.get_string());
}

// Null comes to the same as an absent key: an empty optional. Fields read with text_of refuse null
// instead.
Result<std::optional<std::string>> optional_text_of(const json::value& v) {
  if (v.is_null()) return std::nullopt;
  auto t = text_of(v);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional(std::move(*t));
}

Result<bool> flag_of(const json::value& v) {
  if (!v.is_bool()) return wrong_type(v, "a boolean");
  return v.get_bool();
}

// Whole numbers only: 5.0 is a floating-point number here, however whole its value.
// A value built in memory may hold a small number as unsigned, which parsed text never does.
Result<std::int64_t> i64_of(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    // Compared while still unsigned: 9223372036854775808 is one above the limit and would turn
    // negative in the cast below.
    if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return wrong_value(v, "i64");
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return wrong_type(v, "i64");
}

Result<std::optional<std::int64_t>> optional_i64_of(const json::value& v) {
  if (v.is_null()) return std::nullopt;
  auto n = i64_of(v);
  if (!n) return std::unexpected(std::move(n.error()));
  return std::optional(*n);
}

Result<std::optional<std::uint32_t>> optional_u32_of(const json::value& v) {
  if (v.is_null()) return std::nullopt;
  // Signed and unsigned numbers each get a range test before their cast. Without it 4294967296
  // would wrap to 0 and -1 to 4294967295, and both would pass for real numbers.
  if (v.is_int64()) {
    std::int64_t n = v.get_int64();
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) return wrong_value(v, "u32");
    return std::optional(static_cast<std::uint32_t>(n));
  }
  if (v.is_uint64()) {
    if (v.get_uint64() > std::numeric_limits<std::uint32_t>::max()) return wrong_value(v, "u32");
    return std::optional(static_cast<std::uint32_t>(v.get_uint64()));
  }
  return wrong_type(v, "u32");
}

// Moves a read value into its field, or passes the error on.
template <class T, class V>
Result<> put(Result<V> read, T& field) {
  if (!read) return std::unexpected(std::move(read.error()));
  field = std::move(*read);
  return {};
}

// One row of a record's table. `read` is a plain function pointer, so the lambdas in the tables
// must stay without captures.
template <class R>
struct Field {
  std::string_view name;
  bool required;
  Result<> (*read)(const json::value&, R&);
};

// Both forms, each field read in the order that it stands: an object by key (unknown keys skipped),
// then the required keys that were missing, in declared order; an array by position, where a missing
// required element names its position, and elements beyond the last field are refused at the end.
template <class R>
Result<R> read_record(const json::value& v, std::string_view name, std::span<const Field<R>> fields) {
  R out{};
  if (const auto* obj = v.if_object()) {
    for (const auto& [key, value] : *obj)
      for (const auto& f : fields)
        if (f.name == key) {
          // A bad value ends the read before missing keys are looked for: {"name": 5} gives the
          // type error, not the missing `prompt`.
          if (auto r = f.read(value, out); !r) return std::unexpected(std::move(r.error()));
          break;
        }
    for (const auto& f : fields)
      if (f.required && !obj->contains(f.name)) return fail("missing field `" + std::string(f.name) + "`");
    return out;
  }
  if (const auto* arr = v.if_array()) {
    // The message gives the position of the first missing required element, not the array's
    // length. A Task array of 4 ends after `pick`; `folder` and `project` may be absent, so the
    // loop goes on to `when` and reports length 6. An empty one reports 1, since `id` at 0 is
    // optional.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < arr->size()) {
        if (auto r = fields[i].read((*arr)[i], out); !r) return std::unexpected(std::move(r.error()));
      } else if (fields[i].required) {
        return fail("invalid length " + std::to_string(i) + ", expected struct " + std::string(name) + " with " +
                    std::to_string(fields.size()) + " elements");
      }
    }
    // Tested after the fields are read, so a bad value among them is reported before the excess.
    if (arr->size() > fields.size())
      return fail("invalid length " + std::to_string(arr->size()) + ", expected fewer elements in array");
    return out;
  }
  return wrong_type(v, "struct " + std::string(name));
}

constexpr Field<When> when_fields[] = {
    {"kind", true, [](const json::value& v, When& w) { return put(text_of(v), w.kind); }},
    {"time", true, [](const json::value& v, When& w) { return put(text_of(v), w.time); }},
    {"date", false, [](const json::value& v, When& w) { return put(optional_text_of(v), w.date); }},
    {"every", false, [](const json::value& v, When& w) { return put(optional_u32_of(v), w.every); }},
    {"day", false, [](const json::value& v, When& w) { return put(optional_u32_of(v), w.day); }},
};

// Row order is part of the format, as it gives each field its place in the array form. A row put
// in the middle shifts all later ones, and a new required row makes records written without it
// unreadable.
constexpr Field<Task> task_fields[] = {
    {"id", false, [](const json::value& v, Task& t) { return put(text_of(v), t.id); }},
    {"name", true, [](const json::value& v, Task& t) { return put(text_of(v), t.name); }},
    {"prompt", true, [](const json::value& v, Task& t) { return put(text_of(v), t.prompt); }},
    {"pick", true,
     [](const json::value& v, Task& t) -> Result<> {
       // Any JSON value will do, null included; only the key must be there. That is why task_json
       // writes `pick` without a condition.
       t.pick = v;
       return {};
     }},
    {"folder", false, [](const json::value& v, Task& t) { return put(optional_text_of(v), t.folder); }},
    {"project", false, [](const json::value& v, Task& t) { return put(optional_text_of(v), t.project); }},
    {"when", true, [](const json::value& v, Task& t) { return put(read_when(v), t.when); }},
    {"on", false, [](const json::value& v, Task& t) { return put(flag_of(v), t.on); }},
    {"done", false, [](const json::value& v, Task& t) { return put(flag_of(v), t.done); }},
    {"made", false, [](const json::value& v, Task& t) { return put(i64_of(v), t.made); }},
    {"last", false, [](const json::value& v, Task& t) { return put(optional_i64_of(v), t.last); }},
    {"ran", false, [](const json::value& v, Task& t) { return put(optional_i64_of(v), t.ran); }},
};

}  // namespace

Result<When> read_when(const json::value& v) { return read_record<When>(v, "When", when_fields); }

Result<Task> read_task(const json::value& v) { return read_record<Task>(v, "Task", task_fields); }

// One bad item fails the whole list with that item's error; an empty array gives an empty list.
Result<std::vector<Task>> read_task_list(const json::value& v) {
  if (!v.is_array()) return wrong_type(v, "a sequence");
  std::vector<Task> out;
  out.reserve(v.get_array().size());
  for (const auto& item : v.get_array()) {
    auto t = read_task(item);
    if (!t) return std::unexpected(std::move(t.error()));
    out.push_back(std::move(*t));
  }
  return out;
}

json::object write_when(const When& when) {
  json::object o;
  o["kind"] = when.kind;
  o["time"] = when.time;
  if (when.date) o["date"] = *when.date;
  // Held as signed, the kind that a small number has after parsing, so that a built object and a
  // parsed one agree.
  if (when.every) o["every"] = static_cast<std::int64_t>(*when.every);
  if (when.day) o["day"] = static_cast<std::int64_t>(*when.day);
  return o;
}

json::object task_json(const Task& task) {
  json::object o;
  o.reserve(12);
  o["id"] = task.id;
  o["name"] = task.name;
  o["prompt"] = task.prompt;
  o["pick"] = task.pick;
  if (task.folder) o["folder"] = *task.folder;
  if (task.project) o["project"] = *task.project;
  o["when"] = write_when(task.when);
  o["on"] = task.on;
  o["done"] = task.done;
  o["made"] = task.made;
  if (task.last) o["last"] = *task.last;
  if (task.ran) o["ran"] = *task.ran;
  return o;
}

json::array task_list_json(const std::vector<Task>& tasks) {
  json::array a;
  a.reserve(tasks.size());
  for (const auto& t : tasks) a.emplace_back(task_json(t));
  return a;
}

std::string write_task_text(const Task& task) { return to_json(task_json(task)); }

}  // namespace corvella::schedule
