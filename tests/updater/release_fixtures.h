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

class SigningKey {
 public:
  SigningKey();                    // a fresh Ed25519 key pair and key id
  std::string pubkey() const;      // the configured form: base64 of the key file
  // The manifest's form, its trusted comment naming `version` among
  // minisign's own fields.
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
};

enum class Compression { Zstd, Gzip };

// A tar of `entries`, compressed.
std::string make_archive(const std::vector<ArchiveEntry>& entries,
                         Compression compression = Compression::Zstd);

// The entries of a good install tree whose executable holds `version`.
std::vector<ArchiveEntry> release_tree(const std::string& version);

// Every path below `dir` with its kind and content ("f:<bytes>", "d", "l:<target>").
std::vector<std::pair<std::string, std::string>> snapshot(const std::filesystem::path& dir);

}  // namespace kv::testing
