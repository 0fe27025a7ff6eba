#include "platform/computer_lock.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace corvella::platform {
namespace {

namespace fs = std::filesystem;

// One sentence for every failure: what went wrong inside says nothing the user can act on, and a
// detailed cause could hint at the key.
constexpr const char* kFailure = "This computer could not lock or unlock the key";
constexpr unsigned char kVersion = 1;
constexpr std::size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;
constexpr std::size_t kOverhead = 1 + kNonceSize + kTagSize;
constexpr const char* kPurpose = "locked keys";
// Long enough for a keyring that is still starting, short enough that a wedged one cannot freeze the app.
constexpr auto kKeyringDeadline = std::chrono::seconds(10);

std::unexpected<std::string> failure() { return fail(kFailure); }

// Wipes a buffer that held key material when the scope ends, whichever way it ends. Returning the
// buffer moves its contents out first, so only copies left behind on failure paths get wiped.
struct Wipe {
  std::string& bytes;
  ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Result<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(bytes_of(out), static_cast<int>(n)) != 1) return failure();
  return out;
}

// ---- Locking ----

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Result<std::string> seal(std::string_view master, std::string_view plain) {
  if (plain.size() > INT_MAX - kOverhead) return failure();
  std::string out(kOverhead + plain.size(), '\0');
  out[0] = static_cast<char>(kVersion);
  unsigned char* nonce = bytes_of(out) + 1;
  unsigned char* body = nonce + kNonceSize;
  unsigned char* tag = body + plain.size();
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  const bool ok = ctx && RAND_bytes(nonce, kNonceSize) == 1 &&
                  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_of(master), nonce) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), nullptr, &len, &kVersion, 1) == 1 &&
                  (plain.empty() || EVP_EncryptUpdate(ctx.get(), body, &len, bytes_of(plain),
                                                      static_cast<int>(plain.size())) == 1) &&
                  EVP_EncryptFinal_ex(ctx.get(), tag, &len) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
  if (!ok) return failure();
  return out;
}

Result<std::string> unseal(std::string_view master, std::string_view sealed) {
  if (sealed.size() < kOverhead || sealed.size() > INT_MAX ||
      static_cast<unsigned char>(sealed[0]) != kVersion)
    return failure();
  const unsigned char* nonce = bytes_of(sealed) + 1;
  const unsigned char* body = nonce + kNonceSize;
  const std::size_t size = sealed.size() - kOverhead;
  // OpenSSL only reads the expected tag, but its interface takes a mutable pointer.
  auto* tag = const_cast<unsigned char*>(body + size);
  std::string plain(size, '\0');
  Wipe wipe{plain};
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_of(master), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, &kVersion, 1) == 1 &&
      (size == 0 || EVP_DecryptUpdate(ctx.get(), bytes_of(plain), &len, body, static_cast<int>(size)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), bytes_of(plain) + size, &len) == 1;
  if (!ok) return failure();
  return plain;
}

// ---- Key file ----

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Makes the missing folders of `dir` private to the user; folders that exist already are left alone.
bool make_private_dirs(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      continue;
    }
    if (::mkdir(partial.c_str(), 0700) == 0) {
      if (::chmod(partial.c_str(), 0700) != 0) return false;  // the umask may have taken bits away
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return true;
}

// Reads a key file, refusing anything another user could have read, planted or swapped in. `missing`
// tells the caller that nothing is there yet, the one case in which making the file is right.
Result<std::string> read_key_file(const fs::path& file, bool& missing) {
  // O_NOFOLLOW refuses a symlink in the file's place; O_NONBLOCK keeps a planted FIFO from blocking us.
  Fd fd{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  missing = fd.fd < 0 && errno == ENOENT;
  struct stat st {};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) return failure();
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size != static_cast<off_t>(kKeySize))
    return failure();
  std::string key(kKeySize + 1, '\0');  // one spare byte shows a file that grew since fstat
  Wipe wipe{key};
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(fd.fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != kKeySize) return failure();
  key.resize(kKeySize);
  return key;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The key is written and synced under a private temporary name and only then hard-linked into place, so
