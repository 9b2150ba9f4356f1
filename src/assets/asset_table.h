// The embedded frontend: one read-only table of brotli-compressed files keyed
// by their path ("/index.html", "/assets/index-xxxx.js"). The table is built at
// build time; nothing is added or changed at run time.
//
//   const AssetTable& t = embedded_asset_table();
//   if (auto bytes = t.lookup("/index.html")) use(*bytes);   // a fresh buffer
//
// Lookup is an exact, case-sensitive byte match over an open-addressing table
// generated with the entries: constant expected time, no allocation. Any thread
// may look up; every hit decompresses into a new buffer owned by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::assets {

struct AssetEntry {
  std::string_view path;               // leading "/", forward slashes
  std::span<const std::uint8_t> data;  // one brotli stream holding the whole file
  std::string_view csp_hash;           // "'sha256-...'" for scripts, else empty
};

class AssetTable {
 public:
  AssetTable() = default;
  // `slots` holds an entry index or -1 for each slot; its size is a power of two.
  AssetTable(std::span<const AssetEntry> entries, std::span<const std::int32_t> slots,
             std::uint64_t seed)
      : entries_(entries), slots_(slots), seed_(seed) {}

  // The entry stored under exactly `path`, or null.
  const AssetEntry* find(std::string_view path) const;
  // The decompressed bytes of `path`; absent when there is no such entry or its
  // stream does not decompress.
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view path) const;

  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  std::span<const AssetEntry> entries_;
  std::span<const std::int32_t> slots_;
  std::uint64_t seed_ = 0;
};

// The hash both the generator and the lookup use.
std::uint64_t asset_path_hash(std::string_view path, std::uint64_t seed);

// Slot layout for `paths` (in entry order): linear probing in a power-of-two
// table at least twice the entry count.
std::vector<std::int32_t> build_asset_slots(const std::vector<std::string>& paths,
                                            std::uint64_t seed);

// Decompresses one brotli stream with 4 KiB work buffers; absent on a corrupt
// or truncated stream.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> in);

// A table that owns its data, for tests and tools.
class OwnedAssetTable {
 public:
  struct File {
    std::string path;
    std::vector<std::uint8_t> compressed;
    std::string csp_hash;
  };
  explicit OwnedAssetTable(std::vector<File> files, std::uint64_t seed = 0x6b76617373657473ULL);
  OwnedAssetTable(const OwnedAssetTable&) = delete;
  OwnedAssetTable& operator=(const OwnedAssetTable&) = delete;
  const AssetTable& table() const { return table_; }

 private:
  std::vector<File> files_;
  std::vector<AssetEntry> entries_;
  std::vector<std::int32_t> slots_;
  AssetTable table_;
};

// The frontend compiled into this program.
const AssetTable& embedded_asset_table();

}  // namespace kv::assets
