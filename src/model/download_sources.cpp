/*
 * Lists the URLs a file can come from and decides their order. Candidates have the mirror at index
 * 0 and the hub, if there is one, at 1; speeds measured in that order become a ranking of indices,
 * which then rearranges the candidates and drops repeated addresses. Speeds and candidates must
 * therefore keep the same source order.
 */
#include "model/download_sources.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "platform/url_parser.h"

namespace kv::model {

std::vector<std::string> download_candidates(const RepositorySpec& repo, const RepoFile& file) {
  std::vector<std::string> out{file.mirror_url};
  if (repo.hub_base)
    out.push_back(*repo.hub_base + "/" + file.source_name.value_or(file.file_name));
  return out;
}

// Null when the repository lists no files.
const RepoFile* ranking_reference_file(const RepositorySpec& repo) {
  const RepoFile* best = nullptr;
  for (const auto& f : repo.files)
    if (!best || f.size >= best->size) best = &f;
  return best;
}

std::uint64_t probe_limit(const RepoFile& reference) {
  return std::min<std::uint64_t>(reference.size, 1024 * 1024);
}

std::vector<std::size_t> rank_by_speed(const std::vector<double>& speeds) {
  std::vector<std::size_t> order(speeds.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (speeds.size() < 2) return order;
  std::size_t best = 0;
  for (std::size_t i = 1; i < speeds.size(); ++i) {
    // Speeds are finite and never negative; the later index wins ties.
    if (speeds[i] >= speeds[best]) best = i;
  }
  // Source 0 keeps its place unless clearly beaten: speeds 100 and 140 leave the order 0, 1, while
  // 100 and 150 give 1, 0. If all speeds are 0, ties make the last index best, and the test above
  // zero keeps it from moving up.
  if (best != 0 && speeds[best] > 0.0 && speeds[best] >= 1.5 * speeds[0]) {
    // The others keep their relative order: speeds 10, 5, 30 give 2, 0, 1.
    order.erase(order.begin() + static_cast<std::ptrdiff_t>(best));
    order.insert(order.begin(), best);
  }
  return order;
}

std::string sources_log_line(const std::string& repository, const std::vector<std::size_t>& order,
                             const std::vector<double>& speeds) {
  std::vector<std::uint64_t> kib;
  for (double s : speeds) kib.push_back(s > 0 ? static_cast<std::uint64_t>(s / 1024.0) : 0);
  return fmt::format("[model][download] sources model={} order=[{}] kib_per_sec=[{}]", repository,
                     fmt::join(order, ", "), fmt::join(kib, ", "));
}

bool same_address(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto pa = platform::parse_http_url(a);
  auto pb = platform::parse_http_url(b);
  // If either text does not parse as a URL, the two count as different.
  return pa && pb && pa->href() == pb->href();
}

std::size_t distinct_address_count(const std::vector<std::string>& candidates) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    bool seen = false;
    for (std::size_t j = 0; j < i && !seen; ++j) seen = same_address(candidates[j], candidates[i]);
    if (!seen) ++n;
  }
  return n;
}

std::vector<std::string> ordered_sources(const std::vector<std::string>& candidates,
                                         const std::vector<std::size_t>& order) {
  std::vector<std::string> out;
  for (std::size_t i : order) {
    // A ranking may be longer than this file's list: order 1, 0 over a single candidate yields
    // just that one.
    if (i >= candidates.size()) continue;
    const auto& url = candidates[i];
    if (std::none_of(out.begin(), out.end(),
                     [&](const std::string& kept) { return same_address(kept, url); }))
      out.push_back(url);
  }
  return out;
}

}  // namespace kv::model
