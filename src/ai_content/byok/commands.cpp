/*
 * Connects the operations of ByokService to the command table. Arguments arrive as JSON, pass
 * through the ArgDecoder specialisations into input records, and go to a thin coroutine that
 * awaits the matching service operation; the ToJson specialisations describe how its answer
 * becomes JSON again. The wrappers keep no state of their own: what lasts between calls is in the
 * ByokService passed to them. The specialisations stand ahead of the registrations because C++
 * requires an explicit specialisation to be declared before the first use that would instantiate
 * it.
 */
#include "ai_content/byok/commands.h"

#include "ai_content/byok/config_json.h"
#include "ai_content/byok/selection_arg.h"
#include "ai_content/byok/service.h"
#include "base/strict_json.h"
#include "dispatcher/command_table.h"
#include "settings/ai_presets.h"

namespace kv::ipc {

namespace {
// Command arguments read by the same record readers as settings.json.
template <class T, class F>
Result<T, std::string> decode_record(const Json& v, F read) {
  // The record readers signal bad input by throwing JsonReadError, while read_json_value yields a
  // result; of its error only the message text is passed on.
  auto r = read_json_value<T>(v, read);
  if (!r) return Err(std::move(r).error().message);
  // r is local, so the record is moved out rather than copied, with its strings and any API key in
  // them.
  return std::move(*r);
}
}  // namespace

template <>
struct ArgDecoder<byok::SaveByokProviderInput> {
  static Result<byok::SaveByokProviderInput, std::string> decode(const Json& v) {
    return decode_record<byok::SaveByokProviderInput>(v, byok::read_save_provider_input);
  }
};
template <>
struct ArgDecoder<byok::TestByokConnectionInput> {
  static Result<byok::TestByokConnectionInput, std::string> decode(const Json& v) {
    return decode_record<byok::TestByokConnectionInput>(v, byok::read_test_connection_input);
  }
};
template <>
struct ArgDecoder<byok::ListByokModelsInput> {
  static Result<byok::ListByokModelsInput, std::string> decode(const Json& v) {
    return decode_record<byok::ListByokModelsInput>(v, byok::read_list_models_input);
  }
};

// One shared encode for the answer types below, which inherit it. The call is qualified, so
// argument-dependent lookup does not apply: a to_json overload for a new answer type must be
// declared in kv::byok by a header included above this template.
template <class T>
struct ByokToJson {
  static nlohmann::ordered_json encode(const T& v) { return byok::to_json(v); }
};
template <>
struct ToJson<AiSettingsView> : ByokToJson<AiSettingsView> {};
template <>
struct ToJson<byok::ProviderView> : ByokToJson<byok::ProviderView> {};
// Specialised for the single model; list_byok_models_command answers a vector of them.
template <>
struct ToJson<byok::ModelConfig> : ByokToJson<byok::ModelConfig> {};
template <>
struct ToJson<byok::ProviderPreset> : ByokToJson<byok::ProviderPreset> {};
template <>
struct ToJson<byok::ConnectionTestResult> : ByokToJson<byok::ConnectionTestResult> {};

}  // namespace kv::ipc

namespace kv::byok {

namespace {

// The view comes back without a Result, so this command has no ByokError to report.
Task<AiSettingsView> get_ai_settings_command(ByokService& state) {
  co_return co_await ai_settings_view(state);
}

// In these coroutines the inputs are taken by value, because the coroutine frame must own them
// across a suspension. The service is only referenced, so it has to outlive every task started
// here.
Task<Result<AiSettingsView>> set_default_ai_model_command(ModelSelection selection,
                                                          ByokService& state) {
  co_return to_command_result(co_await set_default_ai_model(state, std::move(selection)));
}

Task<Result<ProviderView>> save_byok_provider_command(SaveByokProviderInput input,
                                                      ByokService& state) {
  co_return to_command_result(co_await save_byok_provider(state, std::move(input)));
}

Task<Result<void>> delete_byok_provider_command(std::string provider_id, ByokService& state) {
  co_return to_command_result(co_await delete_byok_provider(state, std::move(provider_id)));
}

// Answers the provider's view, since the provider remains after its key is gone; deleting the
// provider itself answers no value.
Task<Result<ProviderView>> delete_byok_api_key_command(std::string provider_id,
                                                       ByokService& state) {
  co_return to_command_result(co_await delete_byok_api_key(state, std::move(provider_id)));
}

Task<Result<std::string>> reveal_byok_api_key_command(std::string provider_id, ByokService& state) {
  co_return to_command_result(co_await reveal_byok_api_key(state, std::move(provider_id)));
}

Task<Result<ConnectionTestResult>> test_byok_connection_command(TestByokConnectionInput input,
                                                                ByokService& state) {
  co_return to_command_result(co_await test_provider_connection(state, std::move(input)));
}

Task<Result<std::vector<ModelConfig>>> list_byok_models_command(ListByokModelsInput input,
                                                                ByokService& state) {
  co_return to_command_result(co_await list_provider_models(state, std::move(input)));
}

std::vector<ProviderPreset> list_byok_presets_command() { return bundled_byok_presets(); }

}  // namespace

void register_byok_commands(ipc::CommandTable& t) {
  const auto state = ipc::state<ByokService>("state");
  t.async("get_ai_settings", &get_ai_settings_command, state);
  // The argument descriptors follow the order of the wrapper's parameters: first the selection,
  // then the service.
  t.async("set_default_ai_model", &set_default_ai_model_command,
          ipc::arg<ModelSelection>("selection"), state);
  t.async("save_byok_provider", &save_byok_provider_command,
          ipc::arg<SaveByokProviderInput>("input"), state);
  // The argument name is "providerId" in camel case, whereas the keys inside the "input" records
  // are in snake case, such as "provider_id".
  t.async("delete_byok_provider", &delete_byok_provider_command,
          ipc::arg<std::string>("providerId"), state);
  t.async("delete_byok_api_key", &delete_byok_api_key_command, ipc::arg<std::string>("providerId"),
          state);
  t.async("reveal_byok_api_key", &reveal_byok_api_key_command, ipc::arg<std::string>("providerId"),
          state);
  t.async("test_byok_connection", &test_byok_connection_command,
          ipc::arg<TestByokConnectionInput>("input"), state);
  t.async("list_byok_models", &list_byok_models_command, ipc::arg<ListByokModelsInput>("input"),
          state);
  // Needs neither arguments nor the service, and does not suspend, hence the synchronous
  // registration.
  t.sync("list_byok_presets", &list_byok_presets_command);
}

}  // namespace kv::byok
