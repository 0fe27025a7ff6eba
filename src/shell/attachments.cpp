/*
 * Turns picked files, pasted images, files of the chat's folder and web pictures into JSON
 * records, and reads stored pictures back or copies them to the download folder. save_picture_file
 * writes each picture under a random name in the store's pictures folder, and the record carries
 * that path; later reads take a path only after stored_picture has resolved it to that folder. Web
 * pictures go through fetch_public, which repeats its address checks for every redirect. The
 * coroutines at the end are the commands: they take arguments from the Context and do the slow
 * work on the blocking pool.
 */
#include "shell/attachments.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/url.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <future>
#include <limits>
#include <memory>
#include <mutex>

#include "projects/folders.h"
#include "tools/readers.h"
#include "util/process.h"
#include "util/safe.h"
#include "util/text.h"

namespace corvella {

namespace fs = std::filesystem;

namespace {

// Decimal megabytes, in bytes. The checks use ">", so a picture of exactly 8,000,000 bytes is
// still taken.
constexpr std::uintmax_t picture_limit = 8'000'000;
constexpr std::uintmax_t text_limit = 1'000'000;
constexpr std::size_t saved_name_chars = 60;

// One answer for every refused paste: too long, not Base64, or a type that is not on the list.
constexpr const char* cannot_use_text = "That picture cannot be used";
constexpr const char* gone_text = "That picture is not there any more";
constexpr const char* no_folder_text = "This chat has no folder";
constexpr const char* not_allowed_prefix = "The system did not allow it: ";
constexpr const char* no_downloads_text = "The system did not say where your Downloads folder is";

// ---- Names

// The last name of the path as text; empty for a path that ends in "..".
std::string name_of(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty()) name = path.parent_path().filename();  // written with a trailing "/"
  if (name == ".." || name == ".") return "";
  return lossy_utf8(name.native());
}

// After the last dot; a name that begins with its only dot, and "..", have none.
std::optional<std::string> extension_of(std::string_view name) {
  // "a.tar.gz" gives "gz" and ".profile" gives nothing. "photo." does have an extension, one with
  // no characters, which is different from having none.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return std::string(name.substr(dot + 1));
}

// Judges by the name alone, without opening the file. The view it returns points into the static
// table, so it stays valid after the call.
std::optional<std::string_view> picture_type(std::string_view name) {
  auto extension = extension_of(name);
  if (!extension) return std::nullopt;
  std::string lower = *extension;
  // Only ASCII letters are folded, whatever the locale: "Photo.JPG" becomes "jpg" and matches
  // image/jpeg.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> types{{
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"gif", "image/gif"},
  }};
  for (const auto& [ext, mime] : types)
    if (lower == ext) return mime;
  return std::nullopt;
}

fs::path pictures_folder(const Store& store) { return store.folder / "pictures"; }

