// Downloading a model file from a loopback server: the downloader (digest on
// the fly and fsync included) against `curl -s -o` of the same file from the
// same server, and resuming from a large partial file (its re-hash) against
// `sha256sum` of that partial. KV_BENCH_DOWNLOAD_MB sets the file size
// (default 1024; the partial is 900/1024 of it).
#include <httplib.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "http/http_client.h"
#include "model/downloader.h"
#include "model/sha256.h"
#include "runtime/runtime.h"

namespace {

namespace fs = std::filesystem;
using kv::model::RepoFile;

// Returns the 64 hex characters that open sha256sum's output line, or an empty string when the
// command gives fewer. The single quotes keep a path with spaces as one shell word.
std::string sha256sum(const fs::path& path) {
  const std::string cmd = "sha256sum '" + path.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  char digest[65] = {};
  std::string out;
  if (p && std::fread(digest, 1, 64, p) == 64) out.assign(digest, 64);
  if (p) pclose(p);
  return out;
}

// Serves the files of one folder by name, with byte ranges.
struct FileServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  // The port is bound before the thread starts, so url() works as soon as the constructor returns.
  // The thread's lambda holds `this`, so the object must keep its address while it serves.
  explicit FileServer(fs::path dir) {
    server.Get(R"(/(.+))", [dir](const httplib::Request& req, httplib::Response& res) {
      const fs::path path = dir / req.matches[1].str();
      std::error_code ec;
      const auto size = fs::file_size(path, ec);
      if (ec) {
        res.status = 404;
        return;
      }
      // The provider runs after this handler has returned, so the stream is shared with it instead
      // of being a local.
      auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
      res.set_content_provider(
          size, "application/octet-stream",
          [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            // At most 1 MiB goes out per call, and httplib calls again with the advanced offset:
            // 2.5 MiB takes three calls. Seeking to that offset lets a range request start in the
            // middle of the file.
            std::vector<char> buf(std::min<std::size_t>(length, 1 << 20));
            in->seekg(static_cast<std::streamoff>(offset));
            in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
            sink.write(buf.data(), static_cast<std::size_t>(in->gcount()));
            return true;
          });
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  // stop() makes listen_after_bind return so that the join can end; destroying a thread that is
  // still joinable would terminate the program.
  ~FileServer() {
    server.stop();
    thread.join();
  }
  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + name;
  }
};

struct Fixture {
  fs::path dir;
  RepoFile whole;    // the large file
  RepoFile resumed;  // 900/1024 of it plus one byte: a resume re-hashes nearly all of it
  fs::path partial;  // the first 900/1024 of the large file
  std::unique_ptr<FileServer> server;
};

// Writes blocks of 131,072 eight-byte words (1 MiB), the last one cut to what remains. The digest
// comes from the sha256sum program, so the downloader is checked against an independent result.
RepoFile write_random(const fs::path& path, std::uint64_t size, std::mt19937_64& rng) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::uint64_t done = 0; done < size;) {
    for (auto& w : block) w = rng();
    const std::uint64_t n = std::min<std::uint64_t>(block.size() * 8, size - done);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
  // Closed before hashing: sha256sum is another process and would miss bytes still in this
  // stream's buffer.
  out.close();
  RepoFile f;
  f.file_name = path.filename().string();
  f.mirror_url = "";
  f.size = size;
  f.sha256 = sha256sum(path);
  return f;
}

Fixture& fixture() {
  static Fixture f = [] {
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::setenv("no_proxy", "127.0.0.1", 1);
    Fixture f;
    std::string tmpl = (fs::temp_directory_path() / "kv-bench-download-XXXXXX").string();
    f.dir = mkdtemp(tmpl.data());
    const char* mb = std::getenv("KV_BENCH_DOWNLOAD_MB");
    const std::uint64_t size = (mb ? std::strtoull(mb, nullptr, 10) : 1024) << 20;
    // Exact, since size is a whole number of MiB: 1 GiB gives 1,048,576 * 900 = 943,718,400 bytes.
    const std::uint64_t part = size / 1024 * 900;
    fs::create_directories(f.dir / "served");
    std::mt19937_64 rng(11);
    f.whole = write_random(f.dir / "served" / "model.bin", size, rng);
    // The resume case: a file of part + 1 bytes whose first part bytes are the partial.
    f.partial = f.dir / "partial.bin";
    fs::copy_file(f.dir / "served" / "model.bin", f.partial);
    fs::resize_file(f.partial, part);
    fs::copy_file(f.partial, f.dir / "served" / "resume.bin");
    {
      // Append mode keeps the bytes already there, and the enclosing block closes the stream so
      // the byte is on file before the digest is taken.
      std::ofstream tail(f.dir / "served" / "resume.bin", std::ios::binary | std::ios::app);
      tail.put('x');
    }
    f.resumed.file_name = "resume.bin";
    f.resumed.size = part + 1;
    f.resumed.sha256 = sha256sum(f.dir / "served" / "resume.bin");
    // Held by pointer, so the server stays at one address when the Fixture is returned.
    f.server = std::make_unique<FileServer>(f.dir / "served");
    return f;
  }();
  return f;
}

kv::Runtime& runtime() {
  static kv::Runtime rt;
  return rt;
}

// The client and downloader are built anew on each call, so their setup is part of the timed work.
// block_on waits for the download to end, which keeps the reporter's pointer to the local slot
// valid.
bool download(const RepoFile& file, const fs::path& partial) {
  auto& f = fixture();
  kv::model::Downloader d(kv::model::build_downloader_client(), {});
  kv::model::DownloadProgressSlot slot;
  kv::model::DownloadReporter reporter{&slot, kv::ipc::AppHandle(), {}};
  reporter.model.total_bytes = file.size;
  auto got = runtime().block_on(
      d.download_file(partial, f.server->url(file.file_name), file, {}, reporter));
  return got && *got == *file.sha256;
}

void BM_DownloadWhole(benchmark::State& state) {
  auto& f = fixture();
  const fs::path out = f.dir / "download.bin.download";
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration must start without a file here, or the download would find earlier bytes to
    // resume from.
    fs::remove(out);
    state.ResumeTiming();
    if (!download(f.whole, out)) state.SkipWithError("download failed");
  }
  fs::remove(out);
}
// Wall time, because the CPU time of this thread would leave out work done by other threads and
// the waits on disk and socket.
BENCHMARK(BM_DownloadWhole)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ReferenceCurl(benchmark::State& state) {
  auto& f = fixture();
  const fs::path out = f.dir / "curl.bin";
  const std::string cmd =
      "curl -s -o '" + out.string() + "' '" + f.server->url(f.whole.file_name) + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  fs::remove(out);
}
BENCHMARK(BM_ReferenceCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ResumeFromPartial(benchmark::State& state) {
  auto& f = fixture();
  const fs::path partial = f.dir / "resume.bin.download";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(partial);
    // A fresh copy each time, made off the clock: a completed resume has already added the missing
    // byte to the previous one.
    fs::copy_file(f.partial, partial);
    state.ResumeTiming();
    if (!download(f.resumed, partial)) state.SkipWithError("resume failed");
  }
  fs::remove(partial);
}
BENCHMARK(BM_ResumeFromPartial)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ReferenceSha256sumPartial(benchmark::State& state) {
  auto& f = fixture();
  const std::string cmd = "sha256sum '" + f.partial.string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
}
BENCHMARK(BM_ReferenceSha256sumPartial)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // Each pair is a measured benchmark and its reference. The strings must equal the registered
  // names, suffixes included, so changing Iterations or UseRealTime means changing them here too.
  int rc = kv::bench::run_with_ratios(
      argc, argv,
      {{"BM_DownloadWhole/iterations:3/real_time", "BM_ReferenceCurl/iterations:3/real_time"},
       {"BM_ResumeFromPartial/iterations:3/real_time",
        "BM_ReferenceSha256sumPartial/iterations:3/real_time"}});
  // The server stops before its folder is deleted. Removal errors go into ec and leave the exit
  // code alone.
  fixture().server.reset();
  std::error_code ec;
  fs::remove_all(fixture().dir, ec);
  return rc;
}
