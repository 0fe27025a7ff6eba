#pragma once
// Files that go with a question, and the pictures of the chats. A picture is never referred to where it
// was found: whatever enters a chat is first copied into the data folder's `pictures` folder under a new
// random name, and pictures are read back only from inside that folder.
//
// Attachment records, keys in this order: {name, text} for a text file, {name, image, path} for a
// picture (its MIME type and the stored copy), {problem} with one sentence when the file cannot go.
#include <boost/asio/ip/address.hpp>
#include <boost/url/url.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/commands.h"
#include "store/store.h"

namespace corvella {

// The record for a picked or dropped file; every failure becomes the problem shape. Blocks; safe on
// any thread.
json::object attach_path(const Store& store, const std::filesystem::path& path);

// Stores the bytes as a new file in the pictures folder, named by a new random UUID and an extension
// from the MIME type, and gives its picture record; or the system's sentence. Never makes the folder.
Result<json::object> save_picture_file(const Store& store, std::string_view name, std::string_view mime,
                                       std::string_view bytes);

// Whether the path, made canonical (links and ".." resolved), lies inside the canonical pictures
// folder. False for anything that does not exist.
bool is_in_pictures_folder(const Store& store, const std::filesystem::path& path);

// The bytes of a stored picture, read from its canonical path; "That picture is not there any more" for
// anything outside the pictures folder or not a plain file.
Result<std::string> read_stored_picture(const Store& store, std::string_view path);

// Where the user's saved pictures go: in a hidden run the data folder's `Downloads`, else the desktop's
// download folder (`xdg-user-dir DOWNLOAD`), else ~/Downloads. Not made here.
Result<std::filesystem::path> downloads_folder(const Store& store);

// Copies a stored picture into `downloads` under a name cleaned from `name`, " 2", " 3", ... added when
// taken; never through a link or over anything that stands at a name. The file name written.
Result<std::string> save_picture_copy(const Store& store, std::string_view path, std::string_view name,
                                      const std::filesystem::path& downloads);

// A picture pasted into the message box: standard padded Base64 of a PNG, JPEG, WebP or GIF.
Result<json::object> store_pasted_picture(const Store& store, std::string_view mime, std::string_view data);

struct WebPicture {
  std::string mime;
  std::string bytes;
};

// Which resolved addresses a fetch may connect to.
using AddressRule = std::function<bool(const boost::asio::ip::address&)>;

// True for addresses on the public internet: never loopback, private, link-local, shared, reserved or
// documentation blocks; IPv4-mapped IPv6 addresses are judged as IPv4.
bool is_public_address(const boost::asio::ip::address& address);

// How pictures are fetched: which resolved addresses may be connected to, and, for tests only, a
// name resolution, a CA file and the port that stands in for 443. The defaults are the real ones.
struct PictureFetch {
  AddressRule may_connect = is_public_address;
  std::function<Result<std::vector<boost::asio::ip::address>>(const std::string& host)> resolve;
  std::string ca_file;
  int port = 443;
};

// A host name's addresses for port 443, by the system's name resolution; "That website was not found"
// when it has none. Blocks.
Result<std::vector<boost::asio::ip::address>> resolve_host(const std::string& host);

struct FetchedPage {
  boost::urls::url address;  // after redirects and the retailer rewrite
  std::string body;
};

// One https address fetched under the public-address rules: https on port 443 only, without user name
// or password; every resolved address checked before the request, and the connection fixed to them and
// checked again where its socket is made; at most 6 requests with redirects followed by hand; a body of at
// most 8 MB, and a page read no further than its first 1.5 MB. The retailer's shop pages become its
// product photos. Blocks.
Result<FetchedPage> fetch_public(boost::urls::url address, const PictureFetch& how = {});

// The picture that a web address shows, or the main picture (Open Graph or Twitter card, else a product
// page's large picture) of the page it names; the type comes from the bytes. Blocks.
Result<WebPicture> find_main_picture(std::string_view address, const PictureFetch& how = {});

// `find_picture` without the command around it: a web address through `find_web`, anything else as a
// picture file in the chat's folder (which must be a picked folder). Stores what it finds. Blocks.
Result<json::object> find_picture_for(App& app, std::string_view address,
                                      const std::optional<std::string>& folder,
                                      const std::function<Result<WebPicture>(std::string_view)>& find_web);

// The command bodies.
asio::awaitable<Result<json::value>> add_files(Context& ctx);     // {app, window}
asio::awaitable<Result<json::value>> pasted(Context& ctx);        // {app, mime, data}
asio::awaitable<Result<json::value>> picture(Context& ctx);       // {app, path}: Base64 of the bytes
asio::awaitable<Result<json::value>> save_picture(Context& ctx);  // {app, path, name}
asio::awaitable<Result<json::value>> find_picture(Context& ctx);  // {app, address, folder?}

}  // namespace corvella
