#pragma once
// A result whose failure is one plain sentence for the user (or for the agent, for tool failures).
#include <expected>
#include <string>

namespace corvella {

template <class T = void>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace corvella
