// The release manifest the update endpoint serves ("update.json"):
//
//   {"version": "0.6.0", "notes": "…", "pub_date": "2025-03-01T08:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/kestrovale-0.6.0.tar.zst",
//                                   "signature": "<base64 of the signature file>"}}}
//
// "notes" and "pub_date" may be absent or null; other keys are kept in the raw
// form and otherwise ignored. A platform's key (manifest_platform_key) only
// picks the entry: what a release is for is bound by its signature. The
// format is described in the README.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kv::updater {

struct PlatformRelease {
  std::string url;
  std::string signature;  // base64, as in the manifest
};

struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, PlatformRelease> platforms;
  std::string raw_json;  // the manifest as read, written back out as JSON text
};

// The manifest in `text`, or an error naming what is wrong ("the update
// manifest is not valid: …").
Result<UpdateManifest> parse_update_manifest(std::string_view text);

}  // namespace kv::updater