// Whether `path` is `folder` or lies inside it, by whole names.
bool starts_with(const fs::path& path, const fs::path& folder) {
  // Compares element by element, so "/data/pictures2/a.png" is not taken to be inside
  // "/data/pictures", which a comparison of plain text would allow.
  auto p = path.begin();
  for (auto q = folder.begin(); q != folder.end(); ++q, ++p) {
    if (q->empty()) continue;
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

// The canonical path of a stored picture, when the path names one inside the pictures folder.
std::optional<fs::path> stored_picture(const Store& store, const fs::path& path) {
  // A NUL would cut the name short in the system call, so what was checked would not be what is read.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  // canonical follows every link and ".." and fails for a path that does not exist, so a link
  // inside the folder that points elsewhere is judged by where it leads.
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  // The folder is resolved as well; otherwise a data folder that is itself reached through a link
  // would never match the resolved picture path.
  fs::path folder = fs::canonical(pictures_folder(store), ec);
  if (ec || !starts_with(real, folder)) return std::nullopt;
  return real;
}

// Letters and digits of any script, space, "-" and "_" stay; runs of anything else become one space.
std::string clean_name(std::string_view name) {
  std::string kept;
  std::size_t count = 0;
  const char* end = name.data() + name.size();
  // The limit counts characters read, not bytes, and characters that turn into spaces count too.
  // The GLib calls step by the lead byte without checking, so the name must be valid UTF-8.
  for (const char* p = name.data(); p < end && count < saved_name_chars; p = g_utf8_next_char(p), ++count) {
    gunichar c = g_utf8_get_char(p);
    if (g_unichar_isalnum(c) || c == '-' || c == '_')
      kept.append(p, static_cast<const char*>(g_utf8_next_char(p)));
    else
      kept += ' ';
  }
  std::string out;
  // Joins the words with single spaces, which also drops those at both ends: "cat: (2).png" ends
  // as "cat 2 png". A name with nothing to keep becomes "Picture".
  for (std::size_t i = 0; i < kept.size();) {
    if (kept[i] == ' ') {
      ++i;
      continue;
    }
    // The last word has no space after it; find then gives npos, which min turns into the end of
    // the text.
    std::size_t next = std::min(kept.find(' ', i), kept.size());
    out += (out.empty() ? "" : " ") + kept.substr(i, next - i);
    i = next;
  }
  return out.empty() ? "Picture" : out;
}

// ---- The desktop's download folder

constexpr auto xdg_time_limit = std::chrono::seconds(2);
constexpr std::size_t xdg_output_limit = 65536;

// What `xdg-user-dir DOWNLOAD` prints, run directly through the process runner on a small loop of its
// own (this runs on the blocking pool). Nothing when it is missing, fails or takes longer than a moment.
std::optional<std::string> xdg_download_dir() {
  // Looked up once per run of the program; a tool installed later is not noticed until the next
  // start.
  static const std::optional<fs::path> program = find_program("xdg-user-dir");
  if (!program) return std::nullopt;
  boost::asio::io_context io;
  auto child = ChildProcess::start(io, {*program, {"DOWNLOAD"}, std::nullopt, child_environment()});
  if (!child) return std::nullopt;
  (*child)->close_input();
  std::string text;
  bool too_long = false;
  (*child)->read_lines(
      [&](std::string_view line) {
        // Once the limit is passed nothing more is stored, but the lines are still taken so that
        // the child does not block on a full pipe.
        too_long = too_long || text.size() + line.size() > xdg_output_limit;
        if (!too_long) text.append(line).push_back('\n');
      },
      [] {});
  std::optional<int> code;
  // The exit code is set only when the waiter completes, so an empty code after the loop has run
  // means that the time ran out.
  boost::asio::co_spawn(io, (*child)->wait_exit(), [&](const std::exception_ptr&, int exit) { code = exit; });
  // Returns as soon as no work is left, so the two seconds are spent only on a child that hangs.
  io.run_for(xdg_time_limit);
  const bool finished = code.has_value();
  if (!finished) {
    // Killed, and then seen to its end here, so that it is reaped and the waiter lets go of it.
    (*child)->kill_tree();
    // A loop that ran out of work counts as stopped and would return at once; restart lets it run
    // again. The handlers refer to locals of this function, so they have to finish before it
    // returns.
    io.restart();
    io.run_for(std::chrono::seconds(1));
  }
  // Output is used only from a child that ended by itself with code 0 and stayed within the limit;
  // a cut path could name a different folder.
  if (!finished || *code != 0 || too_long) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

// ---- Fetching web pictures

constexpr std::size_t longest_address = 1500;
// Applies only to a body that is not recognised as a picture; pictures may go on to picture_limit.
constexpr std::size_t page_limit = 1'500'000;
// Counts the first request too, so at most five redirects are followed.
constexpr int request_limit = 6;
constexpr const char* user_agent = "Corvella/0.4.0 (desktop chat app)";
constexpr const char* no_picture_text = "There is no picture on that page";

// What one transfer has collected and why it was cut short. fetch_public reads the two flags
// afterwards, since curl reports both stops as the same write error.
struct Sink {
  std::string body;
  bool too_big = false;
  bool enough = false;  // a page read far enough: its picture tags come early
};

// Called by curl for each piece of the body. Returning fewer bytes than were given makes curl end
// the transfer, which is how both limits stop a download.
std::size_t take_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  sink.body.append(data, size * count);
  if (sink.body.size() > picture_limit) {
    sink.too_big = true;
    return 0;
  }
  // The bytes gathered so far decide, not the Content-Type header. A page of 2 MB stops just past
  // 1.5 MB and is still usable; a picture of 2 MB is read to its end.
  if (sink.body.size() > page_limit && !tools::picture_mime_from_bytes(sink.body)) {
    sink.enough = true;
    return 0;
  }
  return size * count;
}

// Links the socket callback to one request. The rule is borrowed from the caller's PictureFetch,
// which must outlive the transfer; refused lets fetch_public tell a forbidden address from a
// server that is down.
struct Guard {
  const AddressRule* may_connect;
  bool refused = false;
};

// Every connection is checked where it is made, so a name that resolves differently the second time
// cannot lead the request to a private address.
curl_socket_t open_checked_socket(void* user, curlsocktype, curl_sockaddr* to) {
  auto& guard = *static_cast<Guard*>(user);
  std::optional<boost::asio::ip::address> address;
  if (to->family == AF_INET && to->addrlen >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&to->addr);
    // The socket structure holds the address in network byte order, while address_v4 takes a
    // number in host order.
    address = boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
  } else if (to->family == AF_INET6 && to->addrlen >= sizeof(sockaddr_in6)) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&to->addr);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::copy(std::begin(in->sin6_addr.s6_addr), std::end(in->sin6_addr.s6_addr), bytes.begin());
    address = boost::asio::ip::address_v6(bytes);
  }
  // An address of any other family stays unset and is refused too. The flag is not cleared again,
  // so one refused attempt fails the request even if another address would have answered.
  if (!address || !(*guard.may_connect)(*address)) {
    guard.refused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(to->family, to->socktype | SOCK_CLOEXEC, to->protocol);
}

