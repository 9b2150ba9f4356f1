/*
 * Builds the signed releases that updater tests feed in, and records directory trees for
 * comparison. A key made at run time signs the archive bytes in minisign's layout, and the comment
 * can later be swapped without signing again. Archives come from one of two writers: libarchive
 * for ordinary entries, or hand-laid ustar blocks for entries it would refuse, compressed
 * afterwards as one raw stream. Both writers return the finished archive as bytes in a string,
 * ready for signing, and raise runtime_error when libarchive cannot open the output or write a
 * header.
 */
#include "release_fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kv::testing {
namespace fs = std::filesystem;
namespace {

std::string b64(const void* data, std::size_t n) {
  // The encoded length counts a terminating NUL, which sodium writes too: 32 bytes need 44
  // characters plus one. The buffer must have room for it before it is cut off.
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), n,
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string b64(const std::string& s) { return b64(s.data(), s.size()); }

}  // namespace

SigningKey::SigningKey() {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure and many keys can be made in one process.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  crypto_sign_keypair(public_.data(), secret_.data());
  randombytes_buf(id_.data(), id_.size());
}

std::string SigningKey::pubkey() const {
  // The key line holds 2 + 8 + 32 = 42 bytes: tag, key id, public key. It is base64 inside a text
  // file that is itself encoded again, so a reader has to decode twice.
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(id_.data()), id_.size());
  raw.append(reinterpret_cast<const char*>(public_.data()), public_.size());
  return b64("untrusted comment: test public key\n" + b64(raw) + "\n");
}

std::string SigningKey::sign(const std::string& bytes, const std::string& version) const {
  // Fields are separated by tabs. The timestamp is fixed, so the comment varies with the version
  // alone.
  return sign_with_comment(bytes, std::string("timestamp:1700000000\tfile:release.tar.zst\t") +
                                      kThisBuildFields + "\tversion:" + version);
}

// Signs twice. The first signature covers the 64-byte BLAKE2b digest of the bytes, not the bytes
// themselves, which the tag "ED" marks as against the "Ed" of the key. The second covers the first
// signature followed by the comment, so neither can be changed without breaking it.
std::string SigningKey::sign_with_comment(const std::string& bytes,
                                          const std::string& comment) const {
  unsigned char digest[64];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size(), nullptr, 0);
  unsigned char sig[64];
  crypto_sign_detached(sig, nullptr, digest, sizeof digest, secret_.data());
  std::string raw = "ED";
  raw.append(reinterpret_cast<const char*>(id_.data()), id_.size());
  raw.append(reinterpret_cast<const char*>(sig), sizeof sig);
  // Only the 64 raw signature bytes go in, without tag or key id, and the comment goes in without
  // its "trusted comment: " prefix. A verifier has to rebuild exactly this message.
  std::string global_msg(reinterpret_cast<const char*>(sig), sizeof sig);
  global_msg += comment;
  unsigned char global[64];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                       global_msg.size(), secret_.data());
  return b64("untrusted comment: signature from test key\n" + b64(raw) + "\ntrusted comment: " +
             comment + "\n" + b64(global, sizeof global) + "\n");
}

