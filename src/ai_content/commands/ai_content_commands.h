// The AI document commands of a transcript page: get_ai_content_state and
// start_ai_generation for the organised document, get_ai_scene_state and
// start_ai_scene_generation for the document of its scene (asynchronous, with
// the AiContentService as `state`).
// A start answers at once; the run goes on in the background and announces
// each change with "ai-content://changed" {"task_id"}.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "ai_content/repository/ai_results_repository.h"
#include "ai_content/service/ai_content_service.h"

namespace kv::ipc {
class CommandTable;
}

namespace kv::ai_content {

// {"current_result","is_generating","draft","thinking","progress","error"};
// empty texts are null.
nlohmann::ordered_json ai_content_state_json(const std::optional<AiResult>& stored,
                                             const GenerationEntry* entry);

Task<Result<nlohmann::ordered_json>> get_ai_content_state(AiContentService& service,
                                                          std::string task_id);
Task<Result<nlohmann::ordered_json>> start_ai_generation(AiContentService& service,
                                                         std::string task_id,
                                                         ModelSelection selection,
                                                         std::string speaker_label);

// {"current_result","is_generating","draft","thinking","error"}.
nlohmann::ordered_json ai_scene_state_json(const std::optional<AiSceneResult>& stored,
                                           const SceneGenerationEntry* entry);

Task<Result<nlohmann::ordered_json>> get_ai_scene_state(AiContentService& service,
                                                        std::string task_id);
// The selection is checked before anything else; a run already going is
// announced again and answered, not started twice.
Task<Result<nlohmann::ordered_json>> start_ai_scene_generation(AiContentService& service,
                                                               std::string task_id,
                                                               ModelSelection selection);

void register_ai_content_commands(ipc::CommandTable& table);

}  // namespace kv::ai_content
