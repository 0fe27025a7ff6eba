#pragma once
// The paragraph that tells an agent working in a folder how it may work there.
#include <filesystem>
#include <string>
#include <vector>

namespace corvella::tools {

std::string commands_prompt(const std::filesystem::path& folder, const std::vector<std::string>& commands);

}  // namespace corvella::tools
