// Where a pinned file can be fetched from, and the order in which the sources
// of one repository are tried.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transcription_models/catalogue.h"

namespace kv::model {

// [mirror_url, hub_base + "/" + (the file's name at the source)]; the second
// only when the repository has a hub base. A file published in one place only
// keeps both entries (they are then the same URL; `ordered_sources` lists it once).
std::vector<std::string> download_candidates(const RepositorySpec& repo, const RepoFile& file);

// The file whose sources are probed: the largest; on equal sizes the last.
const RepoFile* ranking_reference_file(const RepositorySpec& repo);
// The probe's byte limit: the reference file's size, at most 1 MiB.
std::uint64_t probe_limit(const RepoFile& reference);

// The order of sources from their measured speeds (bytes per second, in
// source order): 0, 1, ... unless the fastest (the later index on ties) is
// not 0, above 0 and at least 1.5 times source 0, which then moves first.
std::vector<std::size_t> rank_by_speed(const std::vector<double>& speeds);

// "[model][download] sources model=<repo> order=[1, 0] kib_per_sec=[12, 300]"
// (speeds in source order, KiB/s truncated).
std::string sources_log_line(const std::string& repository, const std::vector<std::size_t>& order,
                             const std::vector<double>& speeds);

// Whether two sources name one address: equal once parsed and serialised
// (scheme and host case, a default port, dot segments), else equal as text.
bool same_address(const std::string& a, const std::string& b);

// How many different addresses `candidates` names.
std::size_t distinct_address_count(const std::vector<std::string>& candidates);

// `candidates` rearranged by `order` (indices beyond the list are skipped); an
// address already in the list is not listed again, so a file published in one
// place is tried once per download, not once per source entry.
std::vector<std::string> ordered_sources(const std::vector<std::string>& candidates,
                                         const std::vector<std::size_t>& order);

}  // namespace kv::model
