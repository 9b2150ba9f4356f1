// The signed-in check on a protected token file with its key already in
// memory, against reading and parsing the same JSON unprotected. The check
// runs on the thread that delivers the invoke, so it must stay cheap.
#include <stdlib.h>

#include <filesystem>

#include "auth/access_token_service.h"
#include "auth/types.h"
#include "base/atomic_file.h"
#include "bench_ratio.h"
#include "platform/data_protection.h"

namespace {
namespace fs = std::filesystem;

fs::path bench_dir() {
  static fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "kv-bench-token-XXXXXX").string();
    return fs::path(mkdtemp(tmpl.data()));
  }();
  return dir;
}

const kv::auth::StoredAccessToken kToken{
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1c2VyLTEyMzQ1Njc4OSIsImV4cCI6NDEwMjQ0NDgwMH0."
    "c2lnbmF0dXJlLXNpZ25hdHVyZS1zaWduYXR1cmU",
    "Bearer", 4102444800, "https://cdn.example/avatars/123456789.png"};

void BM_HasAccessTokenProtected(benchmark::State& state) {
  auto keys = std::make_shared<kv::platform::MemoryKeySource>();
  kv::auth::AuthModuleOptions o;
  o.protection = std::make_shared<kv::platform::DataProtection>(keys);
  auto auth = kv::auth::init_auth_module(bench_dir() / "protected", o);
  if (!auth || !kv::auth::write_access_token(auth->token_store(), kToken)) {
    state.SkipWithError("setup failed");
    return;
  }
  (void)kv::auth::has_valid_access_token(*auth);  // the key is read once, then kept
  for (auto _ : state) {
    auto r = kv::auth::has_valid_access_token(*auth);
    if (!r || !*r) state.SkipWithError("check failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HasAccessTokenProtected)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReferencePlainReadParse(benchmark::State& state) {
  fs::path file = bench_dir() / "plain.json";
  if (!kv::replace_file(file, *kv::auth::stored_token_to_json(kToken), 0600)) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    auto bytes = kv::read_whole_file(file);
    auto t = kv::auth::stored_token_from_json(*bytes);
    if (!t) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ReferencePlainReadParse)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  int rc = kv::bench::run_with_ratios(
      argc, argv,
      {{"BM_HasAccessTokenProtected/real_time", "BM_ReferencePlainReadParse/real_time"}});
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return rc;
}
