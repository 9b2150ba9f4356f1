/*
 * Walks a Whisper model file from the magic number to the last tensor and stops at the first thing
 * that does not fit. Later steps rely on earlier ones: the hyperparameters are bounded first, then
 * fix the mel filter size, cap the vocabulary and determine the table of expected tensors against
 * which the tensor headers are ticked off. Reader carries the position through the walk and turns
 * an overrun into a failed read, reported as a truncated model; a value that does not fit is
 * reported as an invalid one. A default FileCheck means the file was accepted.
 */
#include "platform/transcribe/model_file_check.h"

#include <ggml.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

namespace transcribe_impl {
namespace {

// Sequential reads over a file of known size, through a buffer of its own
// (pread: the stream's position is left alone); a read past the end fails
// without reading anything.
class Reader {
 public:
  // Borrows the stream's descriptor, so the stream must stay open as long as the Reader is used.
  Reader(std::FILE* f, std::uint64_t size) : fd_(::fileno(f)), size_(size) {}

  bool start() {
    offset_ = 0;
    buf_start_ = 0;
    buf_len_ = 0;
    // fileno gives -1 for a stream without a descriptor. No seek is needed, as pread takes its
    // offset explicitly.
    return fd_ >= 0;
  }
  bool read(void* dst, std::uint64_t n) {
    // Compares with what is left rather than adding to the offset, so a huge `n` cannot wrap. It
    // also keeps offset_ <= size_, on which remaining() depends.
    if (n > remaining()) return false;
    auto* out = static_cast<char*>(dst);
    while (n > 0) {
      // True on the first read, when the buffer is used up, and after a skip that left the
      // buffered window.
      if (offset_ < buf_start_ || offset_ >= buf_start_ + buf_len_) {
        if (!fill()) return false;
      }
      const std::uint64_t at = offset_ - buf_start_;
      // A read may straddle two fills: 12 bytes at offset 65530 of a full first buffer take 6
      // bytes, refill at 65536 and take the other 6.
      const std::uint64_t take = std::min<std::uint64_t>(n, buf_len_ - at);
      std::memcpy(out, buf_.data() + at, take);
      out += take;
      offset_ += take;
      n -= take;
    }
    return true;
  }
  template <typename T>
  bool get(T& out) {
    // Copies the bytes as stored, so T must be trivially copyable and the host must share the
    // file's byte order.
    return read(&out, sizeof(T));
  }
  bool skip(std::uint64_t n) {
    if (n > remaining()) return false;
    // Only the position moves; the next read notices when it lies outside the buffer. Skipping
    // gigabytes of weights therefore costs no I/O.
    offset_ += n;
    return true;
  }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t remaining() const { return size_ - offset_; }

 private:
  bool fill() {
    const ssize_t got = ::pread(fd_, buf_.data(), buf_.size(), static_cast<off_t>(offset_));
    // Zero means the file is shorter than the size given, a negative value a read error; both fail
    // the read. A short but non-empty result is fine, since read() loops.
    if (got <= 0) return false;
    buf_start_ = offset_;
    buf_len_ = static_cast<std::uint64_t>(got);
    return true;
  }