struct Fetched {
  boost::urls::url address;  // after redirects and the retailer rewrite
  std::string body;
};

constexpr const char* only_https_text = "Only normal https addresses work";
constexpr const char* retailer_pages_text = "Best Buy does not show its pages to programs";
constexpr const char* retailer_no_photo_text = "Best Buy has no photo of that product";
constexpr std::array<std::string_view, 2> retailer_shops{"bestbuy.com", "www.bestbuy.com"};
constexpr const char* retailer_photos = "pisces.bbystatic.com";

// The retailer does not serve its shop pages to programs: a product page's address becomes that of the
// product's photo, found by its 7- or 8-digit number.
std::optional<boost::urls::url> retailer_photo(std::string_view address) {
  // The number must be followed by "/", "?", "&", "#" or the end, with ".p" allowed before that.
  // "/site/tv/6501902.p" gives 6501902 and the photo path "/6501/6501902_sd.jpg"; a run of nine
  // digits does not match.
  static const RE2 product(R"re((?:/sku/|/|skuId=)(\d{7,8})(?:\.p)?(?:[/?&#]|$))re");
  std::string number;
  if (!RE2::PartialMatch(address, product, &number)) return std::nullopt;
  // The view that parsing gives points into the text, which must outlive it.
  const std::string text = "https://" + std::string(retailer_photos) + "/image2/BestBuy_US/images/products/" +
                           number.substr(0, 4) + "/" + number + "_sd.jpg";
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  return boost::urls::url(*parsed);
}