// no one ever sees a half-written key file, not even after a crash. link() refuses to replace anything,
// which settles a race between two processes: the loser reads the winner's key.
Result<std::string> create_key_file(const fs::path& file) {
  const fs::path dir = file.parent_path();
  auto suffix = random_bytes(8);
  if (!suffix || !make_private_dirs(dir)) return failure();
  fs::path temp = file;
  for (unsigned char c : *suffix) temp += "0123456789abcdef"[c % 16];
  temp += ".new";
  auto key = random_bytes(kKeySize);
  if (!key) return failure();
  Wipe wipe{*key};
  int linked = -1, link_error = 0;
  {
    Fd fd{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (fd.fd < 0) return failure();
    if (::fchmod(fd.fd, 0600) == 0 && write_all(fd.fd, *key) && ::fsync(fd.fd) == 0) {
      linked = ::link(temp.c_str(), file.c_str());
      link_error = errno;
    }
  }
  ::unlink(temp.c_str());
  if (linked != 0) {
    bool missing = false;
    return link_error == EEXIST ? read_key_file(file, missing) : failure();
  }
  // The new name must survive a crash too, or the next run would make another key.
  if (Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; d.fd >= 0) ::fsync(d.fd);
  return std::move(*key);
}

// ---- Secret Service ----

const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.corvella.MasterKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Asking GLib for a session bus that is not there makes it try to launch one (or wait on one); where
// plainly none exists, the file is the answer and the keyring is not bothered at all.
bool session_bus_present() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  return ::stat((fs::path(runtime) / "bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Cancels the keyring calls made under it once time is up. libsecret's synchronous calls wait on D-Bus
// with GLib's default timeout, which is long, and on a prompt, which is longer.
class Deadline {
 public:
  Deadline()
      : cancellable_(g_cancellable_new()), timer_([this](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          if (!wake_.wait_for(lock, stop, kKeyringDeadline, [&] { return stop.stop_requested(); }))
            g_cancellable_cancel(cancellable_);
        }) {}
  ~Deadline() {
    timer_.request_stop();
    timer_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread timer_;
};

// The stored key, an empty string when none is stored yet, or a failure when the service does not answer
// or holds something that is not a key.
Result<std::string> keyring_lookup(GCancellable* cancel) {
  GError* error = nullptr;
  gchar* stored = secret_password_lookup_sync(key_schema(), cancel, &error, "purpose", kPurpose, nullptr);
  if (error) {
    g_error_free(error);
    return failure();
  }
  if (!stored) return std::string();
  gsize size = 0;
  guchar* raw = g_base64_decode(stored, &size);
  secret_password_free(stored);
  if (!raw) return failure();
  std::string key(reinterpret_cast<char*>(raw), size);
  OPENSSL_cleanse(raw, size);
  g_free(raw);
  Wipe wipe{key};
  if (key.size() != kKeySize) return failure();
  return key;
}

bool keyring_store(GCancellable* cancel, std::string_view key) {
  gchar* encoded = g_base64_encode(bytes_of(key), key.size());
  GError* error = nullptr;
  const bool stored =
      secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Corvella master key", encoded,
                                 cancel, &error, "purpose", kPurpose, nullptr);
  OPENSSL_cleanse(encoded, std::strlen(encoded));
  g_free(encoded);
  if (error) g_error_free(error);
  return stored;
}

}  // namespace

Result<std::string> computer_lock_with(std::string_view master, std::string_view bytes, bool lock) {
  if (master.size() != kKeySize) return failure();
  return lock ? seal(master, bytes) : unseal(master, bytes);
}

Result<std::string> computer_lock(std::string_view bytes, bool lock) {
  auto master = master_key();
  if (!master) return failure();
  Wipe wipe{*master};
  return computer_lock_with(*master, bytes, lock);
}

Result<std::string> master_key(KeySource* used) {
  if (auto key = secret_service_master_key()) {
    if (used) *used = KeySource::SecretService;
    return key;
  }
  if (used) *used = KeySource::File;
  return file_master_key(master_key_file());
}

Result<std::string> secret_service_master_key() {
  if (!session_bus_present()) return failure();
  Deadline deadline;
  auto key = keyring_lookup(deadline.get());
  if (!key || !key->empty()) return key;
  // First use with this keyring. A key file left from a time the keyring was away may already lock keys;
  // taking it over keeps those readable.
  bool missing = false;
  auto fresh = read_key_file(master_key_file(), missing);
  if (!fresh) fresh = random_bytes(kKeySize);
  if (!fresh) return failure();
  Wipe wipe{*fresh};
  if (!keyring_store(deadline.get(), *fresh)) return failure();
  // Read back rather than trust our own, so that two processes storing at once most likely settle on
  // the later of the two keys.
  key = keyring_lookup(deadline.get());
  if (!key || key->empty()) return failure();
  return key;
}

Result<std::string> file_master_key(const fs::path& file) {
  if (file.empty() || !file.is_absolute() || !file.has_parent_path()) return failure();
  bool missing = false;
  auto key = read_key_file(file, missing);
  if (key || !missing) return key;
  return create_key_file(file);
}

fs::path master_key_file() {
  fs::path base;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && fs::path(data).is_absolute())
    base = data;
  else if (const char* home = std::getenv("HOME"); home && fs::path(home).is_absolute())
    base = fs::path(home) / ".local" / "share";
  else
    return {};
  return base / "corvella" / "master.key";
}

}  // namespace corvella::platform
