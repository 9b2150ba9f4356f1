/*
 * Admission and lookup meet in one set of canonical path strings guarded by mu_. admit_file
 * resolves symlinks on disk before inserting, and resolve accepts only text that already is its
 * own canonical form and is in that set. asset_url_path touches neither disk nor set: it turns a
 * URL into a path that must still pass resolve.
 */
#include "app/path_scope.h"

#include <fmt/core.h>

#include "assets/asset_serving.h"

namespace kv::app {
namespace fs = std::filesystem;
namespace {

// Compares whole components between slashes, so "/a/../b" is caught while "/a/..b" passes.
bool has_dot_component(std::string_view p) {
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view c = p.substr(start, end - start);
    if (c == ".." || c == ".") return true;
    start = end + 1;
  }
  return false;
}

CodedError forbidden(std::string_view raw) {
  std::string shown(raw);
  for (char& c : shown)
    if (c == '\0') c = '?';
  return plain_error(fmt::format("forbidden path: {}", shown));
}

}  // namespace

Status PathScope::admit(const fs::path& file) {
  auto r = admit_file(file);
  if (!r) return std::move(r).error();
  return {};
}

Result<fs::path> PathScope::admit_file(const fs::path& file) {
  std::error_code ec;
  fs::path canon = fs::canonical(file, ec);
  if (ec) return plain_error(fmt::format("cannot admit {}: {}", file.string(), ec.message()));
  if (!fs::is_regular_file(canon, ec))
    return plain_error(fmt::format("not a file: {}", file.string()));
  std::lock_guard lock(mu_);
  admitted_.insert(canon.string());
  return canon;
}

Result<fs::path> PathScope::resolve(std::string_view raw) const {
  if (raw.find('\0') != std::string_view::npos || raw.empty() || raw.front() != '/' ||
      has_dot_component(raw))
    return forbidden(raw);
  std::error_code ec;
  const fs::path canon = fs::canonical(fs::path(std::string(raw)), ec);
  // The text itself must be canonical: "/u//a.wav" is refused although it names the admitted
  // "/u/a.wav". A file deleted since its admission fails here too, through ec.
  if (ec || canon.string() != raw) return forbidden(raw);
  std::lock_guard lock(mu_);
  if (!admitted_.count(canon.string())) return forbidden(raw);
  return canon;
}

bool PathScope::empty() const {
  std::lock_guard lock(mu_);
  return admitted_.empty();
}

Result<std::string> asset_url_path(std::string_view url) {
  constexpr std::string_view kPrefix = "asset://localhost/";
  if (url.substr(0, kPrefix.size()) != kPrefix) return forbidden(url);
  std::string_view rest = url.substr(kPrefix.size());
  // Cut before decoding, so that a "%3F" belonging to a file name is not taken for the start of a
  // query.
  if (const auto q = rest.find_first_of("?#"); q != std::string_view::npos)
    rest = rest.substr(0, q);
  std::string decoded = assets::percent_decode_lossy(rest);
  // Both "asset://localhost/%2Fhome%2F..." and "asset://localhost/home/..." name /home/...
  if (decoded.empty() || decoded.front() != '/') decoded.insert(decoded.begin(), '/');
  // Checked on the decoded text, because "%2E%2E" shows no dot component until then.
  if (decoded.find('\0') != std::string::npos || has_dot_component(decoded))
    return forbidden(decoded);
  return decoded;
}

}  // namespace kv::app
