#pragma once
// What a command body sees, and the table entry that says how its call is read and answered.
//
// A body is a plain function of the Context: `Result<json::value> f(Context&)` for a command answered
// inside the call, `asio::awaitable<Result<json::value>> f(Context&)` for one that runs as a task. The
// subsystem that serves a command declares its body in its own header; the table in command_table.cpp
// points the command's entry at it. Everything the entry declares has been read before the body runs,
// so a body never sees an ill-formed call.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>
#include <vector>

#include "core/command.h"
#include "core/records.h"

namespace corvella {

// How a JSON argument is read; null and a missing key give nothing only for the optional kinds.
enum class Kind : std::uint8_t {
  text,
  optional_text,
  flag,
  optional_flag,
  number,           // any JSON number, as a double
  whole,            // an integer from 0 to 2^64 - 1
  texts,            // an array of strings
  json_list,        // an array of any values
  json,             // any value; null accepted, a missing key refused unless the Param has a check,
                    // which then reads it as null
  pick,             // engines::Pick
  messages,         // a list of engines::Message
  record,           // an object or array that the body reads into its own record
  optional_record,  // the same, or nothing for null or a missing key
};

class Context;
// A read parameter: the value of its argument kind, or the shared state object.
using ParamValue =
    std::variant<std::monostate, std::string, std::optional<std::string>, bool, std::optional<bool>, double,
                 std::uint64_t, std::vector<std::string>, json::value, engines::Pick,
                 std::vector<engines::Message>, std::shared_ptr<void>>;
using InlineBody = Result<json::value> (*)(Context&);
// A task body takes the Context by reference although it is a coroutine: run_task keeps the Context
// until the body has ended, and nothing else starts a body without awaiting it at once. Each body says
// so to the coroutine lint where it is defined.
using TaskBody = asio::awaitable<Result<json::value>> (*)(Context&);

// One parameter of a command, in the order the handler reads them.
struct Param {
  enum class Source : std::uint8_t { argument, state, window, app };
  Source source;
  std::string_view name;  // the argument's key, or the state parameter's name for failure texts
  Kind kind = Kind::json;
  const std::type_info* type = nullptr;                           // a state object's type
  std::shared_ptr<void> (*lookup)(const Application&) = nullptr;  // finds it in the registry
  // A record's own reader, run on the argument before its kind is tested: its error is the refusal.
  Result<> (*check)(const json::value&) = nullptr;
};

constexpr Param arg(std::string_view key, Kind kind) { return {Param::Source::argument, key, kind}; }
constexpr Param arg(std::string_view key, Kind kind, Result<> (*check)(const json::value&)) {
  return {Param::Source::argument, key, kind, nullptr, nullptr, check};
}

template <class T>
constexpr Param state(std::string_view name) {
  return {Param::Source::state, name, Kind::json, &typeid(T),
          [](const Application& a) -> std::shared_ptr<void> { return a.registry.get<T>(); }};
}

inline constexpr Param calling_window{Param::Source::window, "window"};
inline constexpr Param app_handle{Param::Source::app, "app"};

struct Params {
  static constexpr std::size_t capacity = 8;
  std::array<Param, capacity> items{};
  std::size_t size = 0;
  constexpr Params() = default;
  constexpr Params(std::initializer_list<Param> list) {
    if (list.size() > capacity) throw "a command takes at most 8 parameters";  // refused at compile time
    for (const auto& p : list) items[size++] = p;
  }
  constexpr std::span<const Param> view() const { return {items.data(), size}; }
};

// Exactly one of the two bodies is set; which one is the command's mode.
struct Body {
  InlineBody now = nullptr;
  TaskBody task = nullptr;
};
constexpr Body answer_inline(InlineBody f) { return {f, nullptr}; }
constexpr Body run_as_task(TaskBody f) { return {nullptr, f}; }

struct Command {
  std::string_view name;
  Body body;
  Params params;
  constexpr bool is_task() const { return body.task != nullptr; }
};

// The table's order: by length, then byte by byte, so that names of one length lie together.
constexpr bool name_before(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The whole table, in that order.
std::span<const Command> command_table();

// The entry of exactly that name, or nullptr; allocates nothing.
const Command* find_command(std::string_view name);

// Reads the call's parameters and runs the body, inline or as a task on app's runtime. The dispatcher's
// own path, and the way to run an entry that is not in the table.
void run_command(const Command& command, const AppHandle& app, Call call);

// The answer of every command whose subsystem has not been built.
inline constexpr const char* not_built_text = "This part of Corvella is not built yet.";
Result<json::value> not_built(Context&);
asio::awaitable<Result<json::value>> not_built_task(Context&);

// What a body gets: its command, the application handle, the calling window and the read values, asked
// for by key. Asking for a key or state object that the entry does not declare, or under another kind,
// is a fault of the body: it throws std::logic_error, which the page sees as the general failure.
class Context {
 public:
  Context(const Command& command, AppHandle app) : command_(&command), app_(std::move(app)) {}

  std::string_view command() const { return command_->name; }
  const AppHandle& app() const { return app_; }  // every body may use it, if only for the runtime
  // The call's place among all calls, given as it was dispatched: a later call has a larger number. Task
  // bodies start on any of the runtime's threads, so two calls close together may run in either order;
  // a body that must let the later one win compares these.
  std::uint64_t order() const { return order_; }
  const std::string& window() const;             // the calling window's label

  const std::string& text(std::string_view key) const;
  const std::optional<std::string>& optional_text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<bool> optional_flag(std::string_view key) const;
  double number(std::string_view key) const;
  std::uint64_t whole(std::string_view key) const;
  const std::vector<std::string>& texts(std::string_view key) const;
  const json::array& json_list(std::string_view key) const;
  const json::value& json(std::string_view key) const;
  const engines::Pick& pick(std::string_view key = "pick") const;
  const std::vector<engines::Message>& messages(std::string_view key = "messages") const;
  const json::value& record(std::string_view key) const;
  const json::value* optional_record(std::string_view key) const;  // nullptr for none

  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_of(typeid(T)));
  }

 private:
  friend Result<Context> read_params(const Command&, const AppHandle&, Call&);
  struct Read {
    const Param* param;
    ParamValue value;
  };
  const ParamValue& value(std::string_view key, Kind kind) const;
  std::shared_ptr<void> state_of(const std::type_info& type) const;

  const Command* command_;
  AppHandle app_;
  std::optional<std::string> window_;
  std::vector<Read> read_;
  std::uint64_t order_ = 0;
};

// The call's parameters in their declared order; the first that fails gives the text the page sees.
// Arguments kept as JSON are moved out of the call's arguments, which are left holding null there.
Result<Context> read_params(const Command& command, const AppHandle& app, Call& call);

}  // namespace corvella
