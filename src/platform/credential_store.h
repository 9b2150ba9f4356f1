// Secrets of the program (an AI provider's API key, the account's
// data-protection key) in the desktop's Secret Service, through libsecret. One
// item per service and account (the item's two attributes), labelled
// "<account>.<service>", in the default collection; the secret is UTF-8 text.
//
//   auto store = kv::platform::make_secret_service_store();
//   if (auto s = store->set("com.kestrovale.desktop.byok", ref, key); !s) return fail(s.error());
//   auto key = store->get("com.kestrovale.desktop.byok", ref);   // none when absent
//
// Every call blocks for D-Bus round trips (and for a prompt, if the desktop
// shows one): run it on the blocking pool, never on a runtime worker or the UI
// thread. Errors are values; an absent item is none for get() and success for
// remove(). No session bus, or no Secret Service on it, gives Unavailable.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kv::platform {

struct CredentialError {
  enum class Kind {
    Unavailable,  // no session bus, or no Secret Service on it
    Failed,       // the service refused or failed (a locked collection, a dismissed prompt)
    NotText,      // a stored secret (written by another program) that is not UTF-8
  };
  Kind kind = Kind::Failed;
  std::string message;  // names the cause; never holds the secret
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual Result<std::optional<std::string>, CredentialError> get(std::string_view service,
                                                                  std::string_view account) = 0;
  // Creates or replaces the item. A secret that is not UTF-8 is refused (Failed).
  virtual Result<void, CredentialError> set(std::string_view service, std::string_view account,
                                            std::string_view secret) = 0;
  // Removes the item; an absent one is success.
  virtual Result<void, CredentialError> remove(std::string_view service,
                                               std::string_view account) = 0;
};

// The Secret Service of the session bus. Any thread.
std::unique_ptr<CredentialStore> make_secret_service_store();

// "<account>.<service>", the label of an item.
std::string credential_label(std::string_view service, std::string_view account);

}  // namespace kv::platform
