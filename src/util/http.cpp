#include "util/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "util/oneshot.h"

namespace corvella::http {

namespace {

struct Transfer {
  Options options;
  BodySink sink;
  StopRef stop;
  std::uint64_t stop_listener = 0;
  std::function<void(Response)> done;  // called once, on the client's thread
  // The execution context of the task that waits for it (nothing for a blocking fetch): `settle` ends
  // the transfers of one context.
  const void* owner = nullptr;

  std::atomic<bool> cancelled{false};
  bool refused = false;  // the sink said no
  bool connected = false;
  std::size_t received = 0;  // body bytes so far
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  Response response;
};

using TransferRef = std::shared_ptr<Transfer>;

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer (100 Continue) or the proxy's went before.
    t->response.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1))));
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  // Any value other than `len` makes the library end the transfer.
  if (t->cancelled.load(std::memory_order_acquire)) return len == 0 ? 1 : 0;
  if (t->response.status == 0) curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->response.status);
  std::string_view bytes(data, len);
  t->received += len;
  if (t->options.body_limit && t->received > *t->options.body_limit) {
    t->response.too_big = true;
    t->refused = true;
    return len == 0 ? 1 : 0;
  }
  if (!t->sink) {
    t->response.body.append(bytes);
    return len;
  }
  if (!t->sink(t->response, bytes)) {
    t->refused = true;
    return len == 0 ? 1 : 0;
  }
  return len;
}

// Called once a connection is made or reused, just before the request is sent on it.
int on_connected(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

bool holds_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

class Client {
 public:
  Client() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { loop(); });
    alive().store(this, std::memory_order_release);
  }
  ~Client() {
    alive().store(nullptr, std::memory_order_release);
    {
      std::lock_guard hold(lock_);
      quit_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void submit(TransferRef t) {
    {
      std::lock_guard hold(lock_);
      live_.push_back(t);
      incoming_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }
  void wake() { curl_multi_wakeup(multi_); }

  // Cancels every transfer of `owner` and waits until the client's thread is done with each: its sink
  // has returned and so has its `done`, with whatever that handed to the owner's executor.
  void settle(const void* owner) {
    auto owned = [owner](const TransferRef& t) { return t->owner == owner; };
    std::unique_lock hold(lock_);
    bool any = false;
    for (const auto& t : live_) {
      if (!owned(t)) continue;
      t->cancelled.store(true, std::memory_order_release);
      any = true;
    }
    if (!any) return;
    curl_multi_wakeup(multi_);
    settled_.wait(hold, [&] { return std::ranges::none_of(live_, owned); });
  }

  // The client while it exists: a runtime destroyed after the static one has gone has nothing to settle.
  static std::atomic<Client*>& alive() {
    static std::atomic<Client*> current{nullptr};
    return current;
  }

 private:
  void loop() {
    for (;;) {
      std::vector<TransferRef> fresh;
      bool quitting;
      {
        std::lock_guard hold(lock_);
        fresh.swap(incoming_);
        quitting = quit_;
      }
      for (auto& t : fresh) begin(std::move(t));
      if (quitting) {
        while (!running_.empty()) finish(running_.begin()->second, CURLE_ABORTED_BY_CALLBACK);
        return;
      }
      std::vector<TransferRef> dropped;
      for (auto& [easy, t] : running_)
        if (t->cancelled.load(std::memory_order_acquire)) dropped.push_back(t);
      for (auto& t : dropped) finish(t, CURLE_ABORTED_BY_CALLBACK);
      int still = 0;
      curl_multi_perform(multi_, &still);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        if (auto it = running_.find(m->easy_handle); it != running_.end()) finish(it->second, m->data.result);
      }
      // Wakes for the sockets, the library's own timers, a new transfer or a stop.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  void begin(TransferRef t) {
    const Options& o = t->options;
    for (const auto& [name, value] : o.headers) {
      // A line break would let a value write headers of its own.
      if (name.empty() || holds_line_break(name) || holds_line_break(value))
        return end_early(t, Ending::failed, "A request header is not a single line");
    }
    if (t->cancelled.load(std::memory_order_acquire)) return end_early(t, Ending::stopped, "");
    CURL* c = curl_easy_init();
    if (!c) return end_early(t, Ending::failed, "The HTTP library could not start a request");
    t->easy = c;
    curl_easy_setopt(c, CURLOPT_URL, o.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, o.https_only ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, o.total_timeout ? static_cast<long>(o.total_timeout->count()) : 0L);
    if (!o.use_proxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
    if (o.stall_timeout) {
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.stall_timeout->count()));
    }
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, t.get());
    if (o.method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (o.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, o.body.c_str());
      if (o.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, o.method.c_str());
    }
    // The library would otherwise hold a larger body back for up to a second, waiting for a "100
    // Continue" that many servers never send.
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    for (const auto& [name, value] : o.headers) {
      // "Name;" is how the library is told to send a header with an empty value.
      std::string line = name;
      if (value.empty()) {
        line += ';';
      } else {
        line += ": ";
        line += value;
      }
      t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->header_list);
    running_.emplace(c, t);
    curl_multi_add_handle(multi_, c);
  }

  void end_early(const TransferRef& t, Ending ending, std::string error) {
    t->response.ending = ending;
    t->response.error = std::move(error);
    complete(t);
  }

  // By value: the running table's entry, which a caller may pass, goes first.
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  void finish(TransferRef t, CURLcode code) {
    CURL* c = t->easy;
    running_.erase(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t->response.status);
    Response& r = t->response;
    long os_error = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_error);
    if (t->connected) r.reach = Reach::connected;
    else if (code == CURLE_COULDNT_CONNECT && os_error == ECONNREFUSED) r.reach = Reach::refused;
    if (t->refused || t->cancelled.load(std::memory_order_acquire) || code == CURLE_ABORTED_BY_CALLBACK) {
      r.ending = Ending::stopped;
    } else if (code == CURLE_OK) {
      r.ending = Ending::complete;
    } else {
      r.ending = code == CURLE_OPERATION_TIMEDOUT ? Ending::timed_out : Ending::failed;
      r.error = t->error[0] ? std::string(t->error) : std::string(curl_easy_strerror(code));
    }
    curl_multi_remove_handle(multi_, c);
    curl_easy_cleanup(c);
    t->easy = nullptr;
    curl_slist_free_all(t->header_list);
    t->header_list = nullptr;
    complete(t);
  }

  void complete(const TransferRef& t) {
    if (t->stop) t->stop->forget(t->stop_listener);
    t->sink = nullptr;
    auto done = std::move(t->done);
    done(std::move(t->response));
    std::lock_guard hold(lock_);
    std::erase(live_, t);
    settled_.notify_all();
  }

  std::mutex lock_;
  std::vector<TransferRef> incoming_;
  // From `submit` until `done` has returned.
  std::vector<TransferRef> live_;
  std::condition_variable settled_;
  bool quit_ = false;
  CURLM* multi_ = nullptr;
  std::map<CURL*, TransferRef> running_;  // the client's thread only
  std::thread thread_;
};

