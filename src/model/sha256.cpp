/*
 * Feeds bytes into one OpenSSL digest context, allocated with the object and freed with it. Taking
 * a digest initialises the context again, so the same object can hash several inputs in turn.
 */
#include "model/sha256.h"

#include <openssl/evp.h>

#include <new>

namespace kv::model {

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  State() {
    if (!ctx) throw std::bad_alloc();
  }
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : s_(std::make_unique<State>()) { reset(); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::reset() { EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr); }

void Sha256::update(const void* data, std::size_t n) { EVP_DigestUpdate(s_->ctx, data, n); }

std::string Sha256::hex_digest() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(s_->ctx, d, &n);
  reset();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  // The high half of each byte comes first: 0xA7 becomes 'a' then '7', and 32 bytes fill 64
  // characters.
  for (unsigned i = 0; i < n; ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  return out;
}

}  // namespace kv::model
