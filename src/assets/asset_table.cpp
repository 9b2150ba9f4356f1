/*
 * Stores brotli-compressed assets behind an open-addressing hash index. build_asset_slots places
 * entry indexes by asset_path_hash, and AssetTable::find repeats the same hash and probe sequence,
 * so both sides must use one seed and one entry order. lookup then decompresses the entry found.
 * OwnedAssetTable builds such an index at run time from a list of files.
 */
#include "assets/asset_table.h"

#include <brotli/decode.h>

#include <cstring>

namespace kv::assets {

// The length goes into the start value so that paths differing just in trailing zero bytes, which
// leave the tail unchanged, still start apart. Full words are read in the machine's byte order, so
// slots are valid only for machines of the same order.
std::uint64_t asset_path_hash(std::string_view path, std::uint64_t seed) {
  // Eight bytes per step, then the tail; a final mix spreads the high bits.
  constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ULL;
  std::uint64_t h = seed ^ (path.size() * kMul);
  std::size_t i = 0;
  for (; i + 8 <= path.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, path.data() + i, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 32;
  }
  std::uint64_t tail = 0;
  for (std::size_t k = 0; i + k < path.size(); ++k)
    tail |= static_cast<std::uint64_t>(static_cast<unsigned char>(path[i + k])) << (8 * k);
  h = (h ^ tail) * kMul;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 32);
}

std::vector<std::int32_t> build_asset_slots(const std::vector<std::string>& paths,
                                            std::uint64_t seed) {
  // A power of two lets a mask replace the modulo. At least twice the path count keeps half the
  // slots free: 3 paths get 8 slots.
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
  // Without slots the mask below would wrap around.
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = asset_path_hash(path, seed_) & mask;
  for (std::size_t probes = 0; probes < slots_.size(); ++probes) {
    const std::int32_t idx = slots_[s];
    // An empty slot ends the probe chain, so the path is absent. The full path is compared further
    // down because different paths can share a slot.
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
  // Corrupt data gives the same empty result as an unknown path, so callers cannot tell them
  // apart.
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
    // Input is refilled just when the decoder asks for it. When it wants more output room instead,
    // the loop runs again with the remaining input and an emptied out_buf.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      // Breaking keeps the needs-more-input result, which the final check rejects. Empty input
      // ends here too.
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
    // Entries and paths grow in step, because a slot stores a position in entries_. The loop reads
    // files_, as the parameter has been moved from.
    entries_.push_back({f.path, f.compressed, f.csp_hash});
    paths.push_back(f.path);
  }
  slots_ = build_asset_slots(paths, seed);
  table_ = AssetTable(entries_, slots_, seed);
}

}  // namespace kv::assets
