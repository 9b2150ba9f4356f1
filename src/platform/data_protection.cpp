/*
 * Encrypts and decrypts short texts with AES-256-GCM under one key kept as hex text in a key
 * source. Both directions first get the key from key_locked, which caches it under the mutex, and
 * then work on a local copy with the lock released. Encryption may create a missing key;
 * decryption never does, since a new key could not open old data. Every failure comes back as an
 * error value, and decrypted text is returned only after its tag has verified.
 */
#include "platform/data_protection.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace kv::platform {
namespace {

constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

// Fetched once: an implicit fetch on every init costs more than the cipher.
const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Two lowercase digits per byte, high half first: 0xAF gives 10 and 15, so "af". A 32-byte key
// becomes 64 characters, the length key_locked requires on load.
std::string to_hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 lies outside 0 to 15, so callers can tell a bad character from the digit 0.
  return -1;
}

}  // namespace

Result<std::optional<std::string>, KeyStoreError> MemoryKeySource::load() {
  std::lock_guard lock(mu_);
  // Counted before the availability check, so failed loads count too.
  ++loads_;
  if (unavailable_) return KeyStoreError{true, "the credential store is not reachable"};
  return secret_;
}

Result<void, KeyStoreError> MemoryKeySource::store(const std::string& secret) {
  std::lock_guard lock(mu_);
  if (unavailable_) return KeyStoreError{true, "the credential store is not reachable"};
  secret_ = secret;
  return {};
}

void MemoryKeySource::set_unavailable(bool unavailable) {
  std::lock_guard lock(mu_);
  unavailable_ = unavailable;
}

std::optional<std::string> MemoryKeySource::secret() const {
  std::lock_guard lock(mu_);
  return secret_;
}

int MemoryKeySource::loads() const {
  std::lock_guard lock(mu_);
  return loads_;
}

DataProtection::DataProtection(std::shared_ptr<ProtectionKeySource> keys)
    : keys_(std::move(keys)) {}

bool DataProtection::is_protected(std::string_view bytes) {
  // substr clamps to the length present, so input shorter than the prefix compares unequal instead
  // of throwing.
  return bytes.substr(0, kProtectedMagic.size()) == kProtectedMagic;
}

// Looks at one significant character and parses nothing: " \n{x" passes, "[1]" does not, and empty
// or all-blank input is false.
bool DataProtection::is_plain_json(std::string_view bytes) {
  for (char c : bytes) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{';
  }
  return false;
}

// The caller must hold mu_. key_ is set only on full success, so after an error the next call asks
// the source again.
Result<DataProtection::Key, KeyStoreError> DataProtection::key_locked(bool create) {
  if (key_) return *key_;
  auto stored = keys_->load();
  if (!stored) return std::move(stored).error();
  Key key{};
  if (*stored) {
    const std::string& hex = **stored;
    if (hex.size() != key.size() * 2) return KeyStoreError{false, "the stored key is malformed"};
    for (std::size_t i = 0; i < key.size(); ++i) {
      int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
      if (hi < 0 || lo < 0) return KeyStoreError{false, "the stored key is malformed"};
      key[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
  } else {
    if (!create) return KeyStoreError{false, "no data protection key is stored"};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
      return KeyStoreError{false, "no random bytes for a new key"};
    // Stored before it is cached: if the store fails, no data gets encrypted under a key that
    // would be lost with the process.
    if (auto s = keys_->store(to_hex(key.data(), key.size())); !s) return std::move(s).error();
  }
  key_ = key;
  return key;
}

Result<std::string, KeyStoreError> DataProtection::protect(std::string_view plain) {
  Key key;
  {
    std::lock_guard lock(mu_);
    auto k = key_locked(true);
    if (!k) return std::move(k).error();
    key = *k;
  }
  std::string out(kProtectedMagic);
  unsigned char nonce[kNonceBytes];
  // A fresh nonce for each message, because GCM loses its protection when a nonce repeats under
  // the same key.
  if (RAND_bytes(nonce, sizeof nonce) != 1)
    return KeyStoreError{false, "no random bytes for a nonce"};
  out.append(reinterpret_cast<const char*>(nonce), sizeof nonce);

  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // Room for the tag behind the ciphertext. A 10-byte text gives 26 bytes here and 43 in the whole
  // output, with 5 of prefix and 12 of nonce.
  std::string cipher(plain.size() + kTagBytes, '\0');
  auto* c = reinterpret_cast<unsigned char*>(cipher.data());
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(kProtectedMagic.data()),
                        static_cast<int>(kProtectedMagic.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), c, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1;
  // Each call overwrites len, so the running total is kept apart; the count from the associated
  // data is already gone.
  int total = len;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), c + total, &len) == 1;
  total += len;
  // The tag exists only after the final step.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, c + total) == 1;
  if (!ok) return KeyStoreError{false, "encryption failed"};
  cipher.resize(static_cast<std::size_t>(total) + kTagBytes);
  out += cipher;
  return out;
}

Result<std::string, std::string> DataProtection::unprotect(std::string_view bytes) {
  if (!is_protected(bytes)) return Err(std::string("not protected data"));
  bytes.remove_prefix(kProtectedMagic.size());
  // At least 28 bytes must remain, or the body length computed below would wrap around. Exactly 28
  // is an empty text.
  if (bytes.size() < kNonceBytes + kTagBytes)
    return Err(std::string("protected data is truncated"));
  Key key;
  {
    std::lock_guard lock(mu_);
    auto k = key_locked(false);
    if (!k) return Err(std::move(k).error().text);
    key = *k;
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string_view body = bytes.substr(kNonceBytes, bytes.size() - kNonceBytes - kTagBytes);
  std::string tag(bytes.substr(bytes.size() - kTagBytes));

  Ctx ctx(EVP_CIPHER_CTX_new());
  std::string plain(body.size(), '\0');
  auto* p = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0;
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(kProtectedMagic.data()),
                        static_cast<int>(kProtectedMagic.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), p, &len, reinterpret_cast<const unsigned char*>(body.data()),
                        static_cast<int>(body.size())) == 1;
  int total = len;
  // The expected tag must be set before the final step, which compares it and fails if the key,
  // nonce, prefix, body or tag differs.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), p + total, &len) == 1;
  if (!ok) return Err(std::string("the data protection key does not open this file"));
  plain.resize(static_cast<std::size_t>(total + len));
  return plain;
}

}  // namespace kv::platform
