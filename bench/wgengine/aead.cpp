// ChaCha20-Poly1305 as the engine seals transport data: libsodium (what crypto.cpp uses)
// against OpenSSL's EVP interface, on packet sizes of a tunnel (keepalive, small, MTU).
// Prints MB/s of plaintext sealed in place and checks that both give the same bytes.
// Not a test; run build/bench/wgengine/bench_wgengine_aead.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "wgengine/crypto.h"

namespace {

using Clock = std::chrono::steady_clock;

void sealOpenssl(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t key[32], std::uint64_t counter,
                 const std::uint8_t* plain, std::size_t len) {
  std::uint8_t nonce[12] = {};
  wgengine::putLE64(nonce + 4, counter);
  int n = 0;
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nonce);
  EVP_EncryptUpdate(ctx, out, &n, plain, static_cast<int>(len));
  EVP_EncryptFinal_ex(ctx, out + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + len);
}

template <class F>
double megabytesPerSecond(std::size_t len, F&& seal) {
  std::size_t rounds = 0;
  auto start = Clock::now();
  auto until = start + std::chrono::milliseconds(1500);
  while (Clock::now() < until) {
    for (int i = 0; i < 256; ++i) seal(rounds++);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(rounds) * static_cast<double>(len) / seconds / 1e6;
}

}  // namespace

int main() {
  wgengine::SymmetricKey key;
  wgengine::randomBytes(key.data(), key.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  std::printf("%-8s %14s %14s %8s\n", "bytes", "libsodium MB/s", "OpenSSL MB/s", "ratio");
  for (std::size_t len : {std::size_t{0}, std::size_t{64}, std::size_t{512}, std::size_t{1420}, std::size_t{8192}}) {
    std::vector<std::uint8_t> plain(len + 16, 0x5a), a(len + 16), b(len + 16);
    wgengine::aeadSeal(a.data(), key, 7, wgengine::Bytes(plain.data(), len), wgengine::Bytes());
    sealOpenssl(ctx, b.data(), key.data(), 7, plain.data(), len);
    if (a != b) {
      std::printf("the two disagree at %zu bytes\n", len);
      return 1;
    }
    std::size_t measured = len == 0 ? 1 : len;  // keepalives: count them as one byte each
    double sodium = megabytesPerSecond(measured, [&](std::size_t i) {
      wgengine::aeadSeal(a.data(), key, i, wgengine::Bytes(plain.data(), len), wgengine::Bytes());
    });
    double openssl = megabytesPerSecond(measured, [&](std::size_t i) {
      sealOpenssl(ctx, b.data(), key.data(), i, plain.data(), len);
    });
    std::printf("%-8zu %14.1f %14.1f %8.2f\n", len, sodium, openssl, openssl / sodium);
  }
  EVP_CIPHER_CTX_free(ctx);
  return 0;
}
