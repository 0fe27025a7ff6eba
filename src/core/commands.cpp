/*
 * Finds a command by name, reads its declared parameters into a Context and runs its body, either
 * inside the call or as a coroutine on the runtime. Reading goes parameter by parameter and stops
 * at the first refusal, whose text becomes the page's answer. The getters at the end hand the
 * stored values to the body and throw when it asks for something its entry does not declare. A
 * Context points into the Command it was read for, so that Command has to outlive it.
 */
#include "core/commands.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "util/asio_frames.h"

namespace corvella {

namespace {

// A body that escapes with an exception still answers, so the page never waits forever.
constexpr const char* went_wrong = "Something went wrong in Corvella.";

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::unexpected<std::string> wrong_type(const json::value& v, std::string_view expected) {
  return fail("invalid type: " + engines::describe_found(v) + ", expected " + std::string(expected));
}

bool is_optional(Kind kind) {
  return kind == Kind::optional_text || kind == Kind::optional_flag || kind == Kind::optional_record;
}

// The value of a present, non-null member, or the JSON reader's reason for refusing it. A value kept as
// JSON is moved out of the call, not copied: a chat list is 28 MB of small allocations.
Result<ParamValue> read_value(Kind kind, json::value& v) {
  // Each case must store exactly the alternative that the Context getter for that kind takes out
  // with std::get; the optional kinds therefore wrap the value in a std::optional of their own.
  switch (kind) {
    case Kind::text:
    case Kind::optional_text:
      if (!v.is_string()) return wrong_type(v, "a string");
      if (kind == Kind::text) return ParamValue(std::string(v.get_string()));
      return ParamValue(std::optional<std::string>(std::string(v.get_string())));
    case Kind::flag:
    case Kind::optional_flag:
      if (!v.is_bool()) return wrong_type(v, "a boolean");
      if (kind == Kind::flag) return ParamValue(v.get_bool());
      return ParamValue(std::optional<bool>(v.get_bool()));
    case Kind::number:
      if (!v.is_number()) return wrong_type(v, "f64");
      return ParamValue(v.to_number<double>());
    // An integer may be held signed or unsigned, so both forms are tried. A signed 7 is converted,
    // -1 is refused with its value in the text, and 7.5 falls through to the type refusal.
    case Kind::whole:
      if (v.is_uint64()) return ParamValue(v.get_uint64());
      if (v.is_int64()) {
        if (v.get_int64() < 0)
          return fail("invalid value: integer `" + std::to_string(v.get_int64()) + "`, expected u64");
        return ParamValue(static_cast<std::uint64_t>(v.get_int64()));
      }
      return wrong_type(v, "u64");
    case Kind::texts: {
      if (!v.is_array()) return wrong_type(v, "a sequence");
      std::vector<std::string> out;
      // One item that is not a string refuses the whole list, and the text describes that item.
      for (const auto& item : v.get_array()) {
        if (!item.is_string()) return wrong_type(item, "a string");
        out.emplace_back(item.get_string());
      }
      return ParamValue(std::move(out));
    }
    case Kind::json_list:
      if (!v.is_array()) return wrong_type(v, "a sequence");
      return ParamValue(std::move(v));
    case Kind::json:
      return ParamValue(std::move(v));
    case Kind::pick: {
      auto pick = engines::read_pick(v);
      if (!pick) return fail(std::move(pick.error()));
      return ParamValue(std::move(*pick));
    }
    case Kind::messages: {
      auto messages = engines::read_messages(v);
      if (!messages) return fail(std::move(messages.error()));
      return ParamValue(std::move(*messages));
    }
    // Only the outer shape is tested here; the body reads the members.
    case Kind::record:
    case Kind::optional_record:
      if (!v.is_object() && !v.is_array()) return wrong_type(v, "a map or a sequence");
      return ParamValue(std::move(v));
  }
  throw std::logic_error("unknown argument kind");
}

// `args` is nothing for a bytes payload.
Result<ParamValue> read_argument(const Param& p, std::string_view command, std::optional<json::value>& args) {
  auto refuse = [&](std::string_view reason) { return fail(invalid_args(p.name, command, reason)); };
  if (!args)
    return refuse("command " + std::string(command) + " expected a value for key " + std::string(p.name) +
                  " but the IPC call used a bytes payload");
  // Arguments that are not an object count as having no keys, so a required key is then reported
  // as missing. Below, a null pointer means a missing key, while a present null gives a pointer to
  // a null value.
  json::value* v = args->is_object() ? args->get_object().if_contains(p.name) : nullptr;
  if (!v || v->is_null()) {
    // The stored nothing still has the kind's own type: an empty optional for text and flag, a
    // JSON null for a record, which optional_record() later turns into nullptr.
    if (is_optional(p.kind)) {
      if (p.kind == Kind::optional_text) return ParamValue(std::optional<std::string>());
      if (p.kind == Kind::optional_flag) return ParamValue(std::optional<bool>());
      return ParamValue(json::value(nullptr));
    }
    // A value of any kind with a reader of its own is read as null when its key is missing: the
    // reader says whether null is acceptable (an optional number, say).
    if (!v && !(p.kind == Kind::json && p.check))
      return refuse("command " + std::string(command) + " missing required key " + std::string(p.name));
    // Null is a value of this kind, so it is kept unless the parameter's own reader refuses it.
    // For the other required kinds a present null goes on to the reading below.
    if (p.kind == Kind::json) {
      if (p.check)
        if (auto checked = p.check(json::value(nullptr)); !checked) return refuse(checked.error());
      return ParamValue(json::value(nullptr));
    }
  }
  // From here `v` is set, since a missing key has been answered above. The check has to come
  // before read_value, which may move the value away.
  if (p.check)
    if (auto checked = p.check(*v); !checked) return refuse(checked.error());
  auto read = read_value(p.kind, *v);
  if (!read) return refuse(read.error());
  return read;
}

Result<json::value> run_inline_body(InlineBody body, Context& ctx) {
  try {
    return body(ctx);
  } catch (...) {
    return fail(went_wrong);
  }
}

// The parameters are taken by value because the coroutine goes on after run_command has returned.
// The Context holds pointers into this frame's copy of the command, so both live and end together.
asio::awaitable<void> run_task(Command command, AppHandle app, Call call) {
  Result<json::value> answer = fail(went_wrong);
  // Outlives the reply, so that freeing a large argument is not part of the page's wait.
  std::optional<Context> ctx;
  // Reading the parameters is inside the try as well, so an exception there is answered like one
  // from the body.
  try {
    auto read = read_params(command, app, call);
    if (!read) {
      answer = fail(std::move(read.error()));
    } else {
      ctx.emplace(std::move(*read));
      answer = co_await command.body.task(*ctx);
    }
  } catch (...) {
    answer = fail(went_wrong);
  }
  // The one reply of the task: refusal, exception and normal end all arrive here.
  call.reply(std::move(answer));
}

}  // namespace

// Stores the address of the command's Param with each value, which is how the getters later match
// key, kind and type. Window and application parameters add no entry to that list.
Result<Context> read_params(const Command& command, const AppHandle& app, Call& call) {
  Context ctx(command, app);
  ctx.order_ = call.order;
  for (const Param& p : command.params.view()) {
    switch (p.source) {
      case Param::Source::state: {
        auto object = p.lookup(*app);
        // The registry gave no object for this type; refusing now means that the body never
        // receives a null state.
        if (!object)
          return fail("The " + std::string(p.name) + " state of command " + std::string(command.name) +
                      " is not set up");
        ctx.read_.push_back({&p, std::move(object)});
        break;
      }
      case Param::Source::window:
        if (!call.window)
          return fail("Command " + std::string(command.name) + " was not called from a window");
        ctx.window_ = *call.window;
        break;
      case Param::Source::app:
        break;  // the context always carries the handle
      case Param::Source::argument: {
        auto value = read_argument(p, command.name, call.args);
        if (!value) return fail(std::move(value.error()));
        ctx.read_.push_back({&p, std::move(*value)});
        break;
      }
    }
  }
  return ctx;
}

const Command* find_command(std::string_view name) {
  // A length outside the table's is refused without comparing anything.
  if (name.size() < 3 || name.size() > 17) return nullptr;
  auto table = command_table();
  // The search relies on the table being sorted by name_before. It yields the first entry that
  // does not come before the name, which may be a different command, so the name is compared once
  // more.
  auto it = std::ranges::lower_bound(table, name, name_before, &Command::name);
  return it != table.end() && it->name == name ? &*it : nullptr;
}

void run_command(const Command& command, const AppHandle& app, Call call) {
  static std::atomic<std::uint64_t> calls{0};
  // Numbered before the two ways part, so inline calls and tasks share one sequence, starting at
  // 1.
  call.order = ++calls;
  if (command.is_task()) {
    // A task's arguments are read inside the task, so even a refusal is answered from there.
    // Nothing awaits the detached coroutine; its answer travels only through the reply.
    asio::co_spawn(app->runtime.io(), run_task(command, app, std::move(call)), asio::detached);
    return;
  }
  // Reading, body and reply all happen before this function returns, on the caller's thread.
  auto ctx = read_params(command, app, call);
  call.reply(ctx ? run_inline_body(command.body.now, *ctx)
                 : Result<json::value>(fail(std::move(ctx.error()))));
}

bool dispatch_command(const AppHandle& app, Call& call) {
  const Command* command = find_command(call.name);
  if (!command) return false;
  // Moved only after the name was found, which leaves an unknown call whole for the shell.
  run_command(*command, app, std::move(call));
  return true;
}

Result<json::value> not_built(Context&) { return fail(not_built_text); }

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> not_built_task(Context&) { co_return fail(not_built_text); }

// ---- Context

const ParamValue& Context::value(std::string_view key, Kind kind) const {
  for (const auto& r : read_)
    if (r.param->source == Param::Source::argument && r.param->name == key) {
      // A key declared under another kind ends in the same throw as an undeclared one, so the
      // std::get in the getters below meets the type it expects.
      if (r.param->kind != kind) break;
      return r.value;
    }
  throw std::logic_error("command " + std::string(command()) + " has no argument " + std::string(key) +
                         " of that kind");
}

// The exact type match is what makes the cast back from void in state() valid.
std::shared_ptr<void> Context::state_of(const std::type_info& type) const {
  for (const auto& r : read_)
    if (r.param->source == Param::Source::state && *r.param->type == type)
      return std::get<std::shared_ptr<void>>(r.value);
  throw std::logic_error("command " + std::string(command()) + " does not take the state " + type.name());
}

// Set only when the command's entry declares the calling window as a parameter.
const std::string& Context::window() const {
  if (!window_)
    throw std::logic_error("command " + std::string(command()) + " does not take the calling window");
  return *window_;
}

// The getters that return references point into the Context, so what they give must not be kept
// beyond it.
const std::string& Context::text(std::string_view key) const {
  return std::get<std::string>(value(key, Kind::text));
}
const std::optional<std::string>& Context::optional_text(std::string_view key) const {
  return std::get<std::optional<std::string>>(value(key, Kind::optional_text));
}
bool Context::flag(std::string_view key) const { return std::get<bool>(value(key, Kind::flag)); }
std::optional<bool> Context::optional_flag(std::string_view key) const {
  return std::get<std::optional<bool>>(value(key, Kind::optional_flag));
}
double Context::number(std::string_view key) const { return std::get<double>(value(key, Kind::number)); }
std::uint64_t Context::whole(std::string_view key) const {
  return std::get<std::uint64_t>(value(key, Kind::whole));
}
const std::vector<std::string>& Context::texts(std::string_view key) const {
  return std::get<std::vector<std::string>>(value(key, Kind::texts));
}
const json::array& Context::json_list(std::string_view key) const {
  return std::get<json::value>(value(key, Kind::json_list)).get_array();
}
const json::value& Context::json(std::string_view key) const {
  return std::get<json::value>(value(key, Kind::json));
}
const engines::Pick& Context::pick(std::string_view key) const {
  return std::get<engines::Pick>(value(key, Kind::pick));
}
const std::vector<engines::Message>& Context::messages(std::string_view key) const {
  return std::get<std::vector<engines::Message>>(value(key, Kind::messages));
}
// May be an object or an array, so the body has to test which before reading members.
const json::value& Context::record(std::string_view key) const {
  return std::get<json::value>(value(key, Kind::record));
}
// Null stands for both a missing key and an explicit null; the body cannot tell them apart.
const json::value* Context::optional_record(std::string_view key) const {
  const auto& v = std::get<json::value>(value(key, Kind::optional_record));
  return v.is_null() ? nullptr : &v;
}

}  // namespace corvella
