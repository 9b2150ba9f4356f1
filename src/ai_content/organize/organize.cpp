/*
 * Carries a transcript through one or more chat rounds to a joined document, with all progress
 * kept in the OrganizeJob that the caller holds. build_transcript_lines makes the lines, and
 * new_organize_job weighs them to choose a single round or an outline followed by section rounds.
 * The caller then alternates next_round, which renders a prompt on top of the rebuilt dialogue,
 * with accept_round_output, which files the answer. The position in the run is derived from the
 * stored outline and answers, not from a counter. An accepted outline fixes the line batches, and
 * finish_organize_job joins the answers once next_round returns none.
 */
#include "ai_content/organize/organize.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "ai_content/organize/organize_texts.h"
#include "base/bounded_json.h"
#include "base/unicode_text.h"

namespace kv::ai_content {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The code point starting at `i` (text is UTF-8; a stray byte reads as itself).
char32_t decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return b;
  // The lead byte gives the number of continuation bytes and the payload mask. For "中" (E4 B8 AD)
  // n is 2: 0xE4 & 0x0F is 4, then 0x138, then 0x4E2D.
  int n = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  char32_t c = n == 3 ? (b & 0x07) : n == 2 ? (b & 0x0F) : n == 1 ? (b & 0x1F) : b;
  // The size check ends a sequence cut off at the end of the text early instead of reading past
  // it.
  for (int k = 1; k <= n && i + k < s.size(); ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

char32_t first_char(std::string_view s) { return decode_at(s, 0); }

// Needs a non-empty text, since size() - 1 would wrap around. build_transcript_lines meets this by
// skipping blank segments before it stores or compares any text.
char32_t last_char(std::string_view s) {
  std::size_t i = s.size() - 1;
  while (i > 0 && is_continuation(static_cast<unsigned char>(s[i]))) --i;
  return decode_at(s, i);
}

// Besides ideographs and kana the ranges take in CJK punctuation (U+3002) and full-width forms
// (U+FF0C), so no space is put after a Chinese full stop or comma.
bool is_cjk(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x2FFFF);
}

struct Paragraph {
  std::optional<std::string> label;
  std::string text;
};

ChatMessage user(std::string content) { return {ChatRole::User, std::move(content)}; }
ChatMessage assistant(std::string content) { return {ChatRole::Assistant, std::move(content)}; }

// The answer text of finished round i.
const std::string* round_answer(const OrganizeJob& job, std::size_t i) {
  if (job.outline) {
    // With an outline, round 0 is the outline answer and section answers shift by one: round 3 is
    // answers[2].
    if (i == 0) return &job.outline->raw;
    return i - 1 < job.answers.size() ? &job.answers[i - 1].text : nullptr;
  }
  return i < job.answers.size() ? &job.answers[i].text : nullptr;
}

}  // namespace

nlohmann::ordered_json to_json(const GenerationProgress& p) {
  using S = GenerationProgress::Stage;
  // No default case: a value outside the enumerators falls through to the null result. The
  // counters are written for Section alone, as the other stages leave them at 0.
  switch (p.stage) {
    case S::Organizing:
      return {{"stage", "organizing"}};
    case S::Outlining:
      return {{"stage", "outlining"}};
    case S::Section:
      return {{"stage", "section"}, {"index", p.index}, {"total", p.total}};
    case S::Classifying:
      return {{"stage", "classifying"}};
  }
  return nullptr;
}

std::string debug_form(const GenerationProgress& p) {
  using S = GenerationProgress::Stage;
  switch (p.stage) {
    case S::Organizing:
      return "Organizing";
    case S::Outlining:
      return "Outlining";
    case S::Section:
      // Doubled braces are fmt's escape for one literal brace.
      return fmt::format("Section {{ index: {}, total: {} }}", p.index, p.total);
    case S::Classifying:
      return "Classifying";
  }
  return {};
}

namespace {
// Twice the exact weight: 2 per non-ASCII character, 1 per ASCII byte.
std::size_t twice_weight(std::string_view text) {
  std::size_t chars = 0, ascii = 0;
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) ++ascii;
    if (!is_continuation(b)) ++chars;
  }
  // Kept doubled so that half units stay whole numbers. "ab中" has 3 characters, 2 of them ASCII: 2
  // * 1 + 2 = 4, which is a weight of 2.
  return 2 * (chars - ascii) + ascii;
}
}  // namespace

std::size_t text_weight(std::string_view text) { return twice_weight(text) / 2; }

