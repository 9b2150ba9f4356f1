/*
 * Keeps provider keys in the platform's credential store under one service name, with the account
 * telling the entries apart. Every failure of that store is reduced to ByokError::Credentials.
 */
#include "ai_content/byok/key_store.h"

#include "base/app_info.h"
#include "platform/credential_store.h"

namespace kv::byok {

namespace {

class CredentialKeyStore final : public ByokKeyStore {
 public:
  explicit CredentialKeyStore(std::shared_ptr<platform::CredentialStore> store)
      : store_(std::move(store)), service_(byok_credential_service()) {}

  Result<std::optional<std::string>, ByokError> get(std::string_view account) override {
    auto r = store_->get(service_, account);
    if (!r) return Err(ByokError::Credentials);
    // An absent entry is a success holding nullopt, distinct from a failed read.
    return std::move(*r);
  }

  Result<void, ByokError> set(std::string_view account, std::string_view key) override {
    // Checked before the store is touched, so a refused key leaves the old entry in place. Exactly
    // 1280 units still pass.
    if (utf16_length(key) > kMaxKeyUtf16Units) return Err(ByokError::Credentials);
    if (!store_->set(service_, account, key)) return Err(ByokError::Credentials);
    return {};
  }

  Result<void, ByokError> remove(std::string_view account) override {
    if (!store_->remove(service_, account)) return Err(ByokError::Credentials);
    return {};
  }

 private:
  std::shared_ptr<platform::CredentialStore> store_;
  std::string service_;
};

}  // namespace

std::string byok_credential_service() { return std::string(app_info::kIdentifier) + ".byok"; }

std::size_t utf16_length(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Plain char may be signed, and a lead byte would then be negative and fail the comparison
    // with 0xF0.
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte
    // For example, 7 bytes made of a one-byte, a two-byte and a four-byte character count 1 + 1 +
    // 2 = 4 units.
    units += b >= 0xF0 ? 2 : 1;        // four-byte sequences need a surrogate pair
  }
  return units;
}

std::shared_ptr<ByokKeyStore> make_byok_key_store(
    std::shared_ptr<platform::CredentialStore> store) {
  return std::make_shared<CredentialKeyStore>(std::move(store));
}

}  // namespace kv::byok
