#pragma once
// The one way anything runs on a Mac: a script on the standard input of the Mac's shell over the user's
// own ssh, with a time limit and one plain sentence for each way that fails. Blocking.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "shelf/macs.h"
#include "util/result.h"

namespace corvella::shelf {

inline constexpr const char* unknown_mac_text = "Corvella does not know that computer";
inline constexpr const char* no_ssh_text = "This computer has no ssh, so your Macs cannot be reached";

// The ssh arguments for one Mac: the fixed options, the user's configuration file when ssh would not
// read that same file by itself, the paired-computer guards, the destination and the remote command.
// `args` goes after "--" as it stands, so callers pass only words that need no quoting.
std::vector<std::string> ssh_arguments(const Mac& mac, std::string_view args);

// The sentence for an ssh that ended with `code` and wrote `errors`.
std::string mac_failure(std::string_view name, int code, std::string_view errors);

// What a caller that names no bound reads of a Mac at most.
inline constexpr std::size_t mac_output_bytes = 64u << 20;

// The Mac's standard output, or the sentence. The host must be one of list_macs; on expiry of the limit,
// or once the output would pass `most` bytes, ssh and its process group are killed.
Result<std::string> run_on_mac(std::string_view host, std::string_view script, std::string_view args,
                               std::chrono::seconds limit, std::size_t most = mac_output_bytes);

}  // namespace corvella::shelf
