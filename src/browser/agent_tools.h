#pragma once
// The agents' browser tools: browser_open, browser_read, browser_click, browser_type and browser_shot
// work the chat pane's browser. A site the pane has not been allowed waits for the user's card, and a
// sign-in page stops the agent: the user signs in themselves.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio.hpp>

#include "browser/browser.h"
#include "core/shell.h"
#include "util/json.h"
#include "util/result.h"
#include "util/stop.h"

namespace corvella::browser {

// The dispatcher's way in: holds only a weak reference to the browser.
hub::BrowserEntry browser_tool_entry(const std::weak_ptr<Browser>& browser);

// One call of a tool, to its content list or its failure text.
asio::awaitable<Result<json::array>> browser_tool(std::shared_ptr<Browser> browser, std::string pane,
                                                  std::string name, json::value arguments, engines::NewsFn news,
                                                  StopRef dropped);

// A content list of one text item.
json::array text_content(std::string text);
// The site card's news item in that state, without its lines.
json::object site_card(std::string_view id, std::string_view host, std::string_view state);

// The picture as a JPEG of quality 70, scaled by `scale` and to at most 900 pixels wide.
Result<std::string> page_picture_jpeg(const Shell::Pixels& pixels, double scale);

}  // namespace corvella::browser
