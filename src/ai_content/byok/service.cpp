/*
 * Carries out the provider commands on a copy of the settings: read it, change it, save it, with
 * provider_lock held from the read to the save so that two commands cannot overwrite each other's
 * changes. Where a key changes too, the credential store is written before the settings, and a
 * failed settings save leads to an attempt to put the store back. The connection test and the
 * model listing settle address and key in a helper that holds the lock, and start their network
 * call after it returns. remove_provider_credentials takes no lock and relies on its caller's.
 */
#include "ai_content/byok/service.h"

#include <exception>

#include "ai_content/byok/chat_completions.h"
#include "ai_content/byok/models.h"
#include "ai_content/byok/validation.h"
#include "base/debug_quoted.h"
#include "base/log.h"
#include "base/unicode_text.h"
#include "base/uuid.h"
#include "http/http_client.h"
#include "platform/credential_store.h"
#include "runtime/runtime.h"

namespace kv::byok {

namespace {

using Clock = std::chrono::steady_clock;

// "None", or "Some(\"id\")" with the id escaped.
std::string optional_debug(const std::optional<std::string>& v) {
  return v ? "Some(" + debug_quoted(*v) + ")" : "None";
}

// Whole milliseconds, rounded down: 1999 microseconds give 1. The steady clock keeps the figure
// from jumping when the system time is changed.
std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The first provider with exactly this id.
ProviderConfig* find_provider(AiSettings& ai, const std::string& id) {
  // The pointer leads into ai.byok.providers, so it is good only until that vector grows, shrinks
  // or is moved away. Callers copy what they need before such a step.
  for (auto& p : ai.byok.providers)
    if (p.id == id) return &p;
  return nullptr;
}

// Runs one credential-store call on the blocking pool; a job that throws is
// Credentials.
template <class F>
auto on_blocking_pool(F job) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  std::optional<R> out;
  try {
    // job is a by-value parameter, so it lives in this coroutine's frame until the blocking call
    // has finished. The optional lets the result be filled in from either the try or the catch
    // without R needing a default value.
    out.emplace(co_await spawn_blocking(job));
  } catch (const std::exception&) {
    out.emplace(Err(ByokError::Credentials));
  }
  co_return std::move(*out);
}

// Whether the stored key of `provider` may go to `base_url` (normalised): only
// to the origin (scheme, host, port) of the provider's own saved address. An
// address typed into the form but not saved gets the key only when the user
// types it again; elsewhere the saved key would go to whatever host the form
// names.
bool stored_key_may_go_to(const ProviderConfig& provider, const std::string& base_url) {
  // The saved address may no longer normalise, and then the key goes nowhere. With a saved path
  // /v1, a typed /v2 on the same scheme, host and port gets the key; the same host on another port
  // does not.
  auto saved = normalize_api_base_url(provider.api_base_url);
  if (!saved) return false;
  auto saved_origin = http::origin_of(*saved);
  auto typed_origin = http::origin_of(base_url);
  // Both origins must be present before they are compared, since two empty optionals would compare
  // equal and let the key through.
  return saved_origin && typed_origin && *saved_origin == *typed_origin;
}

// A stored key as the resolution steps take it: none, blank or unsafe for a
// header is MissingKey.
Result<std::string, ByokError> stored_key_for_use(
    Result<std::optional<std::string>, ByokError> loaded) {
  // Store failures keep their own code. Only a call that worked but gave no usable key becomes
  // MissingKey, so the user is asked for a key just when typing one can help.
  if (!loaded) return Err(loaded.error());
  if (!*loaded || !usable_stored_key(**loaded)) return Err(ByokError::MissingKey);
  return std::move(**loaded);
}

// The same two tests that validate_provider_input makes on a typed key. The listing needs them
// here because it does not go through that function.
bool blank_or_broken_typed_key(const std::string& key) {
  return trim_unicode_white_space(key).empty() || key.find_first_of("\r\n") != std::string::npos;
}

// The connection test needs only success or failure, so the pieces of the answer are dropped.
void noop_sink(const ai_content::ChatDelta&) {}

constexpr const char* kTestSystemPrompt = "请简短回复用户。";
constexpr const char* kTestUserMessage = "连接测试：请回复 OK。";
// Fills the name of the record built for a connection test, because validate_provider_input
// refuses an empty one.
constexpr const char* kTestProviderName = "Connection test";

}  // namespace

