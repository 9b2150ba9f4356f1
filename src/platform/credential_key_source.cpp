#include "app_info.h"
#include "platform/data_protection.h"

namespace kv::platform {
namespace {

// Until the credential store lands, no store is reachable.
class CredentialStoreKeySource final : public ProtectionKeySource {
 public:
  Result<std::optional<std::string>, KeyStoreError> load() override {
    return KeyStoreError{true, "no credential store in this build"};
  }
  Result<void, KeyStoreError> store(const std::string&) override {
    return KeyStoreError{true, "no credential store in this build"};
  }
};

}  // namespace

std::shared_ptr<ProtectionKeySource> credential_store_key_source() {
  return std::make_shared<CredentialStoreKeySource>();
}

}  // namespace kv::platform
