// What a release is built for: the product, the platform and the processor
// architecture. A release's signature names all three (release_signature.h)
// and the updater installs only one made for the running program's own, so
// another platform's or product's signed build of the same version is refused.
//
//   const ReleaseTarget own = this_build_target();   // {"Kestrovale", "linux", "x86_64"}
//   manifest.platforms.find(manifest_platform_key(own));   // "linux-x86_64"
#pragma once

#include <string>
#include <string_view>

namespace kv::updater {

inline constexpr std::string_view kReleasePlatform = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kReleaseArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kReleaseArch = "aarch64";
#else
#error "the updater has no release architecture name for this processor"
#endif

struct ReleaseTarget {
  std::string product;   // the product name, as app_info::kProductName
  std::string platform;  // "linux"
  std::string arch;      // "x86_64", "aarch64"

  bool operator==(const ReleaseTarget&) const = default;
};

// The running program's own.
ReleaseTarget this_build_target();

// The key of the manifest's "platforms" entry for `target`: "linux-x86_64".
std::string manifest_platform_key(const ReleaseTarget& target);

}  // namespace kv::updater
