#include "util/records.h"

#include <sstream>

namespace corvella {

std::string describe_json(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case json::kind::int64: return "integer `" + std::to_string(v.get_int64()) + "`";
    case json::kind::uint64: return "integer `" + std::to_string(v.get_uint64()) + "`";
    case json::kind::double_: {
      std::ostringstream s;
      s << "floating point `" << v.get_double() << "`";
      return s.str();
    }
    case json::kind::string: return "string " + json::serialize(v);
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
  }
  return "value";
}

Result<std::vector<const json::value*>> record_fields(const json::value& v, const RecordShape& shape) {
  std::vector<const json::value*> out(shape.fields.size(), nullptr);
  if (const auto* arr = v.if_array()) {
    auto too_short = [&] {
      for (std::size_t i = arr->size(); i < shape.fields.size(); ++i)
        if (!shape.fields[i].has_default) return true;
      return false;
    };
    if (arr->size() > shape.fields.size() || too_short())
      return fail("invalid length " + std::to_string(arr->size()) + ", expected struct " + std::string(shape.name) +
                  " with " + std::to_string(shape.fields.size()) + " elements");
    for (std::size_t i = 0; i < arr->size(); ++i) out[i] = &(*arr)[i];
    return out;
  }
  if (const auto* obj = v.if_object()) {
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      out[i] = obj->if_contains(shape.fields[i].name);
      if (!out[i] && !shape.fields[i].has_default) return fail("missing field `" + std::string(shape.fields[i].name) + "`");
    }
    return out;
  }
  return fail("invalid type: " + describe_json(v) + ", expected struct " + std::string(shape.name));
}

}  // namespace corvella
