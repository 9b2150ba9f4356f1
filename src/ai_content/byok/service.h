// The AI provider settings module state and its operations: reading, saving
// and deleting configured providers and their keys, resolving a provider for a
// generation, the connection test and the model listing.
//
//   auto state = new_byok_service(settings, kv::platform::make_secret_service_store());
//   auto provider = co_await resolve_byok_provider(*state, provider_id, model_id);
//   if (!provider) return to_coded_error(provider.error());
//
// Every change and lookup of providers and keys holds provider_lock, then
// takes the settings lock only to copy (read_ai_settings) or to save
// (update_ai_settings). Credential-store calls run on the blocking pool and
// are awaited while the lock is held; network traffic never happens under it.
// Keys reach only the credential store and the Authorization header: never
// the settings, a view, a log line or an error.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai_content/byok/byok_chat_provider.h"
#include "ai_content/byok/byok_error.h"
#include "ai_content/byok/config.h"
#include "ai_content/byok/key_store.h"
#include "base/result.h"
#include "runtime/async_lock.h"
#include "runtime/task.h"
#include "settings/settings_store.h"

namespace kv::platform {
class CredentialStore;
}

namespace kv::byok {

inline constexpr const char* kServiceLogTarget = "kestrovale_lib::ai_content::byok::service";

struct ByokServiceOptions {
  ChatCallLimits chat;  // every chat call made through providers of this state
  std::chrono::milliseconds connection_test_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds model_list_limit{std::chrono::seconds(30)};
  std::size_t max_model_list_bytes = std::size_t{16} << 20;  // a longer reply is Protocol
};

class ByokService {
 public:
  ByokService(SettingsModuleState settings, std::shared_ptr<ByokKeyStore> key_store,
              ByokServiceOptions options = {});

  SettingsManager& settings() const { return settings_.manager(); }
  const std::shared_ptr<ByokKeyStore>& key_store() const { return key_store_; }
  AsyncMutex& provider_lock() const { return *provider_lock_; }
  const ByokServiceOptions& options() const { return options_; }

 private:
  SettingsModuleState settings_;
  std::shared_ptr<ByokKeyStore> key_store_;
  std::unique_ptr<AsyncMutex> provider_lock_;
  ByokServiceOptions options_;
};

// The module state over `store` (the Secret Service in the program).
std::shared_ptr<ByokService> new_byok_service(SettingsModuleState settings,
                                              std::shared_ptr<platform::CredentialStore> store,
                                              ByokServiceOptions options = {});

// --- keys, on the blocking pool (a failed job is Credentials) ---

// None at once, without a store call, when there is no credential_ref.
Task<Result<std::optional<std::string>, ByokError>> load_byok_api_key(
    const ByokService& state, std::optional<std::string> credential_ref);
Task<Result<void, ByokError>> store_byok_api_key(const ByokService& state, std::string account,
                                                 std::string key);
// Success at once, without a store call, when there is no credential_ref.
Task<Result<void, ByokError>> remove_byok_api_key(const ByokService& state,
                                                  std::optional<std::string> credential_ref);
// Under the caller's provider_lock: reads the old key, removes the entry,
// saves `ai`; when the save fails, writes the old key back (Settings) or
// cannot (DeletionIncomplete).
Task<Result<void, ByokError>> remove_provider_credentials(
    const ByokService& state, AiSettings ai, std::optional<std::string> credential_ref);

// --- a provider for a generation ---

// NotFound (provider or model), InvalidConfig (stored base URL), MissingKey (no
// key, a blank one, or one holding CR, LF or NUL), Credentials.
Task<Result<std::unique_ptr<ByokChatProvider>, ByokError>> resolve_byok_provider(
    const ByokService& state, std::string provider_id, std::string model_id);

// --- the commands' steps ---

Task<AiSettingsView> ai_settings_view(const ByokService& state);
Task<Result<AiSettingsView, ByokError>> set_default_ai_model(const ByokService& state,
                                                             ModelSelection selection);
Task<Result<ProviderView, ByokError>> save_byok_provider(const ByokService& state,
                                                         SaveByokProviderInput input);
Task<Result<void, ByokError>> delete_byok_provider(const ByokService& state,
                                                   std::string provider_id);
Task<Result<ProviderView, ByokError>> delete_byok_api_key(const ByokService& state,
                                                          std::string provider_id);
Task<Result<std::string, ByokError>> reveal_byok_api_key(const ByokService& state,
                                                         std::string provider_id);
// The connection test and the model listing work on the form's values. A
// stored provider's key serves when no key is typed, and only for an address
// of the provider's saved origin (scheme, host, port): another one is
// MissingKey, and the user types the key for it.
Task<Result<ConnectionTestResult, ByokError>> test_provider_connection(
    const ByokService& state, TestByokConnectionInput input);
Task<Result<std::vector<ModelConfig>, ByokError>> list_provider_models(const ByokService& state,
                                                                       ListByokModelsInput input);

}  // namespace kv::byok