// The mutex sits behind a pointer so that the const accessor can hand it out for locking: the
// commands take the service as const. The key store is shared because each blocking job holds its
// own reference to it.
ByokService::ByokService(SettingsModuleState settings, std::shared_ptr<ByokKeyStore> key_store,
                         ByokServiceOptions options)
    : settings_(std::move(settings)),
      key_store_(std::move(key_store)),
      provider_lock_(std::make_unique<AsyncMutex>()),
      options_(options) {}

std::shared_ptr<ByokService> new_byok_service(SettingsModuleState settings,
                                              std::shared_ptr<platform::CredentialStore> store,
                                              ByokServiceOptions options) {
  return std::make_shared<ByokService>(std::move(settings), make_byok_key_store(std::move(store)),
                                       options);
}

// --- keys ---

Task<Result<std::optional<std::string>, ByokError>> load_byok_api_key(
    const ByokService& state, std::optional<std::string> credential_ref) {
  if (!credential_ref) co_return std::optional<std::string>();
  // The job owns its store reference and account name, so the pool thread does not reach back into
  // state or the settings.
  auto job = [store = state.key_store(), account = std::move(*credential_ref)] {
    return store->get(account);
  };
  co_return co_await on_blocking_pool(job);
}

Task<Result<void, ByokError>> store_byok_api_key(const ByokService& state, std::string account,
                                                 std::string key) {
  auto job = [store = state.key_store(), account = std::move(account), key = std::move(key)] {
    return store->set(account, key);
  };
  co_return co_await on_blocking_pool(job);
}

Task<Result<void, ByokError>> remove_byok_api_key(const ByokService& state,
                                                  std::optional<std::string> credential_ref) {
  if (!credential_ref) co_return Result<void, ByokError>();
  auto job = [store = state.key_store(), account = std::move(*credential_ref)] {
    return store->remove(account);
  };
  co_return co_await on_blocking_pool(job);
}

Task<Result<void, ByokError>> remove_provider_credentials(
    const ByokService& state, AiSettings ai, std::optional<std::string> credential_ref) {
  // The old key is read before the removal, as afterwards there would be nothing left to write
  // back. A failed read ends the call with store and settings both unchanged.
  auto old_key = co_await load_byok_api_key(state, credential_ref);
  if (!old_key) co_return Err(old_key.error());
  auto removed = co_await remove_byok_api_key(state, credential_ref);
  if (!removed) co_return Err(removed.error());
  // The entry is already gone here. Saving first would risk the opposite: settings that no longer
  // name an entry still holding a key.
  auto saved = co_await state.settings().update_ai_settings(std::move(ai));
  if (saved) co_return Result<void, ByokError>();
  // Memory and file still hold the old settings, which still name the entry.
  if (credential_ref && *old_key) {
    auto restored = co_await store_byok_api_key(state, *credential_ref, **old_key);
    co_return Err(restored ? ByokError::Settings : ByokError::DeletionIncomplete);
  }
  // Reached when there was no stored key to put back, so the failed save is all there is to
  // report.
  co_return Err(ByokError::Settings);
}

// --- resolution ---

