#include "assets/asset_table.h"

#include <brotli/decode.h>

#include <cstring>

namespace kv::assets {

std::uint64_t asset_path_hash(std::string_view path, std::uint64_t seed) {
  // FNV-1a over the seed's bytes, then the path's.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (int i = 0; i < 8; ++i) {
    h ^= (seed >> (8 * i)) & 0xff;
    h *= 0x100000001b3ULL;
  }
  for (unsigned char c : path) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h ^ (h >> 29);
}

std::vector<std::int32_t> build_asset_slots(const std::vector<std::string>& paths,
                                            std::uint64_t seed) {
  std::size_t size = 2;
  while (size < paths.size() * 2) size *= 2;
  std::vector<std::int32_t> slots(size, -1);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::size_t s = asset_path_hash(paths[i], seed) & (size - 1);
    while (slots[s] != -1) s = (s + 1) & (size - 1);
    slots[s] = static_cast<std::int32_t>(i);
  }
  return slots;
}

const AssetEntry* AssetTable::find(std::string_view path) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = asset_path_hash(path, seed_) & mask;
  for (std::size_t probes = 0; probes < slots_.size(); ++probes) {
    const std::int32_t idx = slots_[s];
    if (idx < 0) return nullptr;
    const AssetEntry& e = entries_[static_cast<std::size_t>(idx)];
    if (e.path.size() == path.size() && std::memcmp(e.path.data(), path.data(), path.size()) == 0)
      return &e;
    s = (s + 1) & mask;
  }
  return nullptr;
}

std::optional<std::vector<std::uint8_t>> AssetTable::lookup(std::string_view path) const {
  const AssetEntry* e = find(path);
  if (!e) return std::nullopt;
  return brotli_decompress(e->data);
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> in) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(in.size());
  constexpr std::size_t kChunk = 4096;
  std::uint8_t in_buf[kChunk];
  std::uint8_t out_buf[kChunk];
  std::size_t pos = 0;
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = in_buf;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  for (;;) {
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      if (pos >= in.size()) break;  // truncated
      const std::size_t n = std::min(kChunk, in.size() - pos);
      std::memcpy(in_buf, in.data() + pos, n);
      pos += n;
      avail_in = n;
      next_in = in_buf;
    }
    std::size_t avail_out = kChunk;
    std::uint8_t* next_out = out_buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), out_buf, out_buf + (kChunk - avail_out));
    if (r == BROTLI_DECODER_RESULT_SUCCESS || r == BROTLI_DECODER_RESULT_ERROR) break;
  }
  BrotliDecoderDestroyInstance(st);
  // Trailing bytes after the stream's end also make it corrupt.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0 || pos != in.size()) return std::nullopt;
  return out;
}

OwnedAssetTable::OwnedAssetTable(std::vector<File> files, std::uint64_t seed)
    : files_(std::move(files)) {
  std::vector<std::string> paths;
  for (const File& f : files_) {
    entries_.push_back({f.path, f.compressed, f.csp_hash});
    paths.push_back(f.path);
  }
  slots_ = build_asset_slots(paths, seed);
  table_ = AssetTable(entries_, slots_, seed);
}

}  // namespace kv::assets
