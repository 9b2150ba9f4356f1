/*
 * Scans a CPU directory, collects distinct core identities in a set and maps the set's size to a
 * thread count from 1 to 4. A directory that cannot be opened, or one without usable entries,
 * travels on as an empty optional and ends as 4. Nothing is cached, so each default lookup reads
 * the directory again.
 */
#include "transcribe_core/asr/intra_threads.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <string>
#include <utility>

namespace kv {
namespace {

std::optional<long long> read_number(const std::filesystem::path& file) {
  std::ifstream in(file);
  long long v = 0;
  if (!(in >> v)) return std::nullopt;
  return v;
}

// "cpu" followed by digits only (not "cpufreq", "cpuidle").
bool is_cpu_entry(const std::string& name) {
  // The bare name "cpu" has to be refused here, because all_of is true for an empty range.
  if (name.size() <= 3 || name.compare(0, 3, "cpu") != 0) return false;
  return std::all_of(name.begin() + 3, name.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

std::optional<std::size_t> physical_core_count(const std::filesystem::path& cpu_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(cpu_dir, ec);
  if (ec) return std::nullopt;
  // Hardware threads of one core share a pair and count once: (0,0), (0,1), (0,0), (0,1) gives 2.
  // The package is in the key because core ids can repeat between packages.
  std::set<std::pair<long long, long long>> cores;
  for (const auto& entry : it) {
    if (!is_cpu_entry(entry.path().filename().string())) continue;
    const auto topology = entry.path() / "topology";
    auto package = read_number(topology / "physical_package_id");
    auto core = read_number(topology / "core_id");
    if (package && core) cores.emplace(*package, *core);
  }
  if (cores.empty()) return std::nullopt;
  return cores.size();
}

int intra_threads_for_cores(std::optional<std::size_t> cores) {
  if (!cores || *cores == 0 || *cores >= 4) return 4;
  return static_cast<int>(*cores);
}

int default_intra_threads() { return intra_threads_for_cores(physical_core_count()); }

}  // namespace kv
