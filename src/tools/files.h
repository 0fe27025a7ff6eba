#pragma once
// The search of one file's lines for the agents' search tool.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvella::tools {

// Appends the lines of one file that contain `needle` (already lower-case) to `hits` as
// "label:number: line". A file that is not plain text adds nothing. False once `hits` holds 100 lines,
// with the closing note after them: the search must stop.
bool search_file_lines(std::string_view needle, std::vector<std::string>& hits,
                       const std::filesystem::path& full, std::string_view label);

}  // namespace corvella::tools
