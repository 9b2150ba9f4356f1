// The text side of an organise run, as pure functions: the labelled
// transcript lines, the weight every limit is measured in, the choice between
// one round and an outline followed by section rounds, each round's prompt,
// the reading of the outline into sections and line batches, and the joining
// of the answers into the document.
//
//   auto lines = build_transcript_lines(result.segments, "说话人");   // or EmptySource /
//   InputTooLong OrganizeJob job = new_organize_job(*lines, provider_id, model_id, fingerprint);
//   while (auto round = next_round(job)) {
//     auto answer = co_await provider.stream_chat(round->messages, purpose_number(round->purpose),
//     sink); if (auto ok = accept_round_output(job, *answer); !ok) ...;      // InvalidOutput
//   }
//   auto doc = finish_organize_job(job);
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai_content/ai_content_error.h"
#include "ai_content/byok/config.h"
#include "ai_content/chat_provider.h"
#include "base/result.h"
#include "history/records.h"

namespace kv::ai_content {

// Limits, in weight units.
inline constexpr std::size_t kMaxSourceWeight = 30000;     // more: InputTooLong
inline constexpr std::size_t kSinglePassMaxWeight = 8000;  // at most: one round
inline constexpr std::size_t kBatchMaxWeight = 4000;       // a section round's lines
inline constexpr std::size_t kParagraphMergeMaxWeight = 349;

// What a round is for; the vendor's service turns it into a reasoning effort.
enum class RequestPurpose : std::uint8_t { Deep = 0, Standard = 1, Light = 2 };
inline std::uint8_t purpose_number(RequestPurpose p) { return static_cast<std::uint8_t>(p); }

// The stage of a running generation, as the frontend reads it.
struct GenerationProgress {
  enum class Stage : std::uint8_t { Organizing, Outlining, Section, Classifying };
  Stage stage = Stage::Organizing;
  std::size_t index = 0;  // Section: 1-based round
  std::size_t total = 0;  // Section: number of section rounds
  bool operator==(const GenerationProgress&) const = default;

  static GenerationProgress section(std::size_t index, std::size_t total) {
    return {Stage::Section, index, total};
  }
};
// {"stage":"organizing"}, {"stage":"section","index":n,"total":m}, ...
nlohmann::ordered_json to_json(const GenerationProgress& p);
// The log form: "Organizing", "Section { index: 2, total: 4 }", ...
std::string debug_form(const GenerationProgress& p);

// Weight: characters minus half the ASCII bytes, rounded down (an ASCII
// character weighs one half, any other one).
std::size_t text_weight(std::string_view text);
std::size_t text_weight(std::span<const std::string> lines);  // joined by LF

// Lines, one per paragraph: "<label>: <text>" or the text alone. Consecutive
// segments of one label merge while the paragraph weighs at most 349.
Result<std::vector<std::string>, AiContentError> build_transcript_lines(
    std::span<const history::TranscriptSegment> segments, std::string_view speaker_label);
bool lines_equal(std::span<const std::string> a, std::span<const std::string> b);

struct OutlineSection {
  std::string title;
  std::size_t start = 0, end = 0;  // 1-based, inclusive
  bool operator==(const OutlineSection&) const = default;
};
struct LineBatch {
  std::size_t start = 0, end = 0;  // 1-based, inclusive
  bool operator==(const LineBatch&) const = default;
};
struct Outline {
  std::string raw;  // the outline answer, unchanged
  std::vector<OutlineSection> sections;
  std::vector<LineBatch> batches;
};

struct OrganizeJob {
  std::vector<std::string> lines;
  std::string provider_id, model_id, fingerprint;  // who answers: the resume check
  std::vector<ChatOutput> answers;                 // single pass: one; else one per batch
  std::optional<Outline> outline;
  bool single_pass = true;
};

struct OrganizeRound {
  GenerationProgress progress;
  RequestPurpose purpose = RequestPurpose::Standard;
  std::vector<ChatMessage> messages;
};

struct OrganizedDocument {
  std::string markdown;
  std::string model;
  std::optional<std::string> byok_provider_id, byok_provider_name;
};

OrganizeJob new_organize_job(std::vector<std::string> lines, std::string provider_id,
                             std::string model_id, std::string fingerprint);
// The next round to send, or none when the run is complete.
std::optional<OrganizeRound> next_round(const OrganizeJob& job);
// The user prompt of round k (0-based), or none when there is no such round.
std::optional<std::string> render_round_prompt(const OrganizeJob& job, std::size_t k);
// Rounds 0..k-1: each one's prompt, then its answer (round 0 of a multi-round
// job answers with the outline's raw text).
std::vector<ChatMessage> build_conversation(const OrganizeJob& job, std::size_t k);
// Files a round's answer; the outline answer is read into sections and
// batches. InvalidOutput leaves the job unchanged.
Result<void, AiContentError> accept_round_output(OrganizeJob& job, ChatOutput answer);
std::string join_sections(const OrganizeJob& job);  // answers joined by "\n\n"
Result<OrganizedDocument, AiContentError> finish_organize_job(const OrganizeJob& job);

// One left-to-right pass; an unknown name or a lone "{{" stays as written and
// values are never scanned again.
using TemplateValues = std::span<const std::pair<std::string_view, std::string_view>>;
std::string render_template(std::string_view text, TemplateValues values);
// "[S<i>] <line i>" for i in first..last, joined by LF.
std::string number_lines(std::span<const std::string> lines, std::size_t first, std::size_t last);
// "- S<a>–S<b>「<title>」" per section overlapping the batch, "（接上一节）" when
// the section began before it.
std::vector<std::string> section_topics(std::span<const OutlineSection> sections, LineBatch batch);
// {"start": n, "end": m, "title": "..."}: non-negative integers and a title
// that is not blank once trimmed.
std::optional<OutlineSection> parse_outline_section(const nlohmann::json& value);
// Line batches of at most 4000 weight (a heavier line alone), cut before the
// last section start inside an overflowing window when there is one.
std::vector<LineBatch> cut_batches(std::span<const std::size_t> line_weights,
                                   std::span<const std::size_t> section_starts);

}  // namespace kv::ai_content
