// Per-user protection of small secrets at rest (the stored access token): only
// the same user, with the same credential store, can read them back. A random
// 256-bit key lives in the credential store; it is made at the first
// protection, read once and then kept in memory. A protected text is the magic
// prefix, a 12-byte nonce and the AES-256-GCM output (ciphertext, then the
// 16-byte tag), with the prefix as associated data.
//
//   DataProtection p(key_source);
//   auto bytes = p.protect(R"({"token":"..."})");   // write these to the file
//   auto plain = p.unprotect(bytes_read);            // error text when the key is gone
//
// Thread-safe; the key store is asked under a lock, so two first writes make
// one key. The calls block (the key store may go to the session bus).
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kv::platform {

struct KeyStoreError {
  bool unavailable = false;  // no credential store to ask (no Secret Service on the bus)
  std::string text;
};

// Where the key is kept: one secret, as text.
class ProtectionKeySource {
 public:
  virtual ~ProtectionKeySource() = default;
  // None when no key was stored yet.
  virtual Result<std::optional<std::string>, KeyStoreError> load() = 0;
  virtual Result<void, KeyStoreError> store(const std::string& secret) = 0;
};

// Keeps the secret in memory; for tests and benchmarks.
class MemoryKeySource final : public ProtectionKeySource {
 public:
  Result<std::optional<std::string>, KeyStoreError> load() override;
  Result<void, KeyStoreError> store(const std::string& secret) override;
  // While set, both calls fail as an unreachable store does.
  void set_unavailable(bool unavailable);
  std::optional<std::string> secret() const;
  int loads() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> secret_;
  bool unavailable_ = false;
  int loads_ = 0;
};

// The key in the desktop's credential store, under the service
// "<identifier>.data-protection".
std::shared_ptr<ProtectionKeySource> credential_store_key_source();

inline constexpr std::string_view kProtectedMagic = "KVDP\x01";

class DataProtection {
 public:
  explicit DataProtection(std::shared_ptr<ProtectionKeySource> keys);

  // The protected bytes; makes and stores the key when there is none. An
  // unreachable store is reported as such (`unavailable`), so the caller can
  // choose what to do without protection.
  Result<std::string, KeyStoreError> protect(std::string_view plain);
  // The plain text of protected bytes; an error text when the key is missing,
  // wrong, or the bytes were changed.
  Result<std::string, std::string> unprotect(std::string_view bytes);

  // Bytes that start with the magic prefix.
  static bool is_protected(std::string_view bytes);
  // Bytes whose first byte that is not white space is "{".
  static bool is_plain_json(std::string_view bytes);

 private:
  using Key = std::array<unsigned char, 32>;
  Result<Key, KeyStoreError> key_locked(bool create);

  std::shared_ptr<ProtectionKeySource> keys_;
  std::mutex mu_;
  std::optional<Key> key_;
};

}  // namespace kv::platform
