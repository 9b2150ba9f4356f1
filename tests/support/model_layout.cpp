/*
 * Builds a model root on disk together with the catalogue that matches it. The add functions put
 * files under root/repository, then measure each one where it landed and keep its digest and size
 * in repositories_. catalogue() lays those entries over the compiled ones and returns a separate
 * object, so files are added and pins altered before it is called.
 */
#include "support/model_layout.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "test_models/test_models.h"

namespace kv::testing {
namespace fs = std::filesystem;

std::string sha256_of_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the fail bit, yet gcount() still counts its
    // bytes: a 70000-byte file arrives as 65536, then 4464.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx.get(), d, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    // High half first: byte 0xa7 becomes "a7".
    s += kHex[d[i] >> 4];
    s += kHex[d[i] & 15];
  }
  return s;
}

ModelLayout::ModelLayout(fs::path root) : root_(std::move(root)) { fs::create_directories(root_); }

// Finds the entry or creates it. The reference points into repositories_, so a later call that
// adds another name can move the storage and leave it dangling.
model::RepositorySpec& ModelLayout::repository(const std::string& name) {
  for (auto& r : repositories_)
    if (r.name == name) return r;
  model::RepositorySpec r;
  r.name = name;
  // Keep the compiled entry's hub base, so the source list looks as it will.
  if (auto compiled = model::compiled_catalogue().find_repository(name))
    r.hub_base = compiled->hub_base;
  repositories_.push_back(std::move(r));
  return repositories_.back();
}

// Takes digest and size from the file on disk, so the file must be completely written before this
// runs. The .invalid domain is reserved and never resolves.
static model::RepoFile pin(const fs::path& path, const std::string& repository) {
  model::RepoFile f;
  f.file_name = path.filename().string();
  f.mirror_url = "https://mirror.invalid/" + repository + "/" + f.file_name;
  f.sha256 = sha256_of_file(path);
  f.size = fs::file_size(path);
  return f;
}

void ModelLayout::add_repository(const std::string& repository, std::string_view model) {
  const fs::path source = test_model_dir(model);
  const fs::path dest = root_ / repository;
  fs::create_directories(dest);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(source))
    if (e.is_regular_file()) files.push_back(e.path());
  if (files.empty()) throw std::runtime_error("no generated model " + std::string(model));
  // Directory iteration has no defined order; sorting keeps the pins the same from run to run.
  std::sort(files.begin(), files.end());
  auto& repo = this->repository(repository);
  // Adding the same repository again replaces its pins instead of doubling them.
  repo.files.clear();
  for (const auto& f : files) {
    fs::copy_file(f, dest / f.filename(), fs::copy_options::overwrite_existing);
    repo.files.push_back(pin(dest / f.filename(), repository));
  }
}

void ModelLayout::add_file(const std::string& repository, const std::string& file_name,
                           std::string_view bytes) {
  const fs::path dest = root_ / repository;
  fs::create_directories(dest);
  {
    // The inner scope closes the stream, and so flushes it, before pin() hashes and measures the
    // file.
    std::ofstream out(dest / file_name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto& repo = this->repository(repository);
  // Rewriting a file drops its old pin first, so the name stays pinned once and moves to the end.
  std::erase_if(repo.files, [&](const model::RepoFile& f) { return f.file_name == file_name; });
  repo.files.push_back(pin(dest / file_name, repository));
}

void ModelLayout::add_standard() {
  add_repository(model::repos::kVad, "vad_energy");
  add_repository(model::repos::kPunctuation, "punc_ct_transformer");
  add_repository(model::repos::kSpeaker, "campplus");
  add_repository("SenseVoiceSmall-onnx", "sensevoice");
  add_repository("speech_paraformer-large_asr_nat-zh-cn-16k-common-vocab8404-onnx",
                 "paraformer_zh");
  add_repository("speech_paraformer-large_asr_nat-en-16k-common-vocab10020-onnx", "paraformer_en");
}

model::Catalogue ModelLayout::catalogue() const {
  const auto& compiled = model::compiled_catalogue();
  std::vector<model::RepositorySpec> repos = compiled.repositories();
  for (const auto& added : repositories_) {
    // A matching name replaces the whole compiled entry in its place; a new name is appended.
    auto it = std::find_if(repos.begin(), repos.end(),
                           [&](const model::RepositorySpec& r) { return r.name == added.name; });
    if (it != repos.end())
      *it = added;
    else
      repos.push_back(added);
  }
  return model::Catalogue(compiled.models(), std::move(repos));
}

// Throws when the write fails, so a test stops here instead of running on with the earlier model
// root.
void set_model_settings(AppCore& core, const fs::path& root, const std::string& default_model) {
  auto r = core.settings()->update_settings_blocking([&](AppSettings& s) {
    s.model.model_root = root.string();
    if (!default_model.empty()) s.model.default_asr_model_id = default_model;
  });
  if (!r) throw std::runtime_error("settings write failed: " + r.error().debug());
}

}  // namespace kv::testing
