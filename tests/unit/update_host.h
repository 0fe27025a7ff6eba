#pragma once
// What the update tests and the update benchmark share: an Ed25519 key pair made for the run, the SHA-512
// of bytes, and the loopback update host of tests/fakes serving a folder.
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_support.h"
#include "util/text.h"

namespace corvella::test {

inline std::string sha512_hex(std::string_view bytes) {
  unsigned char d[64];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha512(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    static constexpr char digits[] = "0123456789abcdef";
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

// An Ed25519 key pair made for the test: the public half as the program takes it, and a signer.
struct TestKey {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  TestKey() = default;
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;
  ~TestKey() { EVP_PKEY_free(key); }
  std::string public_base64() const {
    unsigned char raw[32];
    std::size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &n);
    return base64_encode(std::string_view(reinterpret_cast<char*>(raw), n));
  }
  std::string sign(std::string_view bytes) const {
    unsigned char sig[64];
    std::size_t n = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EVP_MD_CTX_free(ctx);
    return base64_encode(std::string_view(reinterpret_cast<char*>(sig), n));
  }
};

// The loopback update host of tests/fakes serving `folder`.
class FakeHost {
 public:
  explicit FakeHost(const std::filesystem::path& folder) {
    std::filesystem::path out = folder / "port.txt";
    server_.emplace(std::vector<std::string>{node_program().string(),
                                             (std::filesystem::path(CORVELLA_SOURCE_DIR) / "tests/fakes/update_host.mjs").string(),
                                             folder.string()},
                    Helper::Output{out, folder / "host-errors.txt"});
    for (int i = 0; i < 400 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      auto text = read_file(out);
      if (auto v = parse_json(text.substr(0, text.find('\n'))); v && v->is_object())
        port_ = static_cast<int>(*number_of(v->at("port")));
    }
    if (port_ == 0) ADD_FAILURE() << "the fake update host gave no port: " << read_file(folder / "host-errors.txt");
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  int port_ = 0;
  std::optional<Helper> server_;
};

}  // namespace corvella::test
