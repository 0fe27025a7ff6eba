// The phone's pages over the network server: the main page rewritten for a device, the addresses of the
// paired computers that its policy lets it call, and which page files a browser gets before and after
// pairing.
#include <gtest/gtest.h>

#include "remote/phone_pages.h"
#include "shell/assets.h"
#include "store/store.h"
#include "sync/sync.h"
#include "test_support.h"
#include "util/text.h"

namespace corvella {
namespace {

namespace web = boost::beast::http;
// The host in Pages is a name under this suffix with a port added, so the requests and the suffix
// handed to the page functions agree. Change the two together.
constexpr std::string_view suffix = "tail1.ts.net";

TEST(PhonePage, TheMainPageRewrittenForADevice) {
  // The input holds two policy elements, two script elements that name the same file, and CRLF
  // line ends. The inserted lines end in a bare LF while the kept ones stay CRLF, so the
  // comparison below is exact to the byte.
  const std::string main_page =
      "<head>\r\n<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'\">\r\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"second\">\r\n</head>\r\n<body>\r\n"
      "<script src=\"bridge.js\"></script>\r\n<script src=\"bridge.js\" defer></script>\r\n"
      "<script src=\"app.js\"></script>\r\n</body>";
  const std::string phone = make_phone_page(main_page);
  // The block ends with the closing head tag because the new elements go directly before it.
  // Searching for the block in the real page therefore checks their place as well as their text.
  const std::string block =
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1, viewport-fit=cover\">\n"
      "<link rel=\"manifest\" href=\"manifest.webmanifest\">\n"
      "<link rel=\"apple-touch-icon\" href=\"apple-touch-icon.png\">\n"
      "<meta name=\"apple-mobile-web-app-capable\" content=\"yes\">\n"
      "<meta name=\"mobile-web-app-capable\" content=\"yes\">\n"
      "<meta name=\"apple-mobile-web-app-title\" content=\"Corvella\">\n"
      "<meta name=\"apple-mobile-web-app-status-bar-style\" content=\"black-translucent\">\n"
      "<meta name=\"theme-color\" content=\"#1c1c1b\">\n</head>";
  // Only the first policy element goes, and only the exact gateway element is swapped.
  EXPECT_EQ(phone, "<head>\r\n\r\n<meta http-equiv=\"Content-Security-Policy\" content=\"second\">\r\n" + block +
                       "\r\n<body>\r\n<script src=\"remote-bridge.js\"></script>\r\n"
                       "<script src=\"bridge.js\" defer></script>\r\n<script src=\"app.js\"></script>\r\n"
                       "<script src=\"remote-ui.js\"></script>\n</body>");
  // A policy element without its end is left as it is.
  EXPECT_EQ(make_phone_page("<meta http-equiv=\"Content-Security-Policy\" x"), "<meta http-equiv=\"Content-Security-Policy\" x");

  // The real main page: no policy of its own, the phone's gateway first among the scripts, no desktop gateway.
  auto real = assets::exact("index.html");
  ASSERT_TRUE(real);
  const std::string made = make_phone_page(real->bytes);
  EXPECT_EQ(made.find("Content-Security-Policy"), std::string::npos);
  EXPECT_EQ(made.find("\"bridge.js\""), std::string::npos);
  // A missing block would give npos, the largest position there is, and so fail this comparison.
  EXPECT_LT(made.find(block), made.find("<body"));
  // Both searches must land on the same position: the first script element after the body opens
  // has to be the phone's gateway. Another script placed before it would give a smaller number on
  // the left.
  EXPECT_EQ(made.find("<script src=\"", made.find("<body")), made.find("<script src=\"remote-bridge.js\">"));
  EXPECT_LT(made.find("<script src=\"live.js\">"), made.find("<script src=\"app.js\">"));
  // The asset may have LF or CRLF line ends, so both endings are accepted. The line added before
  // the closing body tag ends in LF either way.
  EXPECT_TRUE(made.ends_with("<script src=\"remote-ui.js\"></script>\n</body>\n</html>\n") ||
              made.ends_with("<script src=\"remote-ui.js\"></script>\n</body>\r\n</html>\r\n"));
}

TEST(PhonePage, ThePairedComputersAddresses) {
  // An empty second value means that no address may come out. The rows show that a port is cut off
  // even when it is no number, that repeated http prefixes and trailing slashes go, and that the
  // colons of a bare IPv6 address are not taken for a port. A host name or an https prefix gives
  // no address.
  const std::pair<const char*, const char*> cases[] = {
      {"100.64.0.2:8797", "100.64.0.2"},       {"http://http://100.64.0.3:8797//", "100.64.0.3"},
      {"100.64.0.4", "100.64.0.4"},            {"100.64.0.5:port", "100.64.0.5"},
      {"[fd7a::1]:8797", "fd7a::1"},           {"fd7a::2", "fd7a::2"},
      {"desk.tail1.ts.net:8797", ""},          {"", ""},
      {"https://100.64.0.6:8797", ""},         {"100.64.0.7:99999x", "100.64.0.7"},
  };
  for (const auto& [stored, want] : cases) {
    auto got = computer_address(stored);
    // A parsed address never prints as an empty string, so a row that wants "" passes only when
    // nothing was returned.
    EXPECT_EQ(got ? got->to_string() : "", want) << stored;
  }
}

// Three stored peers: a phone, a computer, and a browser that also has an address. The list holds
// only the hash of each token, while head() sends the phone's plain token, so a request is matched
// by hashing what the cookie carries. The phone must stay at index 0, because set_remote changes
// that entry.
struct Pages : ::testing::Test {
  // Declared before the remote state, so it is destroyed after it, and the data folder outlives
  // this fixture's hold on the sync state and store opened in it.
  test::KeyHome keys;
  std::shared_ptr<RemoteState> remote = std::make_shared<RemoteState>();
  const std::string phone_token = std::string(64, 'p');
  const std::string host = "desk.tail1.ts.net:8797";

