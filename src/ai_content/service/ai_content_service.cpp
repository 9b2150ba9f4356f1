/*
 * Turns the provider and model ids of a request into a typed selection, back into ids, and finally
 * into a chat provider for one run. A selection goes through resolve_selection first, so the later
 * steps branch on the variant alone and compare no strings.
 */
#include "ai_content/service/ai_content_service.h"

namespace kv::ai_content {

// The official provider id is tested first, so a wrong model under it is refused and never taken
// for a configured provider. Otherwise only emptiness is checked: ids "a" and "b" give
// ByokSelection{"a", "b"}, whether or not such a provider exists.
Result<ResolvedSelection, AiContentError> resolve_selection(const ModelSelection& selection) {
  if (selection.provider_id == kOfficialProviderId) {
    if (selection.model_id == kOfficialProModel) return ResolvedSelection{OfficialSelection{true}};
    if (selection.model_id == kOfficialFlashModel)
      return ResolvedSelection{OfficialSelection{false}};
    return Err(AiContentError::InvalidSelection);
  }
  if (selection.provider_id.empty() || selection.model_id.empty())
    return Err(AiContentError::InvalidSelection);
  return ResolvedSelection{ByokSelection{selection.provider_id, selection.model_id}};
}

std::pair<std::string, std::string> selection_strings(const ResolvedSelection& selection) {
  if (const auto* o = std::get_if<OfficialSelection>(&selection))
    return {std::string(kOfficialProviderId),
            std::string(o->pro ? kOfficialProModel : kOfficialFlashModel)};
  // With neither alternative matching, std::get would throw, so another kind of selection needs
  // its own branch here.
  const auto& b = std::get<ByokSelection>(selection);
  return {b.provider_id, b.model_id};
}

AiProviderKind provider_kind(const ResolvedSelection& selection) {
  return std::holds_alternative<OfficialSelection>(selection) ? AiProviderKind::Official
                                                              : AiProviderKind::Byok;
}

AiContentService::AiContentService(AiContentServiceParts parts)
    : history_(std::move(parts.history)),
      results_(std::move(parts.pool)),
      resolve_provider_(std::move(parts.resolve_provider)),
      notify_(std::move(parts.notify)),
      official_(std::move(parts.official)),
      now_(std::move(parts.now)) {}

// The arguments are taken by value so that they live in the coroutine frame across the await.
Task<Result<std::unique_ptr<ChatProvider>>> AiContentService::resolve_chat_provider(
    std::string record_id, ResolvedSelection selection) {
  if (const auto* o = std::get_if<OfficialSelection>(&selection)) {
    if (!official_) co_return to_coded_error(AiContentError::OfficialUnavailable);
    co_return std::unique_ptr<ChatProvider>(
        std::make_unique<OfficialChatProvider>(std::move(record_id), official_, o->pro));
  }
  if (!resolve_provider_) co_return to_coded_error(AiContentError::OfficialUnavailable);
  co_return co_await resolve_provider_(std::move(selection));
}

}  // namespace kv::ai_content
