// The fixed instruction texts of an organise run. Each is sent unchanged as
// (part of) one user message. The organising rules have CR LF line ends, the
// last line included; the three round templates are LF-separated without a
// final break and hold {{placeholders}} for render_template; the
// classification prompt has CR LF lines with a final CR LF and opens with
// "以下是新任务：" because it follows the organise dialogue.
#pragma once

#include <string_view>

namespace kv::ai_content {

extern const std::string_view kOrganizeRules;       // 3414 bytes
extern const std::string_view kSinglePassTemplate;  // 221 bytes: {{rules}}, {{text}}
extern const std::string_view kOutlineTemplate;     // 1340 bytes: {{rules}}, {{text}}
// 669 bytes: {{k}}, {{start}}, {{end}}, {{text}}, {{topics}}
extern const std::string_view kSectionTemplate;
// Answer keys "reason" and "scene", the six scene names.
extern const std::string_view kClassifyPrompt;

}  // namespace kv::ai_content
