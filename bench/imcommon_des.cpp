// DES ECB throughput of the client's cipher against OpenSSL's DES (legacy provider), measured in
// the same run on the same buffer.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "IMCommon/des.h"

namespace {

using Clock = std::chrono::steady_clock;

// Repeats round until at least one second has passed, so a faster cipher gets more rounds instead
// of a shorter measurement. bytesPerRound must match what one call processes. The last round runs
// past the limit and counts in both bytes and time: 300 rounds of 1 MiB in 1.2 s give 250.
template <typename F>
double MegabytesPerSecond(size_t bytesPerRound, F&& round) {
  round();  // warm up
  size_t total = 0;
  auto start = Clock::now();
  double seconds = 0;
  do {
    round();
    total += bytesPerRound;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } while (seconds < 1.0);
  return static_cast<double>(total) / (1024.0 * 1024.0) / seconds;
}

}  // namespace

int main() {
  const size_t kSize = 1 << 20;
  std::vector<uint8_t> in(kSize), out(kSize);
  for (size_t i = 0; i < kSize; ++i) in[i] = static_cast<uint8_t>(i * 131 + 7);

  CDesCipher::SetKey(kDesKeyString);
  double ours = MegabytesPerSecond(kSize, [&] {
    CDesCipher::Encrypt(in.data(), static_cast<int>(kSize), out.data(), static_cast<int>(kSize));
  });

  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  // Loading legacy explicitly keeps OpenSSL from loading its default provider by itself, so it is
  // loaded by hand too.
  OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
  if (!legacy || !cipher) {
    std::fprintf(stderr, "OpenSSL's legacy provider or DES-ECB is not available\n");
    return 1;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(kDesKeyString), nullptr);
  // 1,048,576 bytes are exactly 131,072 DES blocks of 8, so without padding each update writes as
  // much as it reads and fits out.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  double openssl = MegabytesPerSecond(kSize, [&] {
    int outLen = 0;
    EVP_EncryptUpdate(ctx, out.data(), &outLen, in.data(), static_cast<int>(kSize));
  });
  // The context and cipher go before the provider that implements them.
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  OSSL_PROVIDER_unload(legacy);
  if (deflt) OSSL_PROVIDER_unload(deflt);

  std::printf("des ecb (ours): %.1f MB/s\n", ours);
  std::printf("des ecb (openssl legacy): %.1f MB/s\n", openssl);
  std::printf("des vs openssl: %.2f\n", ours / openssl);
  return 0;
}
