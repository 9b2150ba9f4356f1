/*
 * Keeps the data-protection key as one item in the desktop's credential store. Loading and storing
 * use the same service name and account, so changing either constant makes an existing key
 * impossible to find.
 */
#include <string>

#include "base/app_info.h"
#include "platform/credential_store.h"
#include "platform/data_protection.h"

namespace kv::platform {
namespace {

constexpr const char* kAccount = "user-data-key";

std::string service_name() { return std::string(app_info::kIdentifier) + ".data-protection"; }

// Only Unavailable sets the flag; a refusal or a secret that is not text counts as an ordinary
// failure.
KeyStoreError key_error(const CredentialError& e) {
  return KeyStoreError{e.kind == CredentialError::Kind::Unavailable, e.message};
}

class CredentialStoreKeySource final : public ProtectionKeySource {
 public:
  explicit CredentialStoreKeySource(std::shared_ptr<CredentialStore> store)
      : store_(std::move(store)) {}
  Result<std::optional<std::string>, KeyStoreError> load() override {
    auto r = store_->get(service_name(), kAccount);
    if (!r) return key_error(r.error());
    // An absent item passes through as an empty optional, not as an error.
    return std::move(*r);
  }
  Result<void, KeyStoreError> store(const std::string& secret) override {
    auto r = store_->set(service_name(), kAccount, secret);
    if (!r) return key_error(r.error());
    return {};
  }

 private:
  std::shared_ptr<CredentialStore> store_;
};

}  // namespace

std::shared_ptr<ProtectionKeySource> credential_store_key_source() {
  return std::make_shared<CredentialStoreKeySource>(make_secret_service_store());
}

}  // namespace kv::platform
