/*
 * Maps each AI content failure to its fixed variant, code and message, and turns it into the error
 * a command returns. The enum value itself selects the row of one constant table, and the text is
 * copied only when a CodedError is built. On the way out, a CodedError is cut down to code and
 * message, without the variant, and then written as JSON.
 */
#include "ai_content/ai_content_error.h"

#include <array>
#include <nlohmann/json.hpp>

namespace kv::ai_content {

namespace {
struct Entry {
  std::string_view variant, code, message;
};
// In variant order; the codes are not in order (416017 and 416010 sit apart).
constexpr std::array<Entry, 16> kEntries = {{
    {"RecordNotFound", "416001", "转写记录不存在"},
    {"SourceReadFailed", "416002", "无法读取转写原文，请重试"},
    {"EmptySource", "416003", "原文为空，无法生成 AI 内容"},
    {"InputTooLong", "416004",
     "AI 整理单次最多支持约 3 万汉字或 1 万英文单词，当前文本超出限制，请拆分后重试"},
    {"InvalidSelection", "416005", "请选择已配置的服务商和模型"},
    {"OfficialUnavailable", "416006", "官方 AI 服务尚未开放"},
    {"InvalidOutput", "416007", "AI 返回的内容无效，请重新生成"},
    {"OutputTruncated", "416017", "整理内容超出长度上限，请缩短原文后重试"},
    {"ReadFailed", "416008", "无法读取 AI 内容，请重试"},
    {"SaveFailed", "416009", "AI 内容保存失败，请重试"},
    {"OfficialBusy", "416013", "官方 AI 服务繁忙，请稍后重试"},
    {"OfficialConcurrencyLimit", "416019", "同时进行的 AI 整理已达上限，请等待完成后再试"},
    {"OfficialFailed", "416014", "官方 AI 生成未完成，请稍后重试"},
    {"OfficialModelUnavailable", "416016", "所选官方模型暂不可用"},
    {"Interrupted", "416010", "AI 生成意外中断，请重新生成"},
    {"SceneUnavailable", "416020", "当前整理结果没有可生成的内容，请重新整理后再试"},
}};
// The cast makes the enum value the row number, so enum and table must change together.
// OutputTruncated is the eighth enumerator, value 7, and kEntries[7] holds 416017; a row moved on
// its own would give other failures the wrong code.
const Entry& entry(AiContentError e) { return kEntries[static_cast<std::size_t>(e)]; }
}  // namespace

std::string_view ai_content_error_code(AiContentError e) { return entry(e).code; }
std::string_view ai_content_error_message(AiContentError e) { return entry(e).message; }
std::string_view ai_content_error_variant(AiContentError e) { return entry(e).variant; }

CodedError to_coded_error(AiContentError e) {
  const Entry& x = entry(e);
  return CodedError(std::string(x.code), std::string(x.message), std::string(x.variant));
}

AiErrorInfo ai_error_info(const CodedError& e) { return {e.code(), e.message()}; }

// ordered_json keeps insertion order, so "code" comes before "message" in the text.
nlohmann::ordered_json to_json(const AiErrorInfo& info) {
  return nlohmann::ordered_json{{"code", info.code}, {"message", info.message}};
}

}  // namespace kv::ai_content
