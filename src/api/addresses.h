#pragma once
// Where the model companies' HTTP APIs answer: the https origin of each, without a path. In a test run
// (CORVELLA_TEST present) CORVELLA_TEST_API, the loopback fake of the companies, stands in for every
// one of them; outside a test run that variable is never read.
#include <string>
#include <string_view>

namespace corvella::api {

// "claude" (Anthropic), "codex" (OpenAI), anything else Google's Generative Language API.
std::string company_api_base(std::string_view kind);

}  // namespace corvella::api