  int fd_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
  std::vector<char> buf_ = std::vector<char>(std::size_t{1} << 16);
  std::uint64_t buf_start_ = 0;
  std::uint64_t buf_len_ = 0;
};

// When the length check refused the item, the offset is still where that item starts.
FileCheck truncated(std::string what, const Reader& r) {
  return {TRANSCRIBE_ERR_TRUNCATED_MODEL,
          what + " at byte " + std::to_string(r.offset()) + " runs past the end of the file"};
}

FileCheck invalid(std::string what) { return {TRANSCRIBE_ERR_INVALID_MODEL, std::move(what)}; }

// The weight types whisper.cpp's own tools write (F16 and its quantisations).
// All-F32 files are refused: whisper.cpp then makes its convolution kernels F32,
// which its im2col asserts on.
constexpr std::array<int, 11> kRunnableFtypes = {
    GGML_FTYPE_MOSTLY_F16,  GGML_FTYPE_MOSTLY_Q4_0, GGML_FTYPE_MOSTLY_Q4_1,
    GGML_FTYPE_MOSTLY_Q8_0, GGML_FTYPE_MOSTLY_Q5_0, GGML_FTYPE_MOSTLY_Q5_1,
    GGML_FTYPE_MOSTLY_Q2_K, GGML_FTYPE_MOSTLY_Q3_K, GGML_FTYPE_MOSTLY_Q4_K,
    GGML_FTYPE_MOSTLY_Q5_K, GGML_FTYPE_MOSTLY_Q6_K};

struct Expected {
  ggml_type type;
  std::array<std::int64_t, 4> ne;
  bool seen = false;
};

// The tensors whisper.cpp creates for these hyperparameters, as its loader
// names and shapes them (whisper.cpp, whisper_model_load).
std::map<std::string, Expected> expected_tensors(const WhisperHparams& h, ggml_type wtype) {
  // Seven tensors plus 15 a layer for the encoder, four plus 24 a layer for the decoder: with 4
  // layers each, 7 + 60 + 4 + 96 = 167 entries. The hyperparameters must have passed
  // check_hparams, whose layer limits bound this map.
  std::map<std::string, Expected> t;
  const std::int64_t s = h.n_audio_state;
  auto add = [&](std::string name, ggml_type type, std::int64_t ne0, std::int64_t ne1 = 1,
                 std::int64_t ne2 = 1) { t[std::move(name)] = Expected{type, {ne0, ne1, ne2, 1}}; };
  // The parts of one layer under the prefix `p`; `cross` adds the nine cross-attention tensors
  // that only decoder layers have.
  auto block = [&](const std::string& p, bool cross) {
    add(p + "mlp_ln.weight", GGML_TYPE_F32, s);
    add(p + "mlp_ln.bias", GGML_TYPE_F32, s);
    add(p + "mlp.0.weight", wtype, s, 4 * s);
    add(p + "mlp.0.bias", GGML_TYPE_F32, 4 * s);
    add(p + "mlp.2.weight", wtype, 4 * s, s);
    add(p + "mlp.2.bias", GGML_TYPE_F32, s);
    for (const std::string a : {"attn", "cross_attn"}) {
      if (a == "cross_attn" && !cross) continue;
      add(p + a + "_ln.weight", GGML_TYPE_F32, s);
      add(p + a + "_ln.bias", GGML_TYPE_F32, s);
      add(p + a + ".query.weight", wtype, s, s);
      add(p + a + ".query.bias", GGML_TYPE_F32, s);
      add(p + a + ".key.weight", wtype, s, s);
      add(p + a + ".value.weight", wtype, s, s);
      add(p + a + ".value.bias", GGML_TYPE_F32, s);
      add(p + a + ".out.weight", wtype, s, s);
      add(p + a + ".out.bias", GGML_TYPE_F32, s);
    }
  };
  add("encoder.positional_embedding", GGML_TYPE_F32, s, h.n_audio_ctx);
  // The two convolution kernels stay F16 whatever the model's weight type is.
  add("encoder.conv1.weight", GGML_TYPE_F16, 3, h.n_mels, s);
  add("encoder.conv1.bias", GGML_TYPE_F32, 1, s);
  add("encoder.conv2.weight", GGML_TYPE_F16, 3, s, s);
  add("encoder.conv2.bias", GGML_TYPE_F32, 1, s);
  add("encoder.ln_post.weight", GGML_TYPE_F32, s);
  add("encoder.ln_post.bias", GGML_TYPE_F32, s);
  for (int i = 0; i < h.n_audio_layer; ++i)
    block("encoder.blocks." + std::to_string(i) + ".", false);
  add("decoder.positional_embedding", GGML_TYPE_F32, s, h.n_text_ctx);
  add("decoder.token_embedding.weight", wtype, s, h.n_vocab);
  add("decoder.ln.weight", GGML_TYPE_F32, s);
  add("decoder.ln.bias", GGML_TYPE_F32, s);
  for (int i = 0; i < h.n_text_layer; ++i)
    block("decoder.blocks." + std::to_string(i) + ".", true);
  return t;
}

std::string shape_text(const std::array<std::int64_t, 4>& ne) {
  // GCC 12 at -O3 reports a bogus overlap inside "x" + std::string (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  return "[" + std::to_string(ne[0]) + ", " + std::to_string(ne[1]) + ", " +
         std::to_string(ne[2]) + ", " + std::to_string(ne[3]) + "]";
#pragma GCC diagnostic pop
}

// Sets `wtype` only once the weight type has been accepted. The limits here also keep the later
// size arithmetic within 64 bits.
FileCheck check_hparams(const WhisperHparams& h, ggml_type& wtype) {
  auto in = [](std::int32_t v, std::int32_t lo, std::int32_t hi) { return v >= lo && v <= hi; };
  // 51864: English only; 51865: 99 languages; 51866: 100 (large-v3). Other
  // sizes put whisper.cpp's special tokens outside the vocabulary.
  if (!in(h.n_vocab, 51864, 51866))
    return invalid("vocabulary size " + std::to_string(h.n_vocab) + " is not a Whisper one");
  if (h.n_audio_ctx != 1500)
    return invalid("audio context " + std::to_string(h.n_audio_ctx) + " is not 1500 (30 s)");
  if (!in(h.n_audio_state, 1, 8192) || h.n_text_state != h.n_audio_state)
    return invalid("state widths " + std::to_string(h.n_audio_state) + " and " +
                   std::to_string(h.n_text_state) + " are not one width up to 8192");
  // The range test comes before each remainder, so a head count of zero is refused and never
  // divides.
  if (!in(h.n_audio_head, 1, 256) || h.n_audio_state % h.n_audio_head != 0 ||
      !in(h.n_text_head, 1, 256) || h.n_text_state % h.n_text_head != 0)
    return invalid("head counts do not divide the state width");
  if (!in(h.n_audio_layer, 1, 64) || !in(h.n_text_layer, 1, 64))
    return invalid("layer counts outside 1..64");
  if (!in(h.n_text_ctx, 16, 4096))
    return invalid("text context " + std::to_string(h.n_text_ctx) + " outside 16..4096");
  if (h.n_mels != 80 && h.n_mels != 128)
    return invalid("mel band count " + std::to_string(h.n_mels) + " is neither 80 nor 128");
  if (h.ftype < 0) return invalid("negative weight type " + std::to_string(h.ftype));
  // Drops the quantisation version: 2008 % 1000 leaves 8, which is Q5_0.
  const int ftype = h.ftype % GGML_QNT_VERSION_FACTOR;
  if (std::find(kRunnableFtypes.begin(), kRunnableFtypes.end(), ftype) == kRunnableFtypes.end())
    return invalid("weight type " + std::to_string(ftype) +
                   " is not one this library runs (F16 or a whisper.cpp quantisation)");
  wtype = ggml_ftype_to_ggml_type(static_cast<ggml_ftype>(ftype));
  // Tensors of this type have rows of the state width or four times it, so checking the width
  // covers them all. With blocks of 256 a width of 384 is refused; with blocks of 32 it passes.
  const std::int64_t block = ggml_blck_size(wtype);
  if (block <= 0 || h.n_audio_state % block != 0)
    return invalid(std::string("state width does not fill whole ") + ggml_type_name(wtype) +
                   " blocks");
  return {};
}

}  // namespace

// `h` is filled while reading, so after a refusal it can hold unchecked or partial values; use it
// only when the status is TRANSCRIBE_OK.
FileCheck check_whisper_file(std::FILE* file, std::uint64_t size, WhisperHparams& h) {
  Reader r(file, size);
  if (!r.start()) return invalid("the file cannot be read from its start");
  std::uint32_t magic = 0;
  if (!r.get(magic)) return truncated("the magic number", r);
  if (magic != kGgmlFileMagic) return invalid("not a GGML file (bad magic)");

  // The order is the file's layout, not that of the struct by chance: moving an entry would assign
  // values to the wrong fields.
  std::int32_t* fields[] = {&h.n_vocab,     &h.n_audio_ctx,  &h.n_audio_state, &h.n_audio_head,
                            &h.n_audio_layer, &h.n_text_ctx, &h.n_text_state,  &h.n_text_head,
                            &h.n_text_layer, &h.n_mels,      &h.ftype};
  for (std::int32_t* f : fields) {
    if (!r.get(*f)) return truncated("the hyperparameters", r);
  }
  ggml_type wtype = GGML_TYPE_F16;
  if (FileCheck c = check_hparams(h, wtype); c.status != TRANSCRIBE_OK) return c;

  // Mel filters: whisper.cpp computes its spectrogram with these, for the
  // model's band count and a 400-point FFT (201 bins).
  std::int32_t n_mel = 0, n_fft = 0;
  if (!r.get(n_mel) || !r.get(n_fft)) return truncated("the mel filter header", r);
  if (n_mel != h.n_mels || n_fft != 201)
    return invalid("mel filters " + std::to_string(n_mel) + "x" + std::to_string(n_fft) +
                   " do not match " + std::to_string(h.n_mels) + "x201");
  // Both factors are known to be positive here. The cast makes the product 64-bit: 80 * 201 * 4 =
  // 64320 bytes for 80 bands.
  if (!r.skip(static_cast<std::uint64_t>(n_mel) * n_fft * sizeof(float)))
    return truncated("the mel filters", r);

  std::int32_t n_words = 0;
  if (!r.get(n_words)) return truncated("the vocabulary size", r);
  // Fewer tokens than the model's vocabulary size are accepted, more are not.
  if (n_words < 0 || n_words > h.n_vocab)
    return invalid("vocabulary of " + std::to_string(n_words) + " tokens for a model of " +
                   std::to_string(h.n_vocab));
  bool has_blank = false;
  for (std::int32_t i = 0; i < n_words; ++i) {
    std::uint32_t len = 0;
    if (!r.get(len)) return truncated("token " + std::to_string(i), r);
    if (len > 1024) return invalid("token " + std::to_string(i) + " is longer than 1024 bytes");
    // Only a one-byte token can be the blank, so longer ones are skipped unread; an empty token
    // skips nothing and passes.
    if (len == 1) {
      char c = 0;
      if (!r.get(c)) return truncated("token " + std::to_string(i), r);
      has_blank = has_blank || c == ' ';
    } else if (!r.skip(len)) {
      return truncated("token " + std::to_string(i), r);
    }
  }
  // whisper.cpp looks the blank token up by its text (and throws, on one of
  // its sampling threads, when it is missing).
  if (!has_blank) return invalid("the vocabulary has no blank token \" \"");

  auto expected = expected_tensors(h, wtype);
  std::size_t seen = 0;
  // Ends only when a tensor's data stops exactly at the end of the file. Even one stray byte after
  // it is taken for another header and refused.
  while (r.remaining() > 0) {
    std::int32_t n_dims = 0, name_len = 0, ttype = 0;
    if (!r.get(n_dims) || !r.get(name_len) || !r.get(ttype))
      return truncated("a tensor header", r);
    // whisper.cpp reads the dimensions into an array of four.
    if (n_dims < 1 || n_dims > 4)
      return invalid("a tensor of " + std::to_string(n_dims) + " dimensions");
    // Dimensions the header leaves out count as 1, so a one-dimensional tensor of 384 compares
    // equal to [384, 1, 1, 1].
    std::array<std::int64_t, 4> ne = {1, 1, 1, 1};
    for (int d = 0; d < n_dims; ++d) {
      std::int32_t v = 0;
      if (!r.get(v)) return truncated("a tensor header", r);
      if (v < 1) return invalid("a tensor dimension of " + std::to_string(v));
      ne[d] = v;
    }
    if (name_len < 1 || name_len > 128)
      return invalid("a tensor name of " + std::to_string(name_len) + " bytes");
    // The length was bounded above because it sizes this allocation; a negative one would turn
    // into a huge size here.
    std::string name(static_cast<std::size_t>(name_len), '\0');
    if (!r.read(name.data(), name.size())) return truncated("a tensor name", r);
    auto it = expected.find(name);
    if (it == expected.end()) return invalid("unexpected tensor '" + name + "'");
    Expected& e = it->second;
    if (e.seen) return invalid("tensor '" + name + "' appears twice");
    if (ttype != e.type)
      return invalid("tensor '" + name + "' has type " + std::to_string(ttype) + ", expected " +
                     ggml_type_name(e.type));
    if (ne != e.ne)
      return invalid("tensor '" + name + "' has shape " + shape_text(ne) + ", expected " +
                     shape_text(e.ne));
    // The shape already equals the expected one, so the row fills whole blocks and the product
    // stays small. An F16 kernel of [3, 80, 384] has rows of 6 bytes, times 80 * 384, giving
    // 184320 bytes.
    const std::uint64_t bytes =
        ggml_row_size(e.type, ne[0]) * static_cast<std::uint64_t>(ne[1] * ne[2] * ne[3]);
    if (!r.skip(bytes)) return truncated("the data of tensor '" + name + "'", r);
    e.seen = true;
    ++seen;
  }
  // Unknown and repeated names were refused above, so equal counts prove that every expected
  // tensor was there.
  if (seen != expected.size()) {
    // Names the first missing tensor in the map's name order, not in file order. A file that stops
    // cleanly between two tensors is thus reported as truncated.
    for (const auto& [name, e] : expected) {
      if (!e.seen)
        return truncated("tensor '" + name + "' (" + std::to_string(expected.size() - seen) +
                             " of " + std::to_string(expected.size()) + " missing)",
                         r);
    }
  }
  return {};
}

}  // namespace transcribe_impl