std::size_t text_weight(std::span<const std::string> lines) {
  // Summed exactly, so that rounding per line does not leak into the total.
  std::size_t twice = lines.empty() ? 0 : lines.size() - 1;  // the line feeds
  // For the lines "a" and "b" this gives 1 for the line feed plus 1 + 1, so 3 and a weight of 1;
  // rounding each line first would have given 0.
  for (const std::string& l : lines) twice += twice_weight(l);
  return twice / 2;
}

Result<std::vector<std::string>, AiContentError> build_transcript_lines(
    std::span<const history::TranscriptSegment> segments, std::string_view speaker_label) {
  std::vector<Paragraph> paragraphs;
  for (const history::TranscriptSegment& seg : segments) {
    const std::string_view text = trim_unicode_white_space(seg.text);
    // A blank segment is dropped before the label is looked at, so it doesn't break up a
    // paragraph: the segments around it can still merge.
    if (text.empty()) continue;
    std::optional<std::string> label;
    // A name wins over the numbered label. Segments without a speaker have no label and compare
    // equal to each other, so they merge too.
    if (seg.speaker) {
      label = seg.speaker_name ? *seg.speaker_name
                               : fmt::format("{} {}", speaker_label, unsigned{*seg.speaker});
    }
    if (!paragraphs.empty()) {
      Paragraph& prev = paragraphs.back();
      // The weight tested is that of the paragraph before the addition. One at exactly 349 still
      // takes the next segment whole, whatever that weighs, so a merged paragraph can end up well
      // above 349.
      if (prev.label == label && text_weight(prev.text) <= kParagraphMergeMaxWeight) {
        // One CJK character at the seam is enough to leave out the space: "hello" and "world"
        // become "hello world", while "你好" and "world" are joined directly.
        if (!is_cjk(last_char(prev.text)) && !is_cjk(first_char(text))) prev.text += ' ';
        prev.text += text;
        continue;
      }
    }
    paragraphs.push_back({std::move(label), std::string(text)});
  }
  if (paragraphs.empty()) return Err(AiContentError::EmptySource);
  std::vector<std::string> lines;
  lines.reserve(paragraphs.size());
  for (Paragraph& p : paragraphs)
    lines.push_back(p.label ? *p.label + ": " + p.text : std::move(p.text));
  // Measured on the finished lines, so labels and line feeds count towards the limit; exactly
  // 30000 still passes.
  if (text_weight(lines) > kMaxSourceWeight) return Err(AiContentError::InputTooLong);
  return lines;
}

bool lines_equal(std::span<const std::string> a, std::span<const std::string> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

OrganizeJob new_organize_job(std::vector<std::string> lines, std::string provider_id,
                             std::string model_id, std::string fingerprint) {
  OrganizeJob job;
  // Has to come before the lines are moved into the job, or an empty list would be weighed.
  job.single_pass = text_weight(lines) <= kSinglePassMaxWeight;
  job.lines = std::move(lines);
  job.provider_id = std::move(provider_id);
  job.model_id = std::move(model_id);
  job.fingerprint = std::move(fingerprint);
  return job;
}

std::string render_template(std::string_view text, TemplateValues values) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find("{{", i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    const std::size_t close = text.find("}}", open + 2);
    if (close != std::string_view::npos) {
      const std::string_view name = text.substr(open + 2, close - open - 2);
      const auto it = std::find_if(values.begin(), values.end(),
                                   [&](const auto& kv) { return kv.first == name; });
      if (it != values.end()) {
        out.append(it->second);
        i = close + 2;
        continue;
      }
    }
    // Only the two braces are copied and the scan resumes right behind them, so a later
    // placeholder is still found. In "{{x {{k}}" the first name read is "x {{k", which is unknown;
    // the second pass starts at "x " and fills in k.
    out.append("{{");
    i = open + 2;
  }
  return out;
}

std::string number_lines(std::span<const std::string> lines, std::size_t first, std::size_t last) {
  std::string out;
  // The bounds on i make a first of 0 or one past the end yield an empty string, and cut a too
  // large last at the final line. The number printed is the position in the whole transcript, so
  // section prompts use the same numbers as the outline.
  for (std::size_t i = first; i <= last && i >= 1 && i <= lines.size(); ++i) {
    if (i != first) out += '\n';
    out += fmt::format("[S{}] ", i);
    out += lines[i - 1];
  }
  return out;
}

