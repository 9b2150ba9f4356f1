// Test releases: a signing key pair made at run time, signatures in the
// updater's format, release archives written with libarchive (so entries the
// tar tool would not write, like "../x", can be made), install trees on disk.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kv::testing {

// The trusted comment's fields naming what this build is (x86-64 Linux).
inline constexpr const char* kThisBuildFields = "product:Kestrovale\tplatform:linux\tarch:x86_64";

class SigningKey {
 public:
  SigningKey();                    // a fresh Ed25519 key pair and key id
  std::string pubkey() const;      // the configured form: base64 of the key file
  // The manifest's form, its trusted comment naming this build's product,
  // platform and architecture and `version` among minisign's own fields.
  std::string sign(const std::string& bytes, const std::string& version) const;
  // The same with the trusted comment given whole.
  std::string sign_with_comment(const std::string& bytes, const std::string& comment) const;

 private:
  std::array<unsigned char, 8> id_{};
  std::array<unsigned char, 32> public_{};
  std::array<unsigned char, 64> secret_{};
};

// `signature` (the manifest's form) with its trusted comment replaced and
// nothing signed again.
std::string with_trusted_comment(const std::string& signature, const std::string& comment);

struct ArchiveEntry {
  enum class Kind { File, Dir, Symlink, Hardlink, CharDevice, Fifo };
  Kind kind = Kind::File;
  std::string path{};
  std::string content{};  // File
  std::string target{};   // Symlink, Hardlink
  int mode = 0644;
  // File: when above 0, a sparse file of this size whose `content` lies at
  // its start and the rest is a hole (libarchive writes GNU sparse pax headers).
  std::uint64_t sparse_size = 0;
};

enum class Compression { Zstd, Gzip };

// A tar of `entries`, compressed.
std::string make_archive(const std::vector<ArchiveEntry>& entries,
                         Compression compression = Compression::Zstd);

// An entry of a tar built byte by byte, for what libarchive's writer will not
// make: a sparse map that reaches past the size, data on a folder or a link.
// The header's size field is data.size() and a pax header with `pax` (in
// order) comes first when there are any.
struct RawTarEntry {
  std::string name;
  char type = '0';  // ustar type flag: '0' file, '1' hard link, '2' symlink, '5' folder
  std::string link{};
  std::vector<std::pair<std::string, std::string>> pax{};
  std::string data{};
};

// A tar of `entries`, zstd-compressed.
std::string make_raw_archive(const std::vector<RawTarEntry>& entries);

// The entries of a good install tree whose executable holds `version`.
std::vector<ArchiveEntry> release_tree(const std::string& version);

// Every path below `dir` with its kind and content ("f:<bytes>", "d", "l:<target>").
std::vector<std::pair<std::string, std::string>> snapshot(const std::filesystem::path& dir);

}  // namespace kv::testing
