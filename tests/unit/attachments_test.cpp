#include "shell/attachments.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "page_calls.h"
#include "projects/folders.h"
#include "test_support.h"
#include "util/text.h"

using namespace corvella;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;
using corvella::test::within_seconds;
namespace fs = std::filesystem;

namespace {

const std::string png_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a picture";

// A data folder as the set-up step leaves it, with the pictures folder made.
struct Data {
  TempDir t;
  fs::path folder = t.path / "data";
  Store store{folder};
  Data() { fs::create_directories(folder / "pictures"); }

  fs::path stored(std::string_view mime, std::string_view bytes = png_bytes) {
    auto record = save_picture_file(store, "p", mime, bytes);
    EXPECT_TRUE(record) << record.error();
    return fs::path(std::string(record->at("path").as_string()));
  }
};

std::string shown(const Result<json::value>& r) { return r ? json::serialize(*r) : "failed: " + r.error(); }
template <class T>
std::string failure(const Result<T>& r) {
  return r ? "succeeded" : r.error();
}

// A loopback https server on 127.0.0.2, with a certificate of the test CA for the names the tests use,
// that answers each path from a table and keeps the requests it got.
class Server {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string headers;  // extra header lines, each ending in \r\n
  };
  explicit Server(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {
    ::signal(SIGPIPE, SIG_IGN);  // a client that stops reading a long body closes on the writer
    tls_ = SSL_CTX_new(TLS_server_method());
    const std::string dir = std::string(CORVELLA_SOURCE_DIR) + "/tests/fixtures/tls/";
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(tls_, (dir + "server.pem").c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(tls_, (dir + "server.key").c_str(), SSL_FILETYPE_PEM), 1);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(0x7F000002);
    socklen_t size = sizeof at;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&at), size), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(tls_);
  }
  // How the fetch reaches this server: every name but "nowhere.test" stands for 127.0.0.2, the only
  // address it may connect to, and port 443 means this server's port.
  PictureFetch how() const {
    PictureFetch h;
    h.may_connect = [](const boost::asio::ip::address& a) { return a == boost::asio::ip::make_address("127.0.0.2"); };
    h.resolve = [](const std::string& host) -> Result<std::vector<boost::asio::ip::address>> {
      if (host == "nowhere.test") return fail("That website was not found");
      return std::vector{boost::asio::ip::make_address("127.0.0.2")};
    };
    h.ca_file = std::string(CORVELLA_SOURCE_DIR) + "/tests/fixtures/tls/ca.pem";
    h.port = port_;
    return h;
  }
  std::vector<std::string> requests() {
    std::lock_guard hold(lock_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      SSL* tls = SSL_new(tls_);
      SSL_set_fd(tls, c);
      if (SSL_accept(tls) == 1) answer(tls);
      SSL_free(tls);
      ::close(c);
    }
  }
  void answer(SSL* tls) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(tls, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard hold(lock_);
      requests_.push_back(request);
    }
    auto first_space = request.find(' ');
    std::string path = request.substr(first_space + 1, request.find(' ', first_space + 1) - first_space - 1);
    auto found = answers_.find(path);
    Answer answer = found == answers_.end() ? Answer{404, "not here", ""} : found->second;
    std::string reply = "HTTP/1.1 " + std::to_string(answer.status) +
                        " X\r\nContent-Length: " + std::to_string(answer.body.size()) +
                        "\r\nConnection: close\r\n" + answer.headers + "\r\n" + answer.body;
    for (std::size_t sent = 0; sent < reply.size();) {
      int n = SSL_write(tls, reply.data() + sent, static_cast<int>(std::min<std::size_t>(reply.size() - sent, 1 << 20)));
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
    SSL_shutdown(tls);
  }

  std::map<std::string, Answer> answers_;
  SSL_CTX* tls_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> requests_;
};