Task<Result<std::unique_ptr<ByokChatProvider>, ByokError>> resolve_byok_provider(
    const ByokService& state, std::string provider_id, std::string model_id) {
  // Held while the key is loaded, so a save or delete cannot swap the key between reading the
  // provider and reading its entry. It is released on return, before the caller sends anything.
  auto guard = co_await state.provider_lock().lock();
  AiSettings ai = co_await state.settings().read_ai_settings();
  const ProviderConfig* provider = find_provider(ai, provider_id);
  if (!provider) co_return Err(ByokError::NotFound);
  // A check only: requests start from the stored text.
  if (!normalize_api_base_url(provider->api_base_url)) co_return Err(ByokError::InvalidConfig);
  const ModelConfig* model = nullptr;
  for (const auto& m : provider->models)
    if (m.id == model_id) model = &m;
  if (!model) co_return Err(ByokError::NotFound);
  if (!provider->credential_ref) co_return Err(ByokError::MissingKey);
  auto key = stored_key_for_use(co_await load_byok_api_key(state, provider->credential_ref));
  if (!key) co_return Err(key.error());
  co_return std::make_unique<ByokChatProvider>(*provider, model->id, model->name, std::move(*key),
                                               state.options().chat);
}

// --- commands ---

Task<AiSettingsView> ai_settings_view(const ByokService& state) {
  auto guard = co_await state.provider_lock().lock();
  AiSettings ai = co_await state.settings().read_ai_settings();
  AiSettingsView view;
  view.default_model = std::move(ai.default_model);
  // Whether a provider has a key is judged by its credential_ref alone. The credential store is
  // not asked, so an entry removed outside the program still shows as a key.
  view.providers = provider_views(ai.byok.providers);
  co_return view;
}

Task<Result<AiSettingsView, ByokError>> set_default_ai_model(const ByokService& state,
                                                             ModelSelection selection) {
  {
    // The inner scope releases the lock before ai_settings_view, which takes it itself and would
    // otherwise wait for a lock held by its own caller. Another command may run in between, so the
    // returned view can already include a later change.
    auto guard = co_await state.provider_lock().lock();
    AiSettings ai = co_await state.settings().read_ai_settings();
    if (!is_valid_selection(selection, ai)) co_return Err(ByokError::NotFound);
    ai.default_model = std::move(selection);
    auto saved = co_await state.settings().update_ai_settings(std::move(ai));
    if (!saved) co_return Err(ByokError::Settings);
  }
  co_return co_await ai_settings_view(state);
}

