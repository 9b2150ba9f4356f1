/*
 * Reads the manifest's JSON text into a plain struct, checking the type of each key it uses and
 * stopping at the first that does not fit. It checks form only: the version is not parsed here,
 * nor is a signature decoded.
 */
#include "platform/updater/update_manifest.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "base/bounded_json.h"

namespace kv::updater {
namespace {

CodedError invalid(const std::string& why) {
  return plain_error(fmt::format("the update manifest is not valid: {}", why));
}

}  // namespace

Result<UpdateManifest> parse_update_manifest(std::string_view text) {
  auto parsed = parse_ordered_json_bounded(text);
  if (!parsed) return invalid(parsed.error().message);
  const nlohmann::ordered_json& m = *parsed;
  if (!m.is_object()) return invalid("expected an object");
  UpdateManifest out;
  auto version = m.find("version");
  if (version == m.end() || !version->is_string()) return invalid("\"version\" must be a text");
  out.version = version->get<std::string>();
  for (const char* key : {"notes", "pub_date"}) {
    auto it = m.find(key);
    // Absent and null both leave the field unset; another type than text is an error.
    if (it == m.end() || it->is_null()) continue;
    if (!it->is_string()) return invalid(fmt::format("\"{}\" must be a text", key));
    (std::string_view(key) == "notes" ? out.notes : out.pub_date) = it->get<std::string>();
  }
  auto platforms = m.find("platforms");
  if (platforms == m.end() || !platforms->is_object())
    return invalid("\"platforms\" must be an object");
  // Each platform's entry is checked, not just the running one's, so a single malformed entry
  // refuses the whole manifest.
  for (auto it = platforms->begin(); it != platforms->end(); ++it) {
    const auto& entry = it.value();
    if (!entry.is_object()) return invalid(fmt::format("platform \"{}\" must be an object", it.key()));
    auto url = entry.find("url");
    auto sig = entry.find("signature");
    if (url == entry.end() || !url->is_string() || sig == entry.end() || !sig->is_string())
      return invalid(fmt::format("platform \"{}\" needs a \"url\" and a \"signature\"", it.key()));
    out.platforms[it.key()] = PlatformRelease{url->get<std::string>(), sig->get<std::string>()};
  }
  // Written from the parsed document, so keys this function does not use are still in it, in their
  // original order.
  out.raw_json = m.dump();
  return out;
}

}  // namespace kv::updater
