// Expanding a dropped folder of 50,000 entries (2,000 folders, 500 media
// files, the rest text files) into its media files, against
// `find DIR | LC_ALL=C sort > /dev/null` over the same tree, in the same run,
// alternating, page cache warm. Goal: at most 1.5x.
//
//   bench_media_files [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "task/media_files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// 40 top folders of 49 sub-folders each (2,000 folders with the top ones);
// the files are dealt round-robin over all of them.
void make_tree(const fs::path& root) {
  std::vector<fs::path> dirs;
  for (int i = 0; i < 40; ++i) {
    fs::path top = root / ("top" + std::to_string(i));
    dirs.push_back(top);
    for (int j = 0; j < 49; ++j) dirs.push_back(top / ("sub" + std::to_string(j)));
  }
  for (const auto& d : dirs) fs::create_directories(d);
  const int files = 50000 - static_cast<int>(dirs.size());
  for (int i = 0; i < files; ++i) {
    const bool media = i % (files / 500) == 0 && i / (files / 500) < 500;
    fs::path p = dirs[i % dirs.size()] / ("file" + std::to_string(i) + (media ? ".mp3" : ".txt"));
    std::ofstream(p) << "x";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const fs::path root =
      fs::temp_directory_path() / ("kv-bench-media-" + std::to_string(::getpid()));
  std::printf("making the tree in %s\n", root.c_str());
  make_tree(root);
  const std::string find_cmd = "find '" + root.string() + "' | LC_ALL=C sort > /dev/null";

  // Warm the page cache.
  auto warm = kv::task::expand_media_paths({root.string()});
  if (!warm) {
    std::fprintf(stderr, "expansion failed: %s\n", warm.error().debug().c_str());
    return 1;
  }
  std::printf("media files found: %zu\n", warm->size());
  if (std::system(find_cmd.c_str()) != 0) return 1;

  std::vector<double> ours, reference;
  for (int r = 0; r < rounds; ++r) {
    auto t = Clock::now();
    auto out = kv::task::expand_media_paths({root.string()});
    ours.push_back(seconds_since(t));
    t = Clock::now();
    if (std::system(find_cmd.c_str()) != 0) return 1;
    reference.push_back(seconds_since(t));
  }
  const double m = median(ours), ref = median(reference);
  std::printf("expand_media_paths: median %.2f ms over %d rounds\n", m * 1e3, rounds);
  std::printf("find | LC_ALL=C sort: median %.2f ms\n", ref * 1e3);
  std::printf("ratio expand / find+sort = %.3f (goal <= 1.5)\n", m / ref);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