Client& client() {
  static Client c;
  return c;
}

// Hands the transfer to the client; a signal of `stop` cancels it from then on.
TransferRef start(Options options, BodySink sink, StopRef stop, std::function<void(Response)> done,
                  const void* owner = nullptr) {
  auto t = std::make_shared<Transfer>();
  t->owner = owner;
  t->options = std::move(options);
  t->sink = std::move(sink);
  t->done = std::move(done);
  t->stop = std::move(stop);
  Client& c = client();
  if (t->stop) {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    t->stop_listener = t->stop->on_stop([weak = std::weak_ptr<Transfer>(t), &c] {
      if (auto held = weak.lock()) {
        held->cancelled.store(true, std::memory_order_release);
        c.wake();
      }
    });
  }
  c.submit(t);
  return t;
}

}  // namespace

void settle(asio::execution_context& context) {
  if (Client* c = Client::alive().load(std::memory_order_acquire)) c->settle(&context);
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (ascii_iequal(n, name)) return v;
  return std::nullopt;
}

Response fetch(Options options, BodySink sink, StopRef stop) {
  struct Waiting {
    std::mutex lock;
    std::condition_variable ready;
    std::optional<Response> response;
  };
  auto waiting = std::make_shared<Waiting>();
  start(std::move(options), std::move(sink), std::move(stop), [waiting](Response r) {
    std::lock_guard hold(waiting->lock);
    waiting->response = std::move(r);
    waiting->ready.notify_all();
  });
  std::unique_lock hold(waiting->lock);
  waiting->ready.wait(hold, [&] { return waiting->response.has_value(); });
  return std::move(*waiting->response);
}

asio::awaitable<Response> fetch_async(Options options, BodySink sink, StopRef stop) {
  auto box = make_one_shot<Response>();
  auto ex = co_await asio::this_coro::executor;
  const void* owner = &asio::query(ex, asio::execution::context);
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto t = start(std::move(options), std::move(sink), std::move(stop), [box](Response r) { box->set(std::move(r)); },
                 owner);
  // A task dropped while it waits takes its transfer with it.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a struct, not a coroutine
  struct Dropping {
    TransferRef t;
    ~Dropping() {
      t->cancelled.store(true, std::memory_order_release);
      client().wake();
    }
  } dropping{t};
  auto waiting = OneShot<Response>::wait(box);
  auto got = co_await std::move(waiting);
  co_return got ? std::move(*got) : Response{};
}

}  // namespace corvella::http