// The application as the commands see it, over a shell whose file dialog answers what the test says.
struct Running {
  struct Shell : HeadlessShell {
    std::optional<std::vector<fs::path>> picked;  // nothing: the dialog is dropped unanswered
    std::atomic<int> asked{0};
    void choose_files(std::string_view, std::function<void(std::vector<fs::path>)> done) override {
      ++asked;
      if (picked) done(*picked);
    }
  };
  Data data;
  Runtime runtime{2, 2};
  Shell shell;
  AppHandle handle = std::make_shared<Application>(shell, runtime, false);
  std::shared_ptr<App> app = std::make_shared<App>();
  Running() {
    app->store = std::make_shared<Store>(data.folder);
    handle->registry.put(app);
  }

  std::string call(const Command& command, json::object args) {
    test::PageCall p(std::string(command.name), std::move(args));
    run_command(command, handle, std::move(p.call));
    if (p.reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "no answer";
    return shown(p.reply.get());
  }
};

constexpr Param app_param = state<App>("app");

}  // namespace

TEST(AttachPath, GivesTheShapeThatTheNameAndContentCallFor) {
  Data d;
  const fs::path in = d.t.path / "in";
  fs::create_directories(in / "folder");
  auto put = [&](const std::string& name, const std::string& bytes) { test::write_file(in / name, bytes); };
  put("photo.PNG", png_bytes);
  put("notes.txt.png", "not really a picture");
  put(".png", "hi");
  put("empty", "");
  put("utf16.txt", std::string("h\0i\0", 4));
  put("broken.txt",
      "a\xff"
      "b");
  put("full.txt", std::string(1'000'000, 'a'));
  put("over.txt", std::string(1'000'001, 'a'));
  put("full.jpg", std::string(8'000'000, 'j'));
  put("over.jpg", std::string(8'000'001, 'j'));
  ASSERT_EQ(::mkfifo((in / "pipe.txt").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((in / "pipe.png").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::snprintf(at.sun_path, sizeof at.sun_path, "%s", (in / "sock.txt").c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);

  struct Case {
    fs::path path;
    std::string want;  // the record as JSON; for a picture only its name and type, the copy is checked apart
  } cases[] = {
      {in / "photo.PNG", R"({"name":"photo.PNG","image":"image/png"})"},
      {in / "notes.txt.png", R"({"name":"notes.txt.png","image":"image/png"})"},
      {in / ".png", R"({"name":".png","text":"hi"})"},
      {in / "empty", R"({"name":"empty","text":""})"},
      {in / "utf16.txt", R"({"problem":"utf16.txt is not a text file or a picture"})"},
      {in / "broken.txt", R"({"name":"broken.txt","text":"a)"
                          "\xEF\xBF\xBD"
                          R"(b"})"},
      {in / "over.txt", R"({"problem":"over.txt is over 1 MB. This version takes text files up to 1 MB."})"},
      {in / "full.jpg", R"({"name":"full.jpg","image":"image/jpeg"})"},
      {in / "over.jpg", R"({"problem":"over.jpg is over 8 MB"})"},
      {in / "folder", R"({"problem":"folder could not be read"})"},
      {in / "missing.txt", R"x({"problem":"No such file or directory (os error 2)"})x"},
      // Nothing that is not a plain file is read: these would block or stream without end.
      {in / "pipe.txt", R"({"problem":"pipe.txt could not be read"})"},
      {in / "pipe.png", R"({"problem":"pipe.png could not be read"})"},
      {in / "sock.txt", R"({"problem":"sock.txt could not be read"})"},
      {"/dev/zero", R"({"problem":"zero could not be read"})"},
      {"/proc/self/status", R"({"problem":"status could not be read"})"},
  };
  for (const auto& c : cases) {
    json::object record = within_seconds([&] { return attach_path(d.store, c.path); });
    if (auto* path = record.if_contains("path")) {
      fs::path copy(std::string(path->as_string()));
      EXPECT_EQ(copy.parent_path(), fs::absolute(d.folder / "pictures")) << c.path;
      EXPECT_EQ(test::read_file(copy), test::read_file(c.path)) << c.path;
      EXPECT_EQ(copy.extension(), record.at("image") == "image/jpeg" ? ".jpeg" : ".png");
      record.erase("path");
    }
    EXPECT_EQ(json::serialize(record), c.want) << c.path;
  }
  EXPECT_EQ(attach_path(d.store, in / "full.txt").at("text").as_string().size(), 1'000'000u);
  ::close(sock);
}

TEST(SavePictureFile, NamesTheCopyByAFreshUuidAndTheType) {
  Data d;
  struct Case {
    const char* mime;
    const char* extension;
  } cases[] = {{"image/png", ".png"},
               {"image/jpeg", ".jpeg"},
               {"image/svg+xml", ".svg+xml"},
               {"png", ".png"},
               {"image/x/y", ".x"}};
  std::set<fs::path> seen;
  for (const auto& c : cases) {
    fs::path path = d.stored(c.mime);
    EXPECT_EQ(path.extension(), c.extension) << c.mime;
    EXPECT_THAT(
        path.stem().string(),
        ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_TRUE(seen.insert(path).second);
  }
  // The set-up step makes the folder; a missing one is reported, not made again here.
  fs::remove_all(d.folder / "pictures");
  EXPECT_EQ(failure(save_picture_file(d.store, "p", "image/png", png_bytes)),
            "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(d.folder / "pictures"));
}

TEST(Pasted, TakesOnlyTheFourPictureTypesUpToEightMegabytes) {
  Data d;
  struct Case {
    const char* mime;
    std::string data;
    const char* want;  // a failure, or nothing for a stored picture
  } cases[] = {
      {"image/png", base64_encode(png_bytes), nullptr},
      {"image/gif", base64_encode(std::string(8'000'000, 'g')), nullptr},
      {"IMAGE/PNG", base64_encode(png_bytes), "That picture cannot be used"},
      {"image/svg+xml", base64_encode("<svg/>"), "That picture cannot be used"},
      {"image/png", "not base64!", "That picture cannot be used"},
      {"image/png", base64_encode(std::string(8'000'001, 'g')), "That picture cannot be used"},
  };
  for (const auto& c : cases) {
    auto record = store_pasted_picture(d.store, c.mime, c.data);
    if (c.want) {
      EXPECT_EQ(failure(record), c.want) << c.mime;
      continue;
    }
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->at("name"), "Pasted picture");
    EXPECT_EQ(record->at("image"), c.mime);
    EXPECT_EQ(base64_encode(test::read_file(std::string(record->at("path").as_string()))), c.data);
  }
}

TEST(StoredPictures, AreReadOnlyFromInsideThePicturesFolder) {
  Data d;
  fs::path inside = d.stored("image/png");
  test::write_file(d.folder / "settings.json", "{\"keys\":1}");
  fs::create_symlink(d.folder / "settings.json", d.folder / "pictures" / "sneaky.png");
  fs::create_symlink(inside, d.t.path / "elsewhere.png");
  ASSERT_EQ(::mkfifo((d.folder / "pictures" / "pipe.png").c_str(), 0600), 0);
  struct Case {
    std::string path;
    bool readable;
  } cases[] = {
      {inside.string(), true},
      {(d.t.path / "elsewhere.png").string(), true},  // the canonical path is what counts
      {(d.folder / "pictures" / ".." / "settings.json").string(), false},
      {(d.folder / "pictures" / "sneaky.png").string(), false},
      {(d.folder / "pictures" / "gone.png").string(), false},
      {inside.string() + std::string("\0/../../settings.json", 21), false},
      {(d.folder / "pictures" / "pipe.png").string(), false},
      {"pictures/x.png", false},
  };
  for (const auto& c : cases) {
    auto bytes = within_seconds([&] { return read_stored_picture(d.store, c.path); });
    EXPECT_EQ(bytes ? *bytes : bytes.error(), c.readable ? png_bytes : "That picture is not there any more")
        << c.path;
  }
}

TEST(SavePicture, CleansTheNameAndTakesTheFirstFreeOne) {
  Data d;
  fs::path png = d.stored("image/png");
  fs::path jpeg = d.stored("image/jpeg");
  fs::path downloads = d.t.path / "Downloads";
  struct Case {
    fs::path picture;
    std::string name;
    std::string want;
  } cases[] = {
      {png, "a/b:c", "a b c.png"},
      {png, "???", "Picture.png"},
      {png, "", "Picture 2.png"},
      {png, "  Picture  ", "Picture 3.png"},
      {jpeg, "Été_plage-1 ☀", "Été_plage-1.jpg"},
      {png, std::string(59, 'x') + "yz", std::string(59, 'x') + "y.png"},
  };
  for (const auto& c : cases) {
    auto written = save_picture_copy(d.store, c.picture.string(), c.name, downloads);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, c.want) << c.name;
    EXPECT_EQ(test::read_file(downloads / *written), test::read_file(c.picture));
  }
  EXPECT_EQ(failure(save_picture_copy(d.store, (d.folder / "settings.json").string(), "x", downloads)),
            "That picture is not there any more");
  test::write_file(d.t.path / "file", "");
  EXPECT_EQ(failure(save_picture_copy(d.store, png.string(), "x", d.t.path / "file" / "Downloads")),
            "Not a directory (os error 20)");
}

TEST(SavePicture, NeverWritesThroughALinkStandingAtTheName) {
  Data d;
  fs::path png = d.stored("image/png");
  fs::path downloads = d.t.path / "Downloads";
  fs::path outside = d.t.path / "outside";
  fs::create_directories(downloads);
  fs::create_directories(outside);
  test::write_file(outside / "kept.txt", "the user's own");
  fs::create_symlink(outside / "planted.png", downloads / "Shot.png");  // points at nothing yet
  fs::create_symlink(outside / "kept.txt", downloads / "Shot 2.png");
  auto written = save_picture_copy(d.store, png.string(), "Shot", downloads);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, "Shot 3.png");
  EXPECT_FALSE(fs::exists(outside / "planted.png"));
  EXPECT_EQ(test::read_file(outside / "kept.txt"), "the user's own");
  EXPECT_TRUE(fs::is_symlink(downloads / "Shot.png"));
}

