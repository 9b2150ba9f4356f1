/*
 * One table serves both directions, so a stage's text parses back to the same stage; the match is
 * exact, case included, and unknown text gives none.
 */
#include "task/task_stage.h"

#include <array>
#include <utility>

namespace kv {
namespace {

constexpr std::array<std::pair<TaskStage, std::string_view>, 7> kStages{{
    {TaskStage::Preparing, "preparing"},
    {TaskStage::Decoding, "decoding"},
    {TaskStage::LoadingModel, "loading_model"},
    {TaskStage::DetectingSpeech, "detecting_speech"},
    {TaskStage::Diarizing, "diarizing"},
    {TaskStage::Transcribing, "transcribing"},
    {TaskStage::Finalizing, "finalizing"},
}};

}  // namespace

std::string_view task_stage_text(TaskStage stage) {
  for (const auto& [s, text] : kStages)
    if (s == stage) return text;
  // Reached only by a value that has no row in the table.
  return "preparing";
}

std::optional<TaskStage> parse_task_stage(std::string_view text) {
  for (const auto& [s, t] : kStages)
    if (t == text) return s;
  return std::nullopt;
}

}  // namespace kv