Task<Result<ProviderView, ByokError>> save_byok_provider(const ByokService& state,
                                                         SaveByokProviderInput input) {
  auto guard = co_await state.provider_lock().lock();
  AiSettings ai = co_await state.settings().read_ai_settings();
  // Each failed save passes through here, so it is logged once with its code. The line carries the
  // provider id and not the input, which may hold a key.
  auto failed = [&](ByokError e) {
    KV_WARN(kServiceLogTarget, "[ai][byok] provider_save_failed provider_id={} code={}",
            log::cut(optional_debug(input.id)), byok_error_code(e));
    return Err(e);
  };

  std::optional<ProviderConfig> existing;
  if (input.id) {
    const ProviderConfig* found = find_provider(ai, *input.id);
    // An unknown id is refused rather than created. A new provider is made by leaving the id out,
    // and validation then gives it a fresh one.
    if (!found) co_return failed(ByokError::NotFound);
    existing = *found;
  }
  // Runs before the first write to the credential store, so refused input leaves both key and
  // settings as they were.
  auto validated = validate_provider_input(input, existing);
  if (!validated) co_return failed(validated.error());
  ProviderConfig candidate = std::move(*validated);

  // A new key goes to the credential store first; the settings save follows.
  bool key_written = false;
  std::string account;
  std::optional<std::string> old_key;
  // Without a typed key the candidate keeps the credential_ref that validation copied from the
  // existing provider, and the store is not touched.
  if (input.api_key) {
    auto old = co_await load_byok_api_key(state, candidate.credential_ref);
    if (!old) co_return failed(old.error());
    const bool fresh = !candidate.credential_ref;
    // A provider that already names an entry has its key replaced in place, so the settings
    // reference stays the same. A fresh account name is used only when there is none yet.
    account = fresh ? uuid_v7() : *candidate.credential_ref;
    auto stored = co_await store_byok_api_key(state, account, *input.api_key);
    if (!stored) {
      // Nothing in the settings names a fresh account, so whatever a failed write left there could
      // not be found again. An existing account is left alone, because the saved settings still
      // point to it.
      if (fresh) (void)co_await remove_byok_api_key(state, account);
      co_return failed(stored.error());
    }
    candidate.credential_ref = account;
    old_key = std::move(*old);
    key_written = true;
  }

  // With no default chosen, saving a provider that has a key makes its first model the default.
  // front() has an element because validation refuses an empty model list.
  if (candidate.credential_ref && !ai.default_model)
    ai.default_model = ModelSelection{candidate.id, candidate.models.front().id};
  if (ProviderConfig* slot = find_provider(ai, candidate.id)) {
    *slot = candidate;
  } else {
    ai.byok.providers.push_back(candidate);
  }
  // An edit can drop the model that the default names: a default of m1 is cleared when the
  // provider is saved with only m2. It stays unset in this save, because the automatic pick above
  // ran while the old default was still there.
  drop_invalid_default_model(ai);

  auto saved = co_await state.settings().update_ai_settings(std::move(ai));
  if (saved) {
    KV_INFO(kServiceLogTarget,
            "[ai][byok] provider_saved provider_id={} model_count={} key_replaced={}",
            log::cut(candidate.id), candidate.models.size(), key_written);
    co_return provider_view(candidate, candidate.credential_ref.has_value());
  }
  // The candidate was copied into ai, so memory of the change is all that is lost here; without a
  // key write the store needs no undoing.
  if (!key_written) co_return failed(ByokError::Settings);
  // Undo the key change.
  Result<void, ByokError> undone;
  // A replaced key is written back. Where the account held no key before, whether fresh or named
  // but empty, the entry is removed instead.
  if (old_key) {
    undone = co_await store_byok_api_key(state, account, *old_key);
  } else {
    undone = co_await remove_byok_api_key(state, account);
  }
  // If the undo fails, the entry may still hold the new key although the settings save failed. One
  // more removal is tried, and KeyUpdateIncomplete is reported whatever it gives, since the
  // earlier state was not restored.
  if (undone) co_return failed(ByokError::Settings);
  (void)co_await remove_byok_api_key(state, account);
  co_return failed(ByokError::KeyUpdateIncomplete);
}

Task<Result<void, ByokError>> delete_byok_provider(const ByokService& state,
                                                   std::string provider_id) {
  auto guard = co_await state.provider_lock().lock();
  AiSettings ai = co_await state.settings().read_ai_settings();
  const ProviderConfig* found = find_provider(ai, provider_id);
  if (!found) co_return Err(ByokError::NotFound);
  if (found->is_builtin) co_return Err(ByokError::BuiltinProvider);
  // Copied before the erase, which leaves found pointing at a removed or shifted element.
  std::optional<std::string> credential_ref = found->credential_ref;
  std::erase_if(ai.byok.providers, [&](const ProviderConfig& p) { return p.id == provider_id; });
  drop_invalid_default_model(ai);
  auto removed = co_await remove_provider_credentials(state, std::move(ai), credential_ref);
  if (!removed) {
    KV_WARN(kServiceLogTarget, "[ai][byok] provider_delete_failed provider_id={} code={}",
            log::cut(provider_id), byok_error_code(removed.error()));
    co_return Err(removed.error());
  }
  KV_INFO(kServiceLogTarget, "[ai][byok] provider_deleted provider_id={}", log::cut(provider_id));
  co_return Result<void, ByokError>();
}

