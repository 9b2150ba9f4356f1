// The API keys of configured providers, kept only in the operating system's
// credential store: one entry per provider, service "<application
// identifier>.byok", account = the provider's credential_ref. On Linux that is
// the Secret Service (libsecret): an item with the attributes service and
// account, labelled "<account>.<service>", in the default collection, the key
// as UTF-8 text.
//
//   auto store = make_byok_key_store(kv::platform::make_secret_service_store());
//   auto key = store->get(ref);   // blocking: call it on the blocking pool
//
// get, set and remove block (D-Bus round trips) and are made only from the
// blocking pool; the awaitable operations of service.h run them there. Any
// failure of the store is Credentials and nothing is logged; an absent entry
// is none for get and success for remove.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai_content/byok/byok_error.h"
#include "base/result.h"

namespace kv::platform {
class CredentialStore;
}

namespace kv::byok {

// A key may hold at most this many UTF-16 code units (a character outside the
// Basic Multilingual Plane counts two): the limit of the Windows form.
inline constexpr std::size_t kMaxKeyUtf16Units = 1280;

// "com.kestrovale.desktop.byok".
std::string byok_credential_service();

// UTF-16 code units of UTF-8 text (a byte that is not UTF-8 counts one).
std::size_t utf16_length(std::string_view utf8);

class ByokKeyStore {
 public:
  virtual ~ByokKeyStore() = default;
  virtual Result<std::optional<std::string>, ByokError> get(std::string_view account) = 0;
  // Creates or overwrites the entry; a key over kMaxKeyUtf16Units is refused
  // (Credentials) before anything is written.
  virtual Result<void, ByokError> set(std::string_view account, std::string_view key) = 0;
  virtual Result<void, ByokError> remove(std::string_view account) = 0;
};

// Over the platform's credential store (shared; stateless otherwise).
std::shared_ptr<ByokKeyStore> make_byok_key_store(std::shared_ptr<platform::CredentialStore> store);

}  // namespace kv::byok