std::vector<std::string> section_topics(std::span<const OutlineSection> sections, LineBatch batch) {
  std::vector<std::string> out;
  for (const OutlineSection& s : sections) {
    if (s.start > batch.end || s.end < batch.start) continue;
    // The range is clipped to the batch: a section over 5–20 in the batch 10–15 is listed as
    // S10–S15, with the suffix below because it began at 5.
    std::string line = fmt::format("- S{}\u2013S{}\u300c{}\u300d", std::max(s.start, batch.start),
                                   std::min(s.end, batch.end), s.title);
    if (s.start < batch.start) line += "（接上一节）";
    out.push_back(std::move(line));
  }
  return out;
}

std::optional<std::string> render_round_prompt(const OrganizeJob& job, std::size_t k) {
  if (job.single_pass) {
    // A single-pass job has round 0 and no other; the none returned for round 1 is what ends the
    // caller's loop.
    if (k != 0) return std::nullopt;
    std::string text;
    for (std::size_t i = 0; i < job.lines.size(); ++i) {
      if (i) text += '\n';
      text += job.lines[i];
    }
    const std::pair<std::string_view, std::string_view> v[] = {{"rules", kOrganizeRules},
                                                               {"text", text}};
    return render_template(kSinglePassTemplate, v);
  }
  if (k == 0) {
    const std::string text = number_lines(job.lines, 1, job.lines.size());
    const std::pair<std::string_view, std::string_view> v[] = {{"rules", kOrganizeRules},
                                                               {"text", text}};
    return render_template(kOutlineTemplate, v);
  }
  // None both before the outline is accepted and after the last batch. Valid section rounds run
  // from 1 to batches.size(), round k taking batches[k - 1].
  if (!job.outline || k > job.outline->batches.size()) return std::nullopt;
  const LineBatch b = job.outline->batches[k - 1];
  // Named strings, because the value table below holds views that must stay valid until
  // render_template returns.
  const std::string ks = std::to_string(k), start = std::to_string(b.start),
                    end = std::to_string(b.end);
  const std::string text = number_lines(job.lines, b.start, b.end);
  std::string topics;
  for (const std::string& t : section_topics(job.outline->sections, b)) {
    if (!topics.empty()) topics += '\n';
    topics += t;
  }
  // The organising rules are not among the values: the model has them from the outline prompt,
  // which build_conversation puts in front of each section round.
  const std::pair<std::string_view, std::string_view> v[] = {
      {"k", ks}, {"start", start}, {"end", end}, {"text", text}, {"topics", topics}};
  return render_template(kSectionTemplate, v);
}

// Prompts are rendered again instead of being stored. This repeats what was sent as long as the
// job's lines and outline stay unchanged. Stopping at the first missing prompt or answer keeps
// user and assistant messages strictly paired.
std::vector<ChatMessage> build_conversation(const OrganizeJob& job, std::size_t k) {
  std::vector<ChatMessage> out;
  for (std::size_t i = 0; i < k; ++i) {
    auto prompt = render_round_prompt(job, i);
    const std::string* answer = round_answer(job, i);
    if (!prompt || !answer) break;
    out.push_back(user(std::move(*prompt)));
    out.push_back(assistant(*answer));
  }
  return out;
}

std::optional<OrganizeRound> next_round(const OrganizeJob& job) {
  // The number of finished rounds, which is also the 0-based number of the next one. With an
  // outline and two section answers k is 3; as the outline was round 0, that is also the 1-based
  // section number reported as progress.
  const std::size_t k = job.answers.size() + (job.outline ? 1 : 0);
  auto prompt = render_round_prompt(job, k);
  if (!prompt) return std::nullopt;
  OrganizeRound round;
  if (job.single_pass) {
    round.progress = {GenerationProgress::Stage::Organizing};
  } else if (!job.outline) {
    round.progress = {GenerationProgress::Stage::Outlining};
  } else {
    round.progress = GenerationProgress::section(k, job.outline->batches.size());
    round.purpose = RequestPurpose::Light;
  }
  round.messages = build_conversation(job, k);
  round.messages.push_back(user(std::move(*prompt)));
  return round;
}