std::string with_trusted_comment(const std::string& signature, const std::string& comment) {
  // Decoded data is shorter than its base64 text, so the text's size is enough room; len then
  // gives the real size.
  std::string file(signature.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(),
                        signature.data(), signature.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    throw std::runtime_error("not a base64 signature");
  file.resize(len);
  std::istringstream in(file);
  std::string untrusted, sig, trusted, global;
  std::getline(in, untrusted);
  std::getline(in, sig);
  // The old comment is read only to get past it to the fourth line. The global signature kept from
  // there still covers the old comment, so a different comment no longer matches it, while the
  // signature over the archive stays good.
  std::getline(in, trusted);
  std::getline(in, global);
  return b64(untrusted + "\n" + sig + "\ntrusted comment: " + comment + "\n" + global + "\n");
}

std::string make_archive(const std::vector<ArchiveEntry>& entries, Compression compression) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (compression == Compression::Zstd)
    archive_write_add_filter_zstd(a);
  else
    archive_write_add_filter_gzip(a);
  // The compressed archive has to fit in these 16 MiB, since the memory writer does not grow its
  // buffer.
  std::vector<char> buf(16u << 20);
  size_t used = 0;
  if (archive_write_open_memory(a, buf.data(), buf.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  for (const ArchiveEntry& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    archive_entry_set_perm(en, static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case ArchiveEntry::Kind::File:
        archive_entry_set_filetype(en, AE_IFREG);
        // The entry claims the full sparse_size but declares data only for the content at offset
        // 0. With 5 bytes of content and a size of 4096, the other 4091 are a hole.
        if (e.sparse_size > 0) {
          archive_entry_set_size(en, static_cast<la_int64_t>(e.sparse_size));
          archive_entry_sparse_add_entry(en, 0, static_cast<la_int64_t>(e.content.size()));
        } else {
          archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
        }
        break;
      case ArchiveEntry::Kind::Dir:
        archive_entry_set_filetype(en, AE_IFDIR);
        break;
      case ArchiveEntry::Kind::Symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.target.c_str());
        break;
      case ArchiveEntry::Kind::Hardlink:
        // A hard link is a regular entry with a link target; size 0 says that no data follows its
        // header.
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.target.c_str());
        archive_entry_set_size(en, 0);
        break;
      case ArchiveEntry::Kind::CharDevice:
        archive_entry_set_filetype(en, AE_IFCHR);
        archive_entry_set_rdev(en, makedev(1, 3));
        break;
      case ArchiveEntry::Kind::Fifo:
        archive_entry_set_filetype(en, AE_IFIFO);
        break;
    }
    if (archive_write_header(a, en) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    // Content set on any kind other than File is ignored.
    if (e.kind == ArchiveEntry::Kind::File && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  // Closing flushes the compressor and writes the end of the archive, so `used` is final only
  // after this call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

namespace {

// One 512-byte ustar header.
std::string ustar_header(const std::string& name, char type, const std::string& link,
                         std::size_t size) {
  // The name and link fields are 100 bytes wide; 99 leaves room for a closing NUL.
  if (name.size() > 99 || link.size() > 99) throw std::runtime_error("name too long for ustar");
  std::string h(512, '\0');
  // Cuts text to the field's width and leaves the rest of the field as the NULs already there.
  auto put = [&](std::size_t at, std::size_t width, const std::string& text) {
    std::copy(text.begin(),
              text.begin() + static_cast<std::ptrdiff_t>(std::min(text.size(), width)),
              h.begin() + static_cast<std::ptrdiff_t>(at));
  };
  // Right-aligned with leading zeros: 1000 in 11 digits is "00000001750". Numeric fields ask for
  // one digit less than their width, so a NUL ends them.
  auto octal = [](std::uint64_t v, int digits) {
    std::string out(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0 && v; --i, v >>= 3)
      out[static_cast<std::size_t>(i)] = static_cast<char>('0' + (v & 7));
    return out;
  };
  put(0, 100, name);
  put(100, 8, octal(type == '5' ? 0755 : 0644, 7));
  put(108, 8, octal(0, 7));
  put(116, 8, octal(0, 7));
  put(124, 12, octal(size, 11));
  put(136, 12, octal(1700000000, 11));
  h[156] = type;
  put(157, 100, link);
  put(257, 6, std::string("ustar", 6));
  put(263, 2, "00");
  // The checksum is defined over the header with its own field filled with spaces, so this comes
  // after all other fields and before the sum. Bytes are added as unsigned, or names beyond ASCII
  // would give a different sum.
  put(148, 8, std::string(8, ' '));
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  put(148, 8, octal(sum, 6) + std::string(1, '\0') + " ");
  return h;
}

std::string padded(std::string data) {
  // Rounds up to whole 512-byte blocks: 1 becomes 512, 512 stays, and empty data adds no block.
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

// "<length> key=value\n", the length counting itself.
std::string pax_record(const std::string& key, const std::string& value) {
  // The length's own digits can lengthen it, so it is recomputed until it agrees. For path=abc the
  // rest is 10, and the guess 11 becomes 12, giving "12 path=abc\n". With a rest of 98 it goes 99,
  // 100, 101.
  const std::size_t rest = key.size() + value.size() + 3;  // ' ', '=', '\n'
  std::size_t len = rest + 1;
  while (std::to_string(len).size() + rest != len) len = std::to_string(len).size() + rest;
  return std::to_string(len) + " " + key + "=" + value + "\n";
}

}  // namespace

std::string make_raw_archive(const std::vector<RawTarEntry>& entries) {
  std::string tar;
  for (const RawTarEntry& e : entries) {
    if (!e.pax.empty()) {
      std::string records;
      for (const auto& [k, v] : e.pax) records += pax_record(k, v);
      // The pax header applies to the entry after it, so it must be written first. Its prefix
      // takes 11 of the 99 characters, which leaves 88 for the name of an entry with pax records.
      tar += ustar_header("PaxHeaders/" + e.name, 'x', "", records.size()) + padded(records);
    }
    tar += ustar_header(e.name, e.type, e.link, e.data.size()) + padded(e.data);
  }
  // Two zero blocks mark the end of a tar.
  tar += std::string(1024, '\0');
  // Compressed as a release is: one raw stream through zstd.
  archive* a = archive_write_new();
  // The raw format adds no headers and takes a single entry, whose name and type do not reach the
  // output.
  archive_write_set_format_raw(a);
  archive_write_add_filter_zstd(a);
  // The extra 64 KiB leave room for zstd's framing when the data does not shrink.
  std::vector<char> buf(tar.size() + (1u << 16));
  size_t used = 0;
  if (archive_write_open_memory(a, buf.data(), buf.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  archive_entry* en = archive_entry_new();
  archive_entry_set_pathname(en, "release.tar");
  archive_entry_set_filetype(en, AE_IFREG);
  archive_entry_set_size(en, static_cast<la_int64_t>(tar.size()));
  if (archive_write_header(a, en) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  if (archive_write_data(a, tar.data(), tar.size()) != static_cast<la_ssize_t>(tar.size()))
    throw std::runtime_error(archive_error_string(a));
  archive_entry_free(en);
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

std::vector<ArchiveEntry> release_tree(const std::string& version) {
  using K = ArchiveEntry::Kind;
  // The symlink's target is relative to its own folder, while the hard link's is a path within the
  // archive and comes after the file it names. ./share has no entry of its own, so an extractor
  // must create that parent for notes.txt.
  return {
      {K::Dir, "./", "", "", 0755},
      {K::File, "./kestrovale", "#!/bin/sh\necho " + version + "\n", "", 0755},
      {K::File, "./.kestrovale-install", version + "\n", "", 0644},
      {K::Dir, "./lib", "", "", 0755},
      {K::File, "./lib/libengine.so.2", "engine " + version, "", 0644},
      {K::Symlink, "./lib/libengine.so", "", "libengine.so.2", 0777},
      {K::Hardlink, "./lib/libengine-copy.so", "", "./lib/libengine.so.2", 0644},
      {K::File, "./share/notes.txt", "notes of " + version, "", 0644},
  };
}

std::vector<std::pair<std::string, std::string>> snapshot(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  // A missing directory gives the same empty list as an empty one. symlink_status does not follow
  // links, here or below, so a link is recorded by its target and not by what it points to.
  if (!fs::exists(fs::symlink_status(dir, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    const std::string rel = fs::relative(p, dir).string();
    const auto st = fs::symlink_status(p);
    if (fs::is_symlink(st)) {
      out.emplace_back(rel, "l:" + fs::read_symlink(p).string());
    } else if (fs::is_directory(st)) {
      out.emplace_back(rel, "d");
    } else {
      std::ifstream in(p, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out.emplace_back(rel, "f:" + ss.str());
    }
  }
  // Directory iteration has no set order; sorting lets two snapshots be compared with ==.
  // Permissions and times are not recorded, so trees that differ only there compare equal.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kv::testing
