// Verifying a 240 MB repository (the size of a recognition model): with its
// cache matching (a metadata check per file), and without a cache (every byte
// hashed, the files already in the page cache), each against `sha256sum` of the
// same files in the same run.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "bench_ratio.h"
#include "model/validation.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path root;
  kv::model::RepositorySpec repo;
};

const Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    std::string tmpl = (fs::temp_directory_path() / "kv-bench-verify-XXXXXX").string();
    f.root = mkdtemp(tmpl.data());
    f.repo.name = "repo";
    fs::create_directories(f.root / "repo");
    // The layout of a recognition repository: three small files, one large.
    const std::pair<const char*, std::size_t> files[] = {{"config.yaml", 2509},
                                                         {"tokens.json", 93676},
                                                         {"am.mvn", 11203},
                                                         {"model_quant.onnx", 240u * 1000 * 1000}};
    std::mt19937_64 rng(7);
    std::vector<char> block(1 << 20);
    for (const auto& [name, size] : files) {
      std::ofstream out(f.root / "repo" / name, std::ios::binary);
      for (std::size_t done = 0; done < size;) {
        for (auto& c : block) c = static_cast<char>(rng());
        const std::size_t n = std::min(block.size(), size - done);
        out.write(block.data(), static_cast<std::streamsize>(n));
        done += n;
      }
      out.close();
      kv::model::RepoFile file;
      file.file_name = name;
      file.size = size;
      // The digest from the reference tool, so the two sides agree on the bytes.
      const std::string cmd = "sha256sum '" + (f.root / "repo" / name).string() + "'";
      FILE* p = popen(cmd.c_str(), "r");
      char digest[65] = {};
      if (p && std::fread(digest, 1, 64, p) == 64) file.sha256 = std::string(digest, 64);
      if (p) pclose(p);
      f.repo.files.push_back(file);
    }
    return f;
  }();
  return f;
}

void BM_VerifyCacheHit(benchmark::State& state) {
  const auto& f = fixture();
  auto warm = kv::model::verify_repository(f.root, f.repo, false);
  if (!warm || !*warm) {
    state.SkipWithError("the repository did not verify");
    return;
  }
  for (auto _ : state) {
    auto ok = kv::model::verify_repository(f.root, f.repo, false);
    if (!ok || !*ok) state.SkipWithError("verification failed");
  }
}
BENCHMARK(BM_VerifyCacheHit)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_VerifyWithoutCache(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    fs::remove(f.root / "repo" / kv::model::kCacheFileName);
    auto ok = kv::model::verify_repository(f.root, f.repo, false);
    if (!ok || !*ok) state.SkipWithError("verification failed");
  }
}
BENCHMARK(BM_VerifyWithoutCache)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ReferenceSha256sum(benchmark::State& state) {
  const auto& f = fixture();
  std::string cmd = "sha256sum";
  for (const auto& file : f.repo.files)
    cmd += " '" + (f.root / "repo" / file.file_name).string() + "'";
  cmd += " > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
}
BENCHMARK(BM_ReferenceSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  int rc = kv::bench::run_with_ratios(
      argc, argv,
      {{"BM_VerifyWithoutCache/iterations:5/real_time",
        "BM_ReferenceSha256sum/iterations:5/real_time"},
       {"BM_VerifyCacheHit/real_time", "BM_ReferenceSha256sum/iterations:5/real_time"}});
  std::error_code ec;
  fs::remove_all(fixture().root, ec);
  return rc;
}