  void SetUp() override {
    remote->sync = sync::start_sync(keys.data.path, std::make_shared<Store>(keys.data.path));
    sync::Peer phone;
    phone.id = "p1";
    phone.name = "Pocket";
    phone.kind = "browser";
    phone.inh = sha256_hex(phone_token);
    phone.may.remote = true;
    sync::Peer computer;
    computer.id = "c1";
    computer.name = "Mini";
    computer.kind = "mac";
    computer.addr = "100.64.0.9:8797";
    computer.pages = {"http://100.64.0.9:8797"};
    computer.inh = sha256_hex(std::string(64, 'c'));
    // A copy of the phone, so it has the remote right and the kind "browser". It gets its own id
    // and token hash so that the phone's token still matches one peer only.
    sync::Peer browser_with_addr = phone;
    browser_with_addr.id = "b2";
    browser_with_addr.inh = sha256_hex(std::string(64, 'b'));
    browser_with_addr.addr = "100.64.0.10:8797";
    std::lock_guard hold(remote->sync->device_list_lock);
    remote->sync->device_list.peers = {phone, computer, browser_with_addr};
  }
  // The lock is released on return, so a page function called next can take it itself.
  void set_remote(bool on) {
    std::lock_guard hold(remote->sync->device_list_lock);
    remote->sync->device_list.peers[0].may.remote = on;
  }
  RequestHead head(bool paired) const {
    RequestHead out;
    out.set(web::field::host, host);
    // Another cookie comes first, so the device token has to be found by its name and not by its
    // position.
    if (paired) out.set(web::field::cookie, "other=1; corvella_device=" + phone_token);
    return out;
  }
};

TEST_F(Pages, ThePhonePageForEachKindOfBrowser) {
  auto unpaired = phone_page(*remote, head(false), suffix);
  EXPECT_EQ(unpaired.result_int(), 303);
  EXPECT_EQ(unpaired[web::field::location], "/pair");
  EXPECT_EQ(unpaired[web::field::cache_control], "no-store");
  // Reading an absent field gives an empty string, the same as an empty value. Counting the fields
  // proves that the redirect carries neither header.
  EXPECT_EQ(unpaired.count(web::field::content_type), 0u);
  EXPECT_EQ(unpaired.count("Content-Security-Policy"), 0u);
  EXPECT_EQ(unpaired.body(), "");

  // The token still belongs to a known device, so the answer is a 403 that names this computer and
  // the device, not the redirect an unknown browser gets.
  set_remote(false);
  auto off = phone_page(*remote, head(true), suffix);
  EXPECT_EQ(off.result_int(), 403);
  EXPECT_EQ(off[web::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(off.body(), "Remote control is turned off for this device on " + sync::this_device(*remote->sync).second +
                            ". Turn it on there: Devices, Pocket.");

  set_remote(true);
  auto page = phone_page(*remote, head(true), suffix);
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_EQ(page[web::field::content_type], "text/html; charset=utf-8");
  EXPECT_NE(page.body().find("remote-bridge.js"), std::string::npos);
  std::string policy(page["Content-Security-Policy"]);
  // The leading spaces matter: sources in a policy are separated by spaces, so each match begins
  // at the start of a source.
  EXPECT_NE(policy.find(" ws://" + host + " wss://" + host), std::string::npos) << policy;
  EXPECT_NE(policy.find(" http://100.64.0.9:8797 ws://100.64.0.9:8797"), std::string::npos) << "the paired computer";
  EXPECT_EQ(policy.find(":*"), std::string::npos) << "no wildcard port";
  EXPECT_EQ(policy.find("100.64.0.10"), std::string::npos) << "a browser's stored address is no computer's";
}

TEST_F(Pages, WhichFilesABrowserGetsBeforeAndAfterPairing) {
  struct Case {
    std::string name;
    unsigned unpaired, paired;
    std::string type;  // of the paired answer when it is 200
  };
  // The rows show the order of the checks. "nothing.js" gives 401 before pairing and 404 after it,
  // so pairing is checked before existence. "bridge.js", "index.html" and the odd names give 404
  // to both, so they are turned away before pairing counts. The empty name goes the way of a
  // missing file.
  const Case cases[] = {
      {"sw.js", 200, 200, "text/javascript"},
      {"pair.js", 200, 200, "text/javascript"},
      {"remote.css", 200, 200, "text/css"},
      {"icon-192.png", 200, 200, "image/png"},
      {"apple-touch-icon.png", 200, 200, "image/png"},
      {"manifest.webmanifest", 200, 200, "application/manifest+json"},
      {"app.js", 401, 200, "text/javascript"},
      {"remote-bridge.js", 401, 200, "text/javascript"},
      {"live.js", 401, 200, "text/javascript"},
      {"nothing.js", 401, 404, ""},
      {"bridge.js", 404, 404, ""},
      {"index.html", 404, 404, ""},
      {".hidden", 404, 404, ""},
      {"a..b", 404, 404, ""},
      {"a\\b", 404, 404, ""},
      {"", 401, 404, ""},
  };
  for (const auto& c : cases) {
    for (bool paired : {false, true}) {
      auto r = static_file(*remote, c.name, head(paired), suffix);
      const unsigned want = paired ? c.paired : c.unpaired;
      EXPECT_EQ(r.result_int(), want) << c.name << (paired ? " paired" : " unpaired");
      EXPECT_EQ(r[web::field::cache_control], "no-store") << c.name;
      EXPECT_EQ(r["X-Content-Type-Options"], "nosniff") << c.name;
      if (want == 404) {
        EXPECT_EQ(r.body(), "Not here") << c.name;
      }
      if (want == 401) {
        EXPECT_EQ(r.body(), "Pair this device first") << c.name;
      }
      if (want == 200 && paired) {
        EXPECT_EQ(r[web::field::content_type], c.type) << c.name;
        EXPECT_EQ(r.body(), assets::exact(c.name)->bytes) << c.name;
      }
    }
  }
  // A device whose remote right is off gets only the public files.
  set_remote(false);
  // Here a device without the right gets the same 401 as an unpaired one, unlike phone_page, which
  // answers it with 403.
  EXPECT_EQ(static_file(*remote, "app.js", head(true), suffix).result_int(), 401u);
  EXPECT_EQ(static_file(*remote, "sw.js", head(true), suffix).result_int(), 200u);

  auto pairing = pair_page(suffix);
  EXPECT_EQ(pairing.result_int(), 200);
  EXPECT_EQ(pairing[web::field::content_type], "text/html; charset=utf-8");
  EXPECT_NE(pairing.body().find("<script src=\"pair.js\"></script>"), std::string::npos);
}

}  // namespace
}  // namespace corvella
