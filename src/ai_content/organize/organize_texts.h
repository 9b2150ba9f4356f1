// The fixed instruction texts of an organise run. Each is sent unchanged as
// (part of) one user message. The organising rules have CR LF line ends, the
// last line included; the three round templates are LF-separated without a
// final break and hold {{placeholders}} for render_template; the
// classification prompt has CR LF lines with a final CR LF and opens with
// "以下是新任务：" because it follows the organise dialogue.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ai_content/organize/scene.h"

namespace kv::ai_content {

extern const std::string_view kOrganizeRules;       // 3414 bytes
extern const std::string_view kSinglePassTemplate;  // 221 bytes: {{rules}}, {{text}}
extern const std::string_view kOutlineTemplate;     // 1340 bytes: {{rules}}, {{text}}
// 669 bytes: {{k}}, {{start}}, {{end}}, {{text}}, {{topics}}
extern const std::string_view kSectionTemplate;
// Answer keys "reason" and "scene", the six scene names.
extern const std::string_view kClassifyPrompt;

// A scene document's instructions. The five scene prompts open with
// "以下是新任务：" and name the headings of their document; the layout rules
// (opening "排版：") say what the document reader can show. All CR LF lines
// with a final CR LF.
extern const std::string_view kLayoutRules;
// None for Scene::Other, which has no document of its own.
std::optional<std::string_view> scene_prompt(Scene scene);
// The user message of a scene request: the scene prompt, a blank line
// ("\n\n"), then the layout rules.
std::optional<std::string> scene_request_text(Scene scene);

}  // namespace kv::ai_content