// The Location of a redirect, when it is there and all visible ASCII (a tab allowed).
std::optional<std::string> location_of(CURL* c) {
  curl_header* header = nullptr;
  // Asks for the first Location among the ordinary headers of the last response; -1 stands for the
  // latest request on the handle.
  if (curl_easy_header(c, "Location", 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header || !header->value)
    return std::nullopt;
  // Copied because the header's memory belongs to the curl handle and does not outlast it.
  std::string value(header->value);
  for (unsigned char ch : value)
    if ((ch < 32 || ch > 126) && ch != '\t') return std::nullopt;
  return value;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, which a plain char can hold for bytes above 127,
  // hence the cast.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

// The default resolver of fetch_public. It blocks until the system answers and returns IPv4 and
// IPv6 addresses together, in the system's order and without judging them; that is left to the
// may_connect rule.
Result<std::vector<boost::asio::ip::address>> resolve_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo lists the same address once for each kind of socket.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), "443", &hints, &found) != 0 || !found) return fail("That website was not found");
  // Frees the whole list on every way out; the loop below only walks it.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(found, ::freeaddrinfo);
  std::vector<boost::asio::ip::address> out;
  for (const addrinfo* at = found; at; at = at->ai_next) {
    if (at->ai_family == AF_INET && at->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
      out.emplace_back(boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (at->ai_family == AF_INET6 && at->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(at->ai_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(in->sin6_addr.s6_addr), std::end(in->sin6_addr.s6_addr), bytes.begin());
      out.emplace_back(boost::asio::ip::address_v6(bytes));
    }
  }
  return out;
}

// Fetches one https address and follows redirects by itself, one turn of the loop per request.
// Each turn checks the address, resolves the host, ties curl to the results and then reads the
// status: a redirect starts the next turn, a success returns the body with the final address, and
// everything else is an error. It blocks, so it belongs on the blocking pool.
Result<FetchedPage> fetch_public(boost::urls::url address, const PictureFetch& how) {
  static std::once_flag curl_ready;
  // curl's global set-up has to happen once before any handle is made, and fetches can run on
  // several pool threads at the same time.
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  bool retailer = false;
  for (int request = 1;; ++request) {
    // Comes before the https check, so a shop address written with http works too. As it runs on
    // each turn it also catches a redirect into the shop, and the flag keeps the rewrite to one
    // per fetch.
    if (!retailer && address.has_authority() &&
        std::ranges::find(retailer_shops, lower(address.encoded_host())) != retailer_shops.end()) {
      auto photo = retailer_photo(address.buffer());
      if (!photo) return fail(retailer_pages_text);
      address = std::move(*photo);
      retailer = true;
    }
    // The port must be absent or 443, and a user name or password before the host is refused. This
    // looks at the address itself; how.port changes only where the connection goes.
    if (address.scheme_id() != boost::urls::scheme::https || (address.has_port() && address.port() != "443") ||
        address.has_userinfo())
      return fail(only_https_text);
    if (address.encoded_host().empty()) return fail("That address does not work");

    // The addresses the name stands for now; the connection may go only to those, and each is checked
    // again where its socket is made.
    const auto kind = address.host_type();
    const bool literal = kind == boost::urls::host_type::ipv4 || kind == boost::urls::host_type::ipv6;
    // host_address leaves out the square brackets of an IPv6 literal, which make_address would not
    // accept.
    const std::string host = literal ? std::string(address.host_address()) : lower(address.encoded_host());
    std::vector<boost::asio::ip::address> resolved;
    if (literal) {
      boost::system::error_code bad;
      auto ip = boost::asio::ip::make_address(host, bad);
      if (bad) return fail("That address does not work");
      resolved.push_back(ip);
    } else {
      auto found = how.resolve ? how.resolve(host) : resolve_host(host);
      if (!found) return fail(std::move(found.error()));
      resolved = std::move(*found);
    }
    // One forbidden address is enough to refuse the name, because curl may try any entry of the
    // list. No addresses at all is refused as well, as all_of is true for an empty list.
    if (resolved.empty() || !std::ranges::all_of(resolved, how.may_connect))
      return fail("That address is not on the public internet");

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return fail("The website did not answer");
    // curl keeps only pointers to the lists and does not copy them, so these owners must live
    // until the transfer is over.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, "Accept: image/jpeg,image/png,image/gif,text/html;q=0.8"),
        curl_slist_free_all);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> fixed(nullptr, curl_slist_free_all);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> moved(nullptr, curl_slist_free_all);
    const std::string port = std::to_string(how.port);
    if (!literal) {
      // Builds an entry of the form host:port:first,[second], with IPv6 addresses in brackets.
      // curl then uses these addresses and does no lookup of its own, which could give other
      // answers.
      std::string table = host;
      table.append(":").append(port).append(":");
      for (std::size_t i = 0; i < resolved.size(); ++i) {
        if (i) table += ",";
        table += resolved[i].is_v6() ? "[" + resolved[i].to_string() + "]" : resolved[i].to_string();
      }
      fixed.reset(curl_slist_append(nullptr, table.c_str()));
    }
    // The empty host fields mean "any host" and "the same host". With port 8443 the entry is
    // ":443::8443": the address keeps 443 and passes the check above while the connection goes to
    // 8443, which is why the table above uses that port.
    if (how.port != 443) moved.reset(curl_slist_append(nullptr, (":443::" + port).c_str()));
    Sink sink;
    Guard guard{&how.may_connect};
    const std::string url(address.buffer());
    CURL* c = curl.get();
    // The first option the client refuses says why it could not be set up.
    CURLcode setup = CURLE_OK;
    // The value passes through C variable arguments, where curl reads numbers as long; that is why
    // the numeric options are written with an L.
    auto option = [&](CURLoption which, auto value) {
      if (setup == CURLE_OK) setup = curl_easy_setopt(c, which, value);
    };
    option(CURLOPT_URL, url.c_str());
    option(CURLOPT_PROTOCOLS_STR, "https");
    // curl must not follow redirects itself, since the new address would then skip the https, host
    // and address checks at the top of the loop.
    option(CURLOPT_FOLLOWLOCATION, 0L);
    option(CURLOPT_PROXY, "");  // a proxy would connect for us, past the address check
    // Keeps curl from using signals for its timeouts, which does not work in a program with
    // several threads.
    option(CURLOPT_NOSIGNAL, 1L);
    option(CURLOPT_CONNECTTIMEOUT_MS, 6000L);
    // Holds for each request, so a chain of six can take up to 90 seconds, plus the time for
    // resolving names.
    option(CURLOPT_TIMEOUT_MS, 15000L);
    option(CURLOPT_USERAGENT, user_agent);
    option(CURLOPT_HTTPHEADER, headers.get());
    option(CURLOPT_WRITEFUNCTION, take_body);
    option(CURLOPT_WRITEDATA, &sink);
    option(CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
    option(CURLOPT_OPENSOCKETDATA, &guard);
    if (fixed) option(CURLOPT_RESOLVE, fixed.get());
    if (moved) option(CURLOPT_CONNECT_TO, moved.get());
    if (!how.ca_file.empty()) option(CURLOPT_CAINFO, how.ca_file.c_str());
    if (setup != CURLE_OK) return fail(curl_easy_strerror(setup));
    CURLcode done = curl_easy_perform(c);
    // Stays 0 when no response arrived, which is told apart below from an answer with an error
    // status.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

    // The order matters: a refused socket also leaves the status at 0 and would otherwise be
    // reported as a website that did not answer.
    if (guard.refused) return fail("That address is not on the public internet");
    if (status == 0) return fail("The website did not answer");
    if (sink.too_big) return fail("That picture is over 8 MB");

    // Handled before the result of the transfer is looked at, since only the header of a redirect
    // counts, not its body.
    if (status >= 300 && status <= 399) {
      auto location = location_of(c);
      if (!location) return fail("The website did not answer");
      auto ref = boost::urls::parse_uri_reference(*location);
      // A copy, because Location may be relative: "/b.png" is resolved against the address just
      // asked, not the one the fetch began with.
      boost::urls::url next = address;
      if (!ref || !next.resolve(*ref)) return fail("The website did not answer");
      if (request >= request_limit) return fail("The website keeps sending it somewhere else");
      address = std::move(next);
      continue;
    }
    if (status >= 200 && status <= 299) {
      // A transfer that take_body ended with enough reports an error too, but what was read is
      // wanted. Any other error means that the body is incomplete.
      if (done != CURLE_OK && !sink.enough) return fail("The picture stopped halfway");
      if (retailer && tools::picture_mime_from_bytes(sink.body) != std::optional<std::string>("image/jpeg"))
        return fail(retailer_no_photo_text);
      // The address returned is that of the last request, so that the caller can resolve relative
      // links of the page against it.
      return FetchedPage{std::move(address), std::move(sink.body)};
    }
    // The retailer's picture server answers a product it has no photo of with an error page.
    if (retailer) return fail(retailer_no_photo_text);
    return fail("The website said no (" + std::to_string(status) + ")");
  }
}

namespace {

// The first Open Graph or Twitter card picture of a page, else a product page's large picture.
std::optional<std::string> main_picture_reference(const std::string& page) {
  // Works in two steps, first whole meta tags and then their attributes, so that property and
  // content may stand in either order.
  static const RE2 meta_tag(R"re((?i)(<meta\s[^>]*>))re");
  static const RE2 image_property(
      R"re((?i)(?:property|name)\s*=\s*["']?(og:image(?::secure_url|:url)?|twitter:image(?::src)?)["'\s>/])re");
  static const RE2 content_value(R"re((?i)content\s*=\s*(?:"([^"]+)"|'([^']+)'))re");
  static const RE2 high_resolution(R"re(data-old-hires="(https://[^"]+)")re");
  re2::StringPiece rest(page);
  std::string tag;
  // FindAndConsume moves rest past each match, which ends the loop. The view points into page and
  // copies nothing.
  while (RE2::FindAndConsume(&rest, meta_tag, &tag)) {
    if (!RE2::PartialMatch(tag, image_property)) continue;
    std::string quoted, single;
    if (!RE2::PartialMatch(tag, content_value, &quoted, &single)) continue;
    // Only one of the two groups is filled, depending on the kind of quote around the value. The
    // text is returned as written in the page, entities included.
    if (!quoted.empty()) return quoted;
    if (!single.empty()) return single;
  }
  std::string found;
  // Reached only when no meta tag gave a picture, so the card picture wins wherever it stands in
  // the page.
  if (RE2::PartialMatch(page, high_resolution, &found)) return found;
  return std::nullopt;
}

// ---- Small helpers of the commands

Result<json::value> as_value(Result<json::object> r) {
  if (!r) return fail(std::move(r.error()));
  return json::value(std::move(*r));
}

}  // namespace

// Makes the record for one picked file: a saved picture, a text with its content, or a problem to
// show. Failures are part of the object, so one bad file does not cost add_files the others.
json::object attach_path(const Store& store, const fs::path& path) {
  const std::string name = name_of(path);
  auto problem = [](std::string text) { return json::object{{"problem", std::move(text)}}; };
  struct stat st {};
  // The size found here refuses a large file before it is read. The read below has its own limit,
  // because the file can grow in between.
  if (::stat(path.c_str(), &st) != 0) return problem(tools::os_error(errno).text);
  const auto size = static_cast<std::uintmax_t>(st.st_size);

  // The ending decides which way the file goes; all other names are treated as text, whatever
  // their ending.
  if (auto mime = picture_type(name)) {
    if (size > picture_limit) return problem(name + " is over 8 MB");
    auto bytes = tools::read_plain_file(path, picture_limit);
    if (!bytes) {
      switch (bytes.error().why) {
        case tools::ReadFailure::Why::too_big:
          return problem(name + " is over 8 MB");
        case tools::ReadFailure::Why::not_plain:
          return problem(name + " could not be read");
        default:
          return problem(bytes.error().text);
      }
    }
    auto saved = save_picture_file(store, name, *mime, *bytes);
    if (!saved) return problem(saved.error());
    return std::move(*saved);
  }

  if (size > text_limit) return problem(name + " is over 1 MB. This version takes text files up to 1 MB.");
  auto bytes = tools::read_plain_file(path, text_limit);
  if (!bytes) {
    if (bytes.error().why == tools::ReadFailure::Why::too_big)
      return problem(name + " is over 1 MB. This version takes text files up to 1 MB.");
    return problem(name + " could not be read");
  }
  // A NUL byte is the sign of a binary file: it hardly occurs in text, while most binary formats
  // contain one.
  if (bytes->find('\0') != std::string::npos) return problem(name + " is not a text file or a picture");
  return json::object{{"name", name}, {"text", lossy_utf8(*bytes)}};
}

// Writes the bytes to the pictures folder and returns the record with name, image type and path.
// The given name goes only into the record; the file gets a random one, so equal names never
// collide. Size and content are not checked here, which is the caller's part.
Result<json::object> save_picture_file(const Store& store, std::string_view name, std::string_view mime,
                                       std::string_view bytes) {
  // The ending comes from the type: "image/jpeg" gives "jpeg", and a type without "/" keeps "png".
  // Cutting at a second "/" keeps the ending from adding a folder level to the path.
  std::string_view extension = "png";
  if (auto slash = mime.find('/'); slash != std::string_view::npos) {
    extension = mime.substr(slash + 1);
    extension = extension.substr(0, extension.find('/'));
  }
  extension = extension.substr(0, extension.find('\0'));  // what the system would make of the name anyway

  std::error_code ec;
  // Made absolute because the path is kept in the record and must still hold when the working
  // directory is another one.
  const fs::path folder = fs::absolute(pictures_folder(store), ec);
  if (ec) return fail(tools::os_error(ec.value()).text);
  // The set-up step makes the folder; one that is gone is a fault to report, not to paper over.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return fail(tools::os_error(errno).text);
  if (!S_ISDIR(st.st_mode)) return fail(tools::os_error(ENOTDIR).text);

  const fs::path file =
      folder / (boost::uuids::to_string(boost::uuids::random_generator()()) + "." + std::string(extension));
  // The record carries the path as JSON text; a path that is not text could never be found again.
  if (!is_valid_utf8(file.native()))
    return fail("The data folder's path is not valid text, so pictures cannot be kept");
  // Written atomically, so that a record never points to a half-written picture.
  if (auto written = tools::write_file_atomic(file, bytes); !written) return fail(written.error().text);
  return json::object{{"name", name}, {"image", mime}, {"path", file.native()}};
}

bool is_in_pictures_folder(const Store& store, const fs::path& path) {
  return stored_picture(store, path).has_value();
}

Result<std::string> read_stored_picture(const Store& store, std::string_view path) {
  auto real = stored_picture(store, fs::path(path));
  if (!real) return fail(gone_text);
  // The canonical path has no link left in it; one that turns up in its place now is not followed.
  auto bytes = tools::read_plain_file(*real, std::numeric_limits<std::uintmax_t>::max(), false);
  // Every failure gets the same answer as a missing file, so the caller does not learn whether a
  // path outside the folder exists.
  if (!bytes) return fail(gone_text);
  return std::move(*bytes);
}

// Uses the desktop's own answer first and falls back to "Downloads" in the home folder. It only
// names the folder; save_picture_copy creates it.
Result<fs::path> downloads_folder(const Store& store) {
  if (hidden_run()) return store.folder / "Downloads";
  std::optional<fs::path> home;
  // A relative HOME is treated as unset, since it would depend on the working directory.
  if (const char* value = std::getenv("HOME"); value && *value && fs::path(value).is_absolute())
    home = fs::path(value);
  // xdg-user-dir answers the home folder itself when no download folder is set; that is not one.
  if (auto dir = xdg_download_dir()) {
    fs::path p(*dir);
    if (p.is_absolute() && (!home || p.lexically_normal() != home->lexically_normal())) return p;
  }
  if (!home) return fail(no_downloads_text);
  return *home / "Downloads";
}

// Copies a stored picture under a readable name and returns that file name without its folder. An
// existing file is never overwritten; the number in the name goes up until a free one is found.
Result<std::string> save_picture_copy(const Store& store, std::string_view path, std::string_view name,
                                      const fs::path& downloads) {
  auto bytes = read_stored_picture(store, path);
  if (!bytes) return fail(std::move(bytes.error()));
  std::error_code ec;
  fs::create_directories(downloads, ec);
  if (ec) return fail(tools::os_error(ec.value()).text);

  // The cleaned name has no "/" or "." left, so the copy lands directly in the downloads folder.
  // The ending is taken from the stored file and not from the name.
  const std::string clean = clean_name(name);
  std::string extension = lossy_utf8(extension_of(fs::path(path).filename().native()).value_or(""));
  for (std::size_t at = extension.find("jpeg"); at != std::string::npos; at = extension.find("jpeg", at + 3))
    extension.replace(at, 4, "jpg");

  // The first try has no number: "Sunset.jpg", then "Sunset 2.jpg", "Sunset 3.jpg" and so on.
  for (std::uint64_t number = 1;; ++number) {
    std::string file = clean;
    if (number > 1) file.append(" ").append(std::to_string(number));
    file.append(".").append(extension);
    const fs::path target = downloads / file;
    struct stat st {};
    // A dangling link counts as taken: writing through it would create a file wherever it points.
    if (::lstat(target.c_str(), &st) == 0) continue;
    // O_EXCL makes the check and the creation one step, so a file that appears after lstat is not
    // overwritten. The umask takes its usual share of the 0666 mode.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;  // taken meanwhile
    if (fd < 0) return fail(not_allowed_prefix + tools::os_error(errno).text);
    std::string_view rest = *bytes;
    int error = 0;
    // write may take only part of the data, so the loop goes on with the rest; a call broken off
    // by a signal is tried again.
    while (!rest.empty() && !error) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        error = errno;
      else
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // A full disk may show only at fsync or close, so both are checked before success is reported.
    // The descriptor is closed in any case, and the first error is the one kept.
    if (!error && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && !error) error = errno;
    if (error) {
      ::unlink(target.c_str());  // a half copy would look like a broken picture
      return fail(not_allowed_prefix + tools::os_error(error).text);
    }
    return file;
  }
}

// The length limit works out as 8,000,002 / 3 = 2,666,667 groups of four, or 10,666,668
// characters.
Result<json::object> store_pasted_picture(const Store& store, std::string_view mime, std::string_view data) {
  // Padded Base64 of the largest picture allowed; anything longer need not be decoded to be refused.
  if (data.size() > (picture_limit + 2) / 3 * 4) return fail(cannot_use_text);
  auto bytes = base64_decode(data);
  if (!bytes) return fail(cannot_use_text);
  static constexpr std::array<std::string_view, 4> allowed{"image/png", "image/jpeg", "image/webp",
                                                           "image/gif"};
  // The size is checked again because that many characters can decode to 8,000,001 bytes, one more
  // than allowed.
  if (std::ranges::find(allowed, mime) == allowed.end() || bytes->size() > picture_limit)
    return fail(cannot_use_text);
  return save_picture_file(store, "Pasted picture", mime, *bytes);
}

// Tells whether an address lies on the public internet, by a list of closed blocks for IPv4 and
// the global unicast range for IPv6.
bool is_public_address(const boost::asio::ip::address& address) {
  // A mapped address reaches an IPv4 host, so it must pass the IPv4 list. The converted address is
  // IPv4, so the call goes only one level deep.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return is_public_address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()));
  if (address.is_v4()) {
    const std::uint32_t a = address.to_v4().to_uint();
    struct Block {
      std::uint32_t base;
      int bits;
    };
    static constexpr std::array<Block, 14> closed{{
        {0x00000000, 8},   // this network
        {0x0A000000, 8},   // private
        {0x64400000, 10},  // shared address space
        {0x7F000000, 8},   // loopback
        {0xA9FE0000, 16},  // link-local
        {0xAC100000, 12},  // private
        {0xC0000000, 24},  // protocol assignments
        {0xC0000200, 24},  // documentation
        {0xC0A80000, 16},  // private
        {0xC6120000, 15},  // benchmarking
        {0xC6336400, 24},  // documentation
        {0xCB007100, 24},  // documentation
        {0xE0000000, 4},   // multicast
        {0xF0000000, 4},   // reserved and broadcast
    }};
    for (const auto& block : closed) {
      // Keeps the leading bits: for 12 bits the mask is 0xFFF00000, so 0xAC140101 becomes
      // 0xAC100000 and is refused. Each base must have zeros after its prefix, and bits must be at
      // least 1, as a shift by 32 is undefined.
      const std::uint32_t mask = ~std::uint32_t{0} << (32 - block.bits);
      if ((a & mask) == block.base) return false;
    }
    return true;
  }
  const auto b = address.to_v6().to_bytes();
  // The first 16 bits as one number: bytes 0x20 and 0x01 give 0x2001. Loopback gives 0 and the
  // unique local and link-local ranges begin at 0xFC00 or above, so the range check refuses them
  // all.
  const unsigned first = (unsigned{b[0]} << 8) | b[1];
  if (first < 0x2000 || first > 0x3FFF) return false;                 // only global unicast
  if (first == 0x2002) return false;                                  // 6to4
  if (first == 0x2001 && b[2] < 0x02) return false;                   // protocol assignments, 2001::/23
  if (first == 0x2001 && b[2] == 0x0D && b[3] == 0xB8) return false;  // documentation
  return true;
}

// Takes an address of either a picture or a page. A page costs a second fetch, for the picture it
// names, with its own count of redirects and the same address checks.
Result<WebPicture> find_main_picture(std::string_view address, const PictureFetch& how) {
  if (address.size() > longest_address) return fail("That address is too long");
  auto parsed = boost::urls::parse_absolute_uri(address);
  if (!parsed) return fail("That address does not work");
  auto page = fetch_public(boost::urls::url(*parsed), how);
  if (!page) return fail(std::move(page.error()));
  // The type comes from the first bytes and not from what the server says, so a picture sent with
  // a wrong type still works.
  if (auto mime = tools::picture_mime_from_bytes(page->body))
    return WebPicture{std::move(*mime), std::move(page->body)};

  auto reference = main_picture_reference(lossy_utf8(page->body));
  if (!reference) return fail(no_picture_text);
  // Attribute values write "&" as "&amp;". Searching on from the next character decodes only once:
  // "&amp;amp;" becomes "&amp;" and stays so.
  for (std::size_t at = reference->find("&amp;"); at != std::string::npos;
       at = reference->find("&amp;", at + 1))
    reference->replace(at, 5, "&");
  auto ref = boost::urls::parse_uri_reference(corvella::trim_white_space(*reference));
  if (!ref) return fail(no_picture_text);
  // The page's address after its redirects is the base for a relative reference such as
  // "img/a.jpg".
  boost::urls::url target = page->address;
  if (!target.resolve(*ref)) return fail(no_picture_text);
  // Many pages still name their pictures with http, which fetch_public would refuse.
  if (target.scheme() == "http") target.set_scheme_id(boost::urls::scheme::https);

  auto picture = fetch_public(std::move(target), how);
  if (!picture) return fail(std::move(picture.error()));
  auto mime = tools::picture_mime_from_bytes(picture->body);
  // The second answer must be a picture; a page in its place is not searched again.
  if (!mime) return fail(no_picture_text);
  return WebPicture{std::move(*mime), std::move(picture->body)};
}

// Saves a picture from the web or from the chat's folder, depending on the form of the address.
// The web search is passed in as a function, so this can run without a network.
Result<json::object> find_picture_for(App& app, std::string_view address,
                                      const std::optional<std::string>& folder,
                                      const std::function<Result<WebPicture>(std::string_view)>& find_web) {
  if (is_web_url(address)) {
    auto found = find_web(address);
    if (!found) return fail(std::move(found.error()));
    return save_picture_file(*app.store, "", found->mime, found->bytes);
  }
  auto checked = check_picked_folder(app, folder);
  if (!checked) return fail(std::move(checked.error()));
  // The check succeeded but there is no folder, and a file name means nothing without one.
  if (!*checked) return fail(no_folder_text);
  auto file = tools::resolve_folder_file(**checked, address);
  if (!file) return fail(std::move(file.error()));
  return save_picture_file(*app.store, file->label, file->mime, file->bytes);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> add_files(Context& ctx) {
  // A hidden run shows no dialog and answers as if nothing had been chosen.
  if (hidden_run()) co_return json::array();
  auto app = ctx.state<App>();
  const AppHandle& handle = ctx.app();
  const std::string& window = ctx.window();
  co_return co_await handle->runtime.run_blocking([&]() -> Result<json::value> {
    // Shared ownership lets the callback be copied, which a promise held by value would prevent.
    auto chosen = std::make_shared<std::promise<std::vector<fs::path>>>();
    auto answer = chosen->get_future();
    // Only the callback holds the promise, so a shell that drops it unanswered breaks the wait.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    handle->shell.choose_files(window, [chosen = std::move(chosen)](std::vector<fs::path> paths) {
      chosen->set_value(std::move(paths));
    });
    std::vector<fs::path> paths;
    try {
      // Holds this pool thread until the user answers. A promise destroyed without a value makes
      // get throw, which turns a lost dialog into an error and not an endless wait.
      paths = answer.get();
    } catch (const std::future_error&) {
      return fail("The file dialog closed without an answer");  // the shell dropped it unanswered
    }
    json::array records;
    // Files are handled in the order they were chosen, and each non-empty path gives one record,
    // be it a picture, a text or a problem.
    for (const auto& path : paths)
      if (!path.empty()) records.emplace_back(attach_path(*app->store, path));
    return records;
  });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> pasted(Context& ctx) {
  auto app = ctx.state<App>();
  // References into the Context, which the job on the pool uses too. That works because this
  // coroutine stays suspended until the job is done.
  const std::string& mime = ctx.text("mime");
  const std::string& data = ctx.text("data");
  co_return co_await ctx.app()->runtime.run_blocking(
      [&] { return as_value(store_pasted_picture(*app->store, mime, data)); });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> picture(Context& ctx) {
  auto app = ctx.state<App>();
  const std::string& path = ctx.text("path");
  co_return co_await ctx.app()->runtime.run_blocking([&]() -> Result<json::value> {
    // Goes through the same folder check as every other read, so a path from the window cannot
    // name a file elsewhere.
    auto bytes = read_stored_picture(*app->store, path);
    if (!bytes) return fail(std::move(bytes.error()));
    return json::value(base64_encode(*bytes));
  });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> save_picture(Context& ctx) {
  auto app = ctx.state<App>();
  const std::string& path = ctx.text("path");
  const std::string& name = ctx.text("name");
  co_return co_await ctx.app()->runtime.run_blocking([&]() -> Result<json::value> {
    // Checked first so that a bad path is refused before xdg-user-dir is started or a folder is
    // made. save_picture_copy resolves the path again when it reads, as the file can vanish in
    // between.
    if (!is_in_pictures_folder(*app->store, fs::path(path))) return fail(gone_text);
    auto downloads = downloads_folder(*app->store);
    if (!downloads) return fail(std::move(downloads.error()));
    auto written = save_picture_copy(*app->store, path, name, *downloads);
    if (!written) return fail(std::move(written.error()));
    return json::value(*written);
  });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> find_picture(Context& ctx) {
  auto app = ctx.state<App>();
  const std::string& address = ctx.text("address");
  const std::optional<std::string>& folder = ctx.optional_text("folder");
  // find_main_picture is called with its default settings here.
  co_return co_await ctx.app()->runtime.run_blocking([&] {
    return as_value(
        find_picture_for(*app, address, folder, [](std::string_view a) { return find_main_picture(a); }));
  });
}

}  // namespace corvella