TEST(SavePicture, GoesToTheDesktopsDownloadFolder) {
  Data d;
  fs::path home = d.t.path / "home";
  fs::create_directories(home / ".config");
  ScopedEnv home_env("HOME", home.c_str());
  ScopedEnv config_env("XDG_CONFIG_HOME", (home / ".config").c_str());
  {
    ScopedEnv hidden("CORVELLA_HIDDEN", "");
    EXPECT_EQ(downloads_folder(d.store).value_or("failed"), d.folder / "Downloads");
  }
  ScopedEnv shown_run("CORVELLA_HIDDEN", nullptr);
  // Without a folder of its own xdg-user-dir names the home folder itself, which is not a download folder.
  EXPECT_EQ(downloads_folder(d.store).value_or("failed"), home / "Downloads");
  test::write_file(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  EXPECT_EQ(downloads_folder(d.store).value_or("failed"), home / "Fetched");
}

// An xdg-user-dir that names a folder but never ends is not waited for: the answer is the fallback, in
// about the time limit, and the program and what it started are gone.
TEST(SavePicture, AnXdgUserDirThatHangsIsCutOff) {
  Data d;
  fs::path home = d.t.path / "home";
  fs::path bin = d.t.path / "bin";
  fs::create_directories(home);
  fs::create_directories(bin);
  fs::path pid_file = d.t.path / "pid";
  test::write_file(bin / "xdg-user-dir",
                   "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\necho /elsewhere/Fetched\nexec sleep 30\n");
  fs::permissions(bin / "xdg-user-dir", fs::perms::owner_all);
  ScopedEnv home_env("HOME", home.c_str());
  ScopedEnv path_env("PATH", (bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")).c_str());
  ScopedEnv shown_run("CORVELLA_HIDDEN", nullptr);
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(downloads_folder(d.store).value_or("failed"), home / "Downloads");
  auto took = std::chrono::steady_clock::now() - began;
  // The program is looked up once a run; a test before this one in the same process found the real one.
  if (!fs::exists(pid_file)) GTEST_SKIP() << "xdg-user-dir was looked up before this test";
  EXPECT_LT(took, std::chrono::seconds(4));
  const pid_t pid = std::stoi(test::read_file(pid_file));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the hanging xdg-user-dir still runs: " << test::read_file("/proc/" + std::to_string(pid) + "/stat");
}

TEST(FindMainPicture, TakesAPictureOrThePagesMainPictureUnderThePublicAddressRules) {
  const std::string jpeg_bytes = std::string("\xFF\xD8\xFF\xE0", 4) + "a photo";
  const std::string photos = "/image2/BestBuy_US/images/products/";
  std::map<std::string, Server::Answer> answers{
      {"/pic.png", {200, png_bytes}},
      {"/pic.png?a=1&b=2", {200, png_bytes + "query"}},
      {"/twitter.png", {200, png_bytes + "twitter"}},
      {"/dir/pic.png?a=1&b=2", {200, png_bytes + "moved"}},
      {"/page",
       {200, R"(<html><meta name="twitter:image" content=""><meta property="og:image" )"
             R"(content="/pic.png?a=1&amp;b=2"><meta property="og:image" content="/other.png">)"}},
      {"/order", {200, R"(<meta name="twitter:image" content="/twitter.png"><meta property="og:image" content="/pic.png">)"}},
      {"/dir/page", {200, R"(<meta property="og:image" content="  pic.png?a=1&amp;b=2 ">)"}},
      {"/moved", {302, "", "Location: /dir/page\r\n"}},
      {"/plain", {200, R"(<meta property="og:image" content="http://other.test/pic.png">)"}},
      {"/hires", {200, R"(<div data-old-hires="https://other.test/twitter.png">)"}},
      {"/words", {200, "<html>no pictures here</html>"}},
      {"/not-a-picture", {200, R"(<meta property="og:image" content="/words">)"}},
      {"/to-loopback", {302, "", "Location: https://127.0.0.1/pic.png\r\n"}},
      {"/to-http", {301, "", "Location: http://site.test/pic.png\r\n"}},
      {"/to-port", {301, "", "Location: https://site.test:8443/pic.png\r\n"}},
      {"/no-location", {302, "", ""}},
      {"/bad-location", {302, "", "Location: /pic\x7f.png\r\n"}},
      {"/late", {200, std::string(1'600'000, ' ') + R"(<meta property="og:image" content="/pic.png">)"}},
      {"/huge", {200, png_bytes + std::string(8'000'001 - png_bytes.size(), 'x')}},
      {"/large", {200, png_bytes + std::string(8'000'000 - png_bytes.size(), 'x')}},
      {photos + "1234/1234567_sd.jpg", {200, jpeg_bytes}},
      {photos + "8765/87654321_sd.jpg", {200, png_bytes}},
  };
  for (int i = 0; i < 6; ++i)
    answers["/hop" + std::to_string(i)] = {302, "", "Location: /hop" + std::to_string(i + 1) + "\r\n"};
  answers["/hop6"] = {200, png_bytes + "hops"};
  Server server(std::move(answers));
  const PictureFetch how = server.how();
  const std::string base = "https://site.test";
  struct Case {
    std::string address;
    std::string want;  // the bytes got, or the failure
  } cases[] = {
      {base + "/pic.png", png_bytes},
      {"https://site.test:443/pic.png", png_bytes},
      {base + "/page", png_bytes + "query"},
      {base + "/order", png_bytes + "twitter"},
      {base + "/moved", png_bytes + "moved"},
      {base + "/plain", png_bytes},
      {base + "/hires", png_bytes + "twitter"},
      {base + "/hop1", png_bytes + "hops"},
      {base + "/hop0", "The website keeps sending it somewhere else"},
      {base + "/words", "There is no picture on that page"},
      {base + "/not-a-picture", "There is no picture on that page"},
      {base + "/late", "There is no picture on that page"},
      {base + "/missing", "The website said no (404)"},
      {base + "/huge", "That picture is over 8 MB"},
      {base + "/large", png_bytes + std::string(8'000'000 - png_bytes.size(), 'x')},
      {base + "/to-loopback", "That address is not on the public internet"},
      {base + "/to-http", "Only normal https addresses work"},
      {base + "/to-port", "Only normal https addresses work"},
      {base + "/no-location", "The website did not answer"},
      {base + "/bad-location", "The website did not answer"},
      {"https://site.test:8443/pic.png", "Only normal https addresses work"},
      {"http://site.test/pic.png", "Only normal https addresses work"},
      {"https://me:secret@site.test/pic.png", "Only normal https addresses work"},
      {"https://unlisted.test/pic.png", "The website did not answer"},  // its certificate is not for that name
      {"https://nowhere.test/pic.png", "That website was not found"},
      {"https://127.0.0.1/pic.png", "That address is not on the public internet"},
      {"https:///pic.png", "That address does not work"},
      {"not an address", "That address does not work"},
      {base + "/" + std::string(1499 - base.size(), 'a'), "The website said no (404)"},
      {base + "/" + std::string(1500 - base.size(), 'a'), "That address is too long"},
      {"https://www.bestbuy.com/site/a-thing/1234567.p?skuId=1234567", jpeg_bytes},
      {"http://bestbuy.com/site/other/87654321.p", "Best Buy has no photo of that product"},
      {"https://bestbuy.com/site/gone/7654321.p", "Best Buy has no photo of that product"},
      {"https://www.bestbuy.com/site/searchpage.jsp?st=phones", "Best Buy does not show its pages to programs"},
      {"https://www.bestbuy.com/site/a-thing/123456.p", "Best Buy does not show its pages to programs"},
  };
  for (const auto& c : cases) {
    auto got = within_seconds([&] { return find_main_picture(c.address, how); });
    EXPECT_EQ(got ? got->bytes : got.error(), c.want) << c.address;
  }
  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_THAT(requests.front(), ::testing::HasSubstr("\r\nUser-Agent: Corvella/0.4.0 (desktop chat app)\r\n"));
  EXPECT_THAT(requests.front(), ::testing::HasSubstr("\r\nAccept: image/jpeg,image/png,image/gif,text/html;q=0.8\r\n"));
  for (const auto& r : requests) EXPECT_THAT(r, ::testing::Not(::testing::HasSubstr("bestbuy.com\r\n"))) << r;
  EXPECT_EQ(std::ranges::count_if(requests, [](const std::string& r) { return r.starts_with("GET /hop"); }), 12);

  // The real rule: a name that stands for a loopback address is not on the public internet.
  PictureFetch open = how;
  open.may_connect = is_public_address;
  EXPECT_EQ(failure(find_main_picture(base + "/pic.png", open)), "That address is not on the public internet");
}

TEST(FindMainPicture, OnlyPublicAddressesCount) {
  using boost::asio::ip::make_address;
  for (const char* open :
       {"8.8.8.8", "100.63.255.255", "100.128.0.0", "172.15.255.255", "172.32.0.0", "198.17.255.255",
        "198.20.0.0", "223.255.255.255", "::ffff:8.9.10.11", "2001:200::1", "3fff::1"})
    EXPECT_TRUE(is_public_address(make_address(open))) << open;
  for (const char* closed :
       {"127.0.0.1",       "10.1.2.3",    "192.168.1.1", "100.64.0.0",      "100.127.255.255",
        "172.16.0.0",      "169.254.1.1", "198.18.0.0",  "198.19.255.255",  "224.0.0.0",
        "255.255.255.255", "0.1.2.3",     "::1",         "::ffff:10.0.0.1", "2001:1ff::1",
        "2001:db8::1",     "2002::1",     "4000::1",     "fe80::1",         "fc00::1"})
    EXPECT_FALSE(is_public_address(make_address(closed))) << closed;
}

TEST(FindPicture, StoresAWebPictureUnnamedAndAFolderPictureUnderItsLabel) {
  Running r;
  fs::path work = r.data.t.path / "work";
  fs::create_directories(work / "img");
  test::write_file(work / "img" / "cat.jpg", png_bytes);  // named jpg, told by its bytes
  test::write_file(work / "words.png", "just words");
  test::write_file(work / ".env", "KEY=1");
  test::write_file(r.data.t.path / "outside.png", png_bytes);
  ASSERT_EQ(::mkfifo((work / "pipe.png").c_str(), 0600), 0);
  auto picked = read_folders_setting(*r.app, work.string());
  ASSERT_TRUE(picked) << picked.error();

  Server server({{"/pic.png", {200, png_bytes}}});
  auto web = [how = server.how()](std::string_view a) { return find_main_picture(a, how); };
  auto find = [&](const std::string& address, std::optional<std::string> folder) {
    return within_seconds([&] {
      auto record = find_picture_for(*r.app, address, folder, web);
      if (!record) return "failed: " + record.error();
      EXPECT_EQ(test::read_file(std::string(record->at("path").as_string())), png_bytes);
      record->erase("path");
      return json::serialize(*record);
    });
  };
  EXPECT_EQ(find("https://site.test/pic.png", std::nullopt), R"({"name":"","image":"image/png"})");
  EXPECT_EQ(find("img/cat.jpg", *picked), R"({"name":"img/cat.jpg","image":"image/png"})");
  EXPECT_EQ(find("img/cat.jpg", std::nullopt), "failed: This chat has no folder");
  EXPECT_EQ(find("img/cat.jpg", ""), "failed: This chat has no folder");
  EXPECT_EQ(find("img/cat.jpg", r.data.t.path.string()), "failed: Pick that folder again");
  EXPECT_EQ(find("../outside.png", *picked), "failed: That is outside the folder the user picked");
  EXPECT_EQ(find(".env", *picked),
            "failed: That file usually holds passwords or keys, so Corvella keeps it closed");
  EXPECT_EQ(find("words.png", *picked), "failed: words.png is not a picture");
  EXPECT_EQ(find("pipe.png", *picked), "failed: pipe.png could not be read");
  EXPECT_EQ(find("none.png", *picked), "failed: There is no file called none.png");
}

TEST(Commands, AddFilesAndTheRoundTripOfAPastedPicture) {
  Running r;
  const Command add{"add_files", run_as_task(add_files), {app_param, calling_window}};
  const Command paste{
      "pasted", run_as_task(pasted), {app_param, arg("mime", Kind::text), arg("data", Kind::text)}};
  const Command show{"picture", run_as_task(picture), {app_param, arg("path", Kind::text)}};
  const Command save{"save_picture",
                     run_as_task(save_picture),
                     {app_param, arg("path", Kind::text), arg("name", Kind::text)}};

  test::write_file(r.data.t.path / "a.txt", "hello");
  r.shell.picked = std::vector<fs::path>{r.data.t.path / "a.txt", fs::path(), r.data.t.path / "gone.txt"};
  {
    ScopedEnv hidden("CORVELLA_HIDDEN", nullptr);
    EXPECT_EQ(r.call(add, {}),
              R"x([{"name":"a.txt","text":"hello"},{"problem":"No such file or directory (os error 2)"}])x");
    r.shell.picked.reset();
    EXPECT_EQ(r.call(add, {}), "failed: The file dialog closed without an answer");
  }
  ScopedEnv hidden("CORVELLA_HIDDEN", "");
  r.shell.asked = 0;
  EXPECT_EQ(r.call(add, {}), "[]");
  EXPECT_EQ(r.shell.asked, 0);

  auto record = parse_json(r.call(paste, {{"mime", "image/jpeg"}, {"data", base64_encode(png_bytes)}}));
  ASSERT_TRUE(record && record->is_object()) << "not a record";
  std::string path(record->at("path").as_string());
  EXPECT_EQ(r.call(show, {{"path", path}}), "\"" + base64_encode(png_bytes) + "\"");
  EXPECT_EQ(r.call(show, {{"path", (r.data.folder / "settings.json").string()}}),
            "failed: That picture is not there any more");
  EXPECT_EQ(r.call(save, {{"path", path}, {"name", "Pasted picture"}}), R"("Pasted picture.jpg")");
  EXPECT_EQ(test::read_file(r.data.folder / "Downloads" / "Pasted picture.jpg"), png_bytes);
  EXPECT_EQ(r.call(paste, {{"mime", "image/PNG"}, {"data", base64_encode(png_bytes)}}),
            "failed: That picture cannot be used");
}