// Checks the shape of one entry and not its range: a start beyond the transcript or after the end
// passes, and accept_round_output deals with it.
std::optional<OutlineSection> parse_outline_section(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto start = value.find("start"), end = value.find("end"), title = value.find("title");
  if (start == value.end() || end == value.end() || title == value.end()) return std::nullopt;
  // Integers only: 1.0 and 1e2 parse as floating point and are refused.
  auto read = [](const nlohmann::json& v) -> std::optional<std::size_t> {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::int64_t>();
    return std::nullopt;
  };
  const auto s = read(*start), e = read(*end);
  if (!s || !e || !title->is_string()) return std::nullopt;
  const std::string_view t = trim_unicode_white_space(title->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return OutlineSection{std::string(t), *s, *e};
}

std::vector<LineBatch> cut_batches(std::span<const std::size_t> w,
                                   std::span<const std::size_t> section_starts) {
  const std::size_t n = w.size();
  std::vector<LineBatch> out;
  if (n == 0) return out;
  std::vector<std::size_t> prefix(n + 1, 0);  // prefix[i] = w(1) + ... + w(i)
  for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + w[i];
  auto weight = [&](std::size_t a, std::size_t b) {
    // The weight of lines a..b joined by b - a line feeds at one half each, rounded up: four lines
    // have three line feeds, 3 - 3 / 2 = 2.
    return prefix[b] - prefix[a - 1] + (b - a) - (b - a) / 2;
  };
  std::size_t d = 1, c = 2;
  for (;;) {
    // Reached only for a single line, where the first window end, 2, is already past the end.
    if (c > n) {
      out.push_back({d, n});
      return out;
    }
    const bool last = c >= n;
    if (weight(d, c) <= kBatchMaxWeight) {
      if (last) {
        out.push_back({d, n});
        return out;
      }
      ++c;
      continue;
    }
    // The greatest section start in (d, c], else c.
    std::size_t best = 0;
    for (std::size_t s : section_starts)
      if (s > d && s <= c) best = std::max(best, s);
    // Both choices are greater than d, so each batch holds at least one line and the loop moves
    // forward.
    const std::size_t j = best ? best : c;
    out.push_back({d, j - 1});
    d = j;
    c = std::min(c + 1, n);
    if (last) {
      out.push_back({d, n});
      return out;
    }
  }
}

Result<void, AiContentError> accept_round_output(OrganizeJob& job, ChatOutput answer) {
  // Single-pass and section answers are filed unread; only an outline has to be parsed.
  if (job.single_pass || job.outline) {
    job.answers.push_back(std::move(answer));
    return {};
  }
  const std::string& text = answer.text;
  // Taking the outermost braces drops code fences or prose around the JSON.
  const std::size_t open = text.find('{'), close = text.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close <= open)
    return Err(AiContentError::InvalidOutput);
  const auto parsed = parse_json_bounded(std::string_view(text).substr(open, close + 1 - open));
  if (!parsed) return Err(AiContentError::InvalidOutput);
  const nlohmann::json& doc = *parsed;
  std::vector<OutlineSection> candidates;
  if (doc.is_object()) {
    const auto it = doc.find("sections");
    if (it != doc.end() && it->is_array())
      for (const nlohmann::json& e : *it)
        if (auto s = parse_outline_section(e)) candidates.push_back(std::move(*s));
  }
  // Stable, so sections with the same start keep the order of the answer.
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const OutlineSection& a, const OutlineSection& b) { return a.start < b.start; });
  const std::size_t n = job.lines.size();
  std::vector<OutlineSection> kept;
  std::size_t next = 1;
  for (OutlineSection& s : candidates) {
    if (next > n) break;
    if (s.end < next) continue;
    const std::size_t end = std::min(s.end, n);
    kept.push_back({std::move(s.title), next, end});
    next = end + 1;
  }
  if (kept.empty()) return Err(AiContentError::InvalidOutput);
  // Gives lines the outline left over at the end to its last section.
  kept.back().end = n;
  std::vector<std::size_t> weights, starts;
  weights.reserve(n);
  for (const std::string& l : job.lines) weights.push_back(text_weight(l));
  for (const OutlineSection& s : kept) starts.push_back(s.start);
  Outline outline;
  outline.raw = text;
  outline.batches = cut_batches(weights, starts);
  outline.sections = std::move(kept);
  // Assigned last, so the failure returns above leave the job as it was. From here on next_round
  // hands out section rounds.
  job.outline = std::move(outline);
  return {};
}

std::string join_sections(const OrganizeJob& job) {
  std::string out;
  for (std::size_t i = 0; i < job.answers.size(); ++i) {
    if (i) out += "\n\n";
    out += job.answers[i].text;
  }
  return out;
}

Result<OrganizedDocument, AiContentError> finish_organize_job(const OrganizeJob& job) {
  // An outline is not stored in answers, so a job that stopped right after it fails here. Whether
  // all batches were answered is not checked; running next_round until it returns none ensures
  // that.
  if (job.answers.empty()) return Err(AiContentError::InvalidOutput);
  const ChatOutput& last = job.answers.back();
  return OrganizedDocument{join_sections(job), last.model, last.byok_provider_id,
                           last.byok_provider_name};
}

}  // namespace kv::ai_content
