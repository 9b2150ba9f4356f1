// The product's fixed names. The identifier names the per-user folders, the
// crash log's fallback file and the credential-store service: every copy must
// come from here so they stay equal.
#pragma once

namespace kv::app_info {

inline constexpr const char* kProductName = "Kestrovale";
inline constexpr const char* kVersion = "0.5.1";
inline constexpr const char* kIdentifier = "com.kestrovale.desktop";
inline constexpr const char* kUserAgent = "kestrovale/0.5.1";

}  // namespace kv::app_info
