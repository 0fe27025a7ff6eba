// sign-feed KEY.pem FEED: writes FEED.sig, the base64 Ed25519 signature of the feed's exact bytes, which
// the program checks against its built-in public key before it reads the feed.
//   sign-feed --public KEY.pem: prints the base64 of the raw public key, the form the build setting takes.
// Make a key with `openssl genpkey -algorithm ed25519 -out KEY.pem` and keep it off every update host.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "util/safe.h"
#include "util/text.h"

namespace {

std::string base64(const unsigned char* bytes, std::size_t n) {
  return corvella::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

EVP_PKEY* read_key(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (key && EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

int usage() {
  std::fputs("usage: sign-feed KEY.pem FEED   |   sign-feed --public KEY.pem\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  const bool public_only = std::strcmp(argv[1], "--public") == 0;
  EVP_PKEY* key = read_key(public_only ? argv[2] : argv[1]);
  if (!key) {
    std::fputs("sign-feed: the key is not an Ed25519 private key in PEM form\n", stderr);
    return 1;
  }
  if (public_only) {
    unsigned char raw[32];
    std::size_t n = sizeof raw;
    bool ok = EVP_PKEY_get_raw_public_key(key, raw, &n) == 1 && n == 32;
    EVP_PKEY_free(key);
    if (!ok) return 1;
    std::printf("%s\n", base64(raw, n).c_str());
    return 0;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    EVP_PKEY_free(key);
    std::fprintf(stderr, "sign-feed: %s cannot be read\n", argv[2]);
    return 1;
  }
  std::string feed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned char signature[64];
  std::size_t n = sizeof signature;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, signature, &n, reinterpret_cast<const unsigned char*>(feed.data()), feed.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) {
    std::fputs("sign-feed: signing failed\n", stderr);
    return 1;
  }
  std::string out_path = std::string(argv[2]) + ".sig";
  if (auto written = corvella::tools::write_file_atomic(out_path, base64(signature, n)); !written) {
    std::fprintf(stderr, "sign-feed: %s cannot be written: %s\n", out_path.c_str(), written.error().text.c_str());
    return 1;
  }
  return 0;
}