Task<Result<ProviderView, ByokError>> delete_byok_api_key(const ByokService& state,
                                                          std::string provider_id) {
  auto guard = co_await state.provider_lock().lock();
  AiSettings ai = co_await state.settings().read_ai_settings();
  ProviderConfig* found = find_provider(ai, provider_id);
  if (!found) co_return Err(ByokError::NotFound);
  // Moving from an optional leaves it holding a moved-from string, so the reset that follows is
  // what makes the provider count as having no key.
  std::optional<std::string> credential_ref = std::move(found->credential_ref);
  found->credential_ref.reset();
  // Built before ai is moved into the save. It is returned only if the removal and the save both
  // succeed.
  ProviderView view = provider_view(*found, false);
  drop_invalid_default_model(ai);
  auto removed = co_await remove_provider_credentials(state, std::move(ai), credential_ref);
  if (!removed) {
    KV_WARN(kServiceLogTarget, "[ai][byok] key_delete_failed provider_id={} code={}",
            log::cut(provider_id), byok_error_code(removed.error()));
    co_return Err(removed.error());
  }
  KV_INFO(kServiceLogTarget, "[ai][byok] key_deleted provider_id={}", log::cut(provider_id));
  co_return view;
}

Task<Result<std::string, ByokError>> reveal_byok_api_key(const ByokService& state,
                                                         std::string provider_id) {
  auto guard = co_await state.provider_lock().lock();
  AiSettings ai = co_await state.settings().read_ai_settings();
  const ProviderConfig* found = find_provider(ai, provider_id);
  if (!found) co_return Err(ByokError::NotFound);
  auto key = co_await load_byok_api_key(state, found->credential_ref);
  if (!key) co_return Err(ByokError::Credentials);
  // Less strict than stored_key_for_use: a key with a line break in it cannot be used for requests
  // but is still shown, so the user can see what is stored.
  if (!*key || trim_unicode_white_space(**key).empty()) co_return Err(ByokError::MissingKey);
  co_return std::move(**key);
}

namespace {

// The steps of the connection test under provider_lock: the chat target.
Task<Result<std::unique_ptr<ByokChatProvider>, ByokError>> resolve_test_target(
    const ByokService& state, const TestByokConnectionInput& input) {
  auto guard = co_await state.provider_lock().lock();
  AiSettings ai = co_await state.settings().read_ai_settings();
  std::optional<ProviderConfig> existing;
  if (input.provider_id) {
    const ProviderConfig* found = find_provider(ai, *input.provider_id);
    if (!found) co_return Err(ByokError::NotFound);
    existing = *found;
  }
  // The form's values are put into a save record so that the test applies the same rules as a
  // save; nothing is stored. preset_id stays unset, which makes validation take over the stored
  // provider's own.
  SaveByokProviderInput record;
  record.id = input.provider_id;
  record.name = kTestProviderName;
  record.api_base_url = input.api_base_url;
  record.api_key = input.api_key;
  record.models.push_back(input.model);
  record.config = input.config;
  auto validated = validate_provider_input(record, existing);
  if (!validated) co_return Err(validated.error());
  std::string key;
  if (input.api_key) {
    key = *input.api_key;
  } else {
    // A form with no provider id skips this test, but it also has no credential_ref, so the load
    // gives none and the result is MissingKey without a store call.
    if (existing && !stored_key_may_go_to(*existing, validated->api_base_url))
      co_return Err(ByokError::MissingKey);
    auto stored = stored_key_for_use(co_await load_byok_api_key(state, validated->credential_ref));
    if (!stored) co_return Err(stored.error());
    key = std::move(*stored);
  }
  // A copy, so the shorter or longer test limit does not reach the limits used for ordinary chats.
  ChatCallLimits limits = state.options().chat;
  limits.total = state.options().connection_test_limit;
  // Copied out first because *validated is given away in the same call that needs the model's id
  // and name.
  const ModelConfig model = validated->models.front();
  co_return std::make_unique<ByokChatProvider>(std::move(*validated), model.id, model.name,
                                               std::move(key), limits);
}

// Owned strings, so address and key can leave the locked helper and outlive the settings copy they
// came from.
struct ListingConnection {
  std::string base_url;
  std::string api_key;
};

Task<Result<ListingConnection, ByokError>> resolve_listing_connection(
    const ByokService& state, const ListByokModelsInput& input) {
  auto guard = co_await state.provider_lock().lock();
  auto base_url = normalize_api_base_url(input.api_base_url);
  if (!base_url) co_return Err(ByokError::InvalidConfig);
  AiSettings ai = co_await state.settings().read_ai_settings();
  const ProviderConfig* found = nullptr;
  if (input.provider_id) {
    found = find_provider(ai, *input.provider_id);
    if (!found) co_return Err(ByokError::NotFound);
  }
  ListingConnection out;
  out.base_url = std::move(*base_url);
  if (input.api_key) {
    // A typed key never falls back to the stored one.
    if (blank_or_broken_typed_key(*input.api_key)) co_return Err(ByokError::InvalidConfig);
    out.api_key = *input.api_key;
  } else {
    if (found && !stored_key_may_go_to(*found, out.base_url)) co_return Err(ByokError::MissingKey);
    std::optional<std::string> ref = found ? found->credential_ref : std::nullopt;
    auto stored = stored_key_for_use(co_await load_byok_api_key(state, std::move(ref)));
    if (!stored) co_return Err(stored.error());
    out.api_key = std::move(*stored);
  }
  co_return out;
}

}  // namespace

