/*
 * Fills a release target from constants and joins platform and architecture, without the product,
 * into the manifest key.
 */
#include "platform/updater/release_target.h"

#include "base/app_info.h"

namespace kv::updater {

ReleaseTarget this_build_target() {
  return {app_info::kProductName, std::string(kReleasePlatform), std::string(kReleaseArch)};
}

std::string manifest_platform_key(const ReleaseTarget& target) {
  return target.platform + "-" + target.arch;
}

}  // namespace kv::updater
