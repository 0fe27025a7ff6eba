#pragma once
// What goes to a model company's HTTP API on the user's own key: the client settings, the key headers,
// and the path and body of one streamed answer for Anthropic's Messages, OpenAI's Responses and
// Gemini's streamGenerateContent.
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "util/http.h"
#include "util/json.h"

namespace corvella::api {

// A request to a company: certificates checked, 15 seconds to connect, no redirect followed and no time
// limit on the whole answer, so a long stream is never cut. A caller that wants a limit sets its own.
http::Options api_http_client();

// The company's key headers: a bearer token for "codex", "x-api-key" with "anthropic-version" for
// "claude", "x-goog-api-key" for any other kind. The key goes nowhere else in the request.
void key_test_headers(http::Options& request, std::string_view kind, std::string_view key);

// Whether a Gemini model id may go into the request's path: ASCII letters, digits, "-", "." and "_" only
// (an empty id too), so that a slash or a query cannot change what is asked.
bool usable_gemini_model(std::string_view model);

struct ApiRequest {
  std::string path;  // after the company's address
  json::object body;
};

// The streamed answer's request for "claude", "codex" or "gemini": the chat's window of messages with
// their pictures, after the plain-chat instructions, the user's saved rules and `extra`. Fails with the
// picture reader's text when a picture of the window cannot be read, and for Gemini with "That model
// name does not work" when the model id holds anything but ASCII letters, digits, "-", "." and "_".
Result<ApiRequest> api_request_body(const engines::Pick& pick, const std::vector<engines::Message>& messages,
                                    std::string_view extra);

}  // namespace corvella::api