Task<Result<ConnectionTestResult, ByokError>> test_provider_connection(
    const ByokService& state, TestByokConnectionInput input) {
  const std::optional<std::string> provider_id = input.provider_id;
  const std::string model_id = input.model.id;
  // Started before the lock is requested, so the measured time includes waiting for other commands
  // and loading the key, not just the chat.
  const auto start = Clock::now();

  Result<void, ByokError> outcome;
  // Failures of the preparation and of the chat both end up in outcome, so one place below logs
  // and returns them.
  if (auto target = co_await resolve_test_target(state, input); !target) {
    outcome = Err(target.error());
  } else {
    std::vector<ChatMessage> messages{ChatMessage{ChatRole::User, kTestUserMessage}};
    const ai_content::ChatSink sink = noop_sink;
    auto answer =
        co_await stream_chat_completions(kTestSystemPrompt, std::move(messages), **target, sink);
    if (!answer) outcome = Err(answer.error());
  }

  const std::uint64_t elapsed = elapsed_ms(start);  // the chat's end
  if (!outcome) {
    KV_WARN(kServiceLogTarget,
            "[ai][byok] test_failed provider_id={} model={} elapsed_ms={} code={}",
            log::cut(optional_debug(provider_id)), log::cut(debug_quoted(model_id)),
            elapsed_ms(start), byok_error_code(outcome.error()));
    co_return Err(outcome.error());
  }
  KV_INFO(kServiceLogTarget, "[ai][byok] test_completed provider_id={} model={} elapsed_ms={}",
          log::cut(optional_debug(provider_id)), log::cut(debug_quoted(model_id)),
          elapsed_ms(start));
  ConnectionTestResult result;
  result.provider_id = provider_id;
  result.model_id = model_id;
  result.elapsed_ms = elapsed;
  co_return result;
}

Task<Result<std::vector<ModelConfig>, ByokError>> list_provider_models(const ByokService& state,
                                                                       ListByokModelsInput input) {
  auto connection = co_await resolve_listing_connection(state, input);
  if (!connection) co_return Err(connection.error());
  // The client belongs to this frame and fetch_model_list takes it by reference. Awaiting the
  // fetch here, rather than handing its task back, keeps the client alive until the transfer ends.
  auto client = new_byok_http_client();
  if (!client) co_return Err(client.error());
  co_return co_await fetch_model_list(
      **client, std::move(connection->base_url), std::move(connection->api_key),
      state.options().model_list_limit, state.options().max_model_list_bytes);
}

}  // namespace kv::byok
