/*
 * Decides from a GGUF file's keys and tensor table alone, without its weights, whether a text
 * model or an audio encoder can be loaded and run. Both checks take the same path: key types
 * first, because the getters rely on them; then value ranges, so that divisions and per-block
 * loops are bounded; then a table of expected tensors built from those values and compared with
 * the file. The first fault ends a check with a status and a text for the log. The text check
 * fills a Qwen3TextShape on its way, and the encoder check takes the text model's width from its
 * caller.
 */
#include "platform/transcribe/qwen3_asr_file_check.h"

#include <ggml.h>
#include <gguf.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace transcribe_impl {
namespace {

// llama.cpp's layer limit (LLAMA_MAX_LAYERS); the encoder is held to the same.
constexpr std::uint64_t kMaxLayers = 512;
// 65,536. Feed-forward widths may be four times this, 262,144, so the products formed for the
// tensor tables stay far inside 64 bits.
constexpr std::uint64_t kMaxWidth = 1u << 16;
// Used with a lower bound of 1, since the head count is a divisor in both checks.
constexpr std::uint64_t kMaxHeads = 1024;
// The encoder's mel bands: its three stride-2 convolutions leave 16 of 128.
constexpr std::uint64_t kMelBins = 128;
// Tokens of one 100-frame chunk after the convolutions: the position table
// holds at least these.
constexpr std::int64_t kChunkTokens = 13;

// Gives every refusal of these checks the same status; only the text tells them apart.
FileCheck refuse(std::string what) { return {TRANSCRIBE_ERR_INVALID_MODEL, std::move(what)}; }
// Success is returned as {}, so a default FileCheck has to count as passed.
bool failed(const FileCheck& c) { return c.status != TRANSCRIBE_OK; }

// Well-formed UTF-8: no stray continuation byte, no overlong form, no
// surrogate, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  // i stands on a lead byte at the top of each pass, n is the number of continuation bytes to
  // follow and cp gathers the code point's bits. For E2 82 AC, n is 2 and cp goes from 0x2 to 0x82
  // to 0x20AC, the euro sign.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 1, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3, cp = b & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so a sequence cut off by the end of the string is
    // refused before it is read: E2 82 alone gives 0 + 2 >= 2.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Indexed by n: the smallest code point that needs so many continuation bytes. C0 80 decodes
    // to 0, below kMin[1], and is refused as overlong. Entry 0 is not reached, because ASCII bytes
    // have already continued the loop.
    constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// arr counts only for arrays; for a scalar it is GGUF_TYPE_COUNT, which has no name to print.
std::string type_text(gguf_type t, gguf_type arr) {
  if (t == GGUF_TYPE_ARRAY) return std::string("an array of ") + gguf_type_name(arr);
  return gguf_type_name(t);
}

// A key as a loader reads it: its GGUF type (and, for an array, its element
// type), and whether the loader requires it.
struct KeySpec {
  std::string key;
  gguf_type type;
  // GGUF_TYPE_COUNT is no real type and marks a scalar key. An array key must name its element
  // type, or no array in the file could match it.
  gguf_type arr = GGUF_TYPE_COUNT;
  bool required = false;
};

// A missing optional key passes, so its reader must allow for an empty result. A missing required
// key is refused, which is what lets the callers dereference u32 and f32 for required keys without
// a test. Keys of the file that the list does not name are ignored.
FileCheck check_keys(const gguf_context* c, const std::vector<KeySpec>& specs) {
  for (const KeySpec& s : specs) {
    const std::int64_t id = gguf_find_key(c, s.key.c_str());
    if (id < 0) {
      if (s.required) return refuse("key '" + s.key + "' is missing");
      continue;
    }
    const gguf_type t = gguf_get_kv_type(c, id);
    // gguf_get_arr_type asserts on a key that is not an array, so it is asked only after the type
    // is known to be one.
    const gguf_type arr = t == GGUF_TYPE_ARRAY ? gguf_get_arr_type(c, id) : GGUF_TYPE_COUNT;
    if (t != s.type || (t == GGUF_TYPE_ARRAY && arr != s.arr))
      return refuse("key '" + s.key + "' is " + type_text(t, arr) + ", expected " +
                    type_text(s.type, s.arr));
  }
  return {};
}

// Values of keys whose type check_keys has seen.
std::optional<std::uint64_t> u32(const gguf_context* c, const std::string& key) {
  // Empty means that the key is absent; callers then take a default or skip their test. The value
  // is widened to 64 bits, so later products of two such values do not wrap at 32.
  const std::int64_t id = gguf_find_key(c, key.c_str());
  if (id < 0) return std::nullopt;
  return gguf_get_val_u32(c, id);
}
std::optional<float> f32(const gguf_context* c, const std::string& key) {
  const std::int64_t id = gguf_find_key(c, key.c_str());
  if (id < 0) return std::nullopt;
  return gguf_get_val_f32(c, id);
}
std::optional<std::string> str(const gguf_context* c, const std::string& key) {
  // The text is copied out of the context. An absent key gives an empty optional, which is unequal
  // to any string, so a test such as str(c, key) != "gpt2" also refuses a file without the key.
  const std::int64_t id = gguf_find_key(c, key.c_str());
  if (id < 0) return std::nullopt;
  return std::string(gguf_get_val_str(c, id));
}
bool flag(const gguf_context* c, const std::string& key) {
  // Absent and false come out alike. A caller that must tell them apart has to look up the key
  // itself.
  const std::int64_t id = gguf_find_key(c, key.c_str());
  return id >= 0 && gguf_get_val_bool(c, id);
}

// Both ends are allowed: with 1..512, 1 and 512 pass while 0 and 513 are refused. The key serves
// only the message, so callers may also pass a default they took for an absent key.
FileCheck in_range(const std::string& key, std::uint64_t v, std::uint64_t lo, std::uint64_t hi) {
  if (v < lo || v > hi)
    return refuse("key '" + key + "' is " + std::to_string(v) + ", outside " + std::to_string(lo) +
                  ".." + std::to_string(hi));
  return {};
}

// %g keeps small values readable: 1e-08 prints as such, where std::to_string with its six fixed
// decimals would give 0.000000. Six significant digits with sign and exponent fit the buffer
// easily.
std::string number_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%g", v);
  return buf;
}

// The isfinite test is needed for NaN, for which both v <= 0 and v > hi are false. Zero is refused
// and hi itself is accepted.
FileCheck positive_finite(const std::string& key, float v, float hi) {
  if (!std::isfinite(v) || v <= 0.0f || v > hi)
    return refuse("key '" + key + "' is " + number_text(v) + ", not a finite number in (0, " +
                  number_text(hi) + "]");
  return {};
}

// Tensor classes by the types ggml computes them with.
enum class Kind {
  kVector,      // norms, biases, tables added to activations: F32
  kMatrix,      // matrix products and row lookups: F32, F16, BF16 or a quantisation
  kConvolution  // im2col kernels: F16 or F32
};

// The same stored type can fit one kind and not another: F16 passes for a matrix or a kernel and
// fails for a norm. The matrix list is closed, so a ggml type not named in it is refused until it
// is added here.
bool type_fits(Kind kind, ggml_type t) {
  switch (kind) {
    case Kind::kVector:
      return t == GGML_TYPE_F32;
    case Kind::kConvolution:
      return t == GGML_TYPE_F16 || t == GGML_TYPE_F32;
    case Kind::kMatrix:
      switch (t) {
        case GGML_TYPE_F32: case GGML_TYPE_F16: case GGML_TYPE_BF16:
        case GGML_TYPE_Q4_0: case GGML_TYPE_Q4_1: case GGML_TYPE_Q5_0: case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0: case GGML_TYPE_Q2_K: case GGML_TYPE_Q3_K: case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K: case GGML_TYPE_Q6_K:
          return true;
        default:
          return false;
      }
  }
  // Reached only by a value outside the three enumerators; it keeps the result defined.
  return false;
}

// One row of a tensor table. Sizes are in ggml's order, so a matrix from e inputs to ff outputs is
// {e, ff, 1, 1}, and unused dimensions are 1, not 0. An initialiser of two values leaves the
// tensor required.
struct Expected {
  Kind kind;
  std::array<std::int64_t, 4> ne;  // -1: any size of at least one
  bool required = true;
};
using TensorTable = std::map<std::string, Expected>;

// Expects four sizes. An open dimension prints as *, so {1024, -1, 1, 1} reads [1024, *, 1, 1].
std::string shape_text(const std::int64_t* ne) {
  std::string s = "[";
  for (int d = 0; d < 4; ++d) {
    if (d) s += ", ";
    s += ne[d] < 0 ? std::string("*") : std::to_string(ne[d]);
  }
  return s + "]";
}

// Every tensor of the file is one the table expects, of a type of its kind
// and its shape; every required one is there. A table larger than the file's
// tensor count is refused before it is walked.
FileCheck check_tensors(const gguf_context* c, const ggml_context* meta,
                        const TensorTable& table) {
  // Two passes are needed. This one walks the file and finds extra, mistyped and misshapen
  // tensors; the one at the end walks the table and finds missing ones. A file can hold nothing
  // but correct tensors and still lack some.
  const std::int64_t n = gguf_get_n_tensors(c);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string name = gguf_get_tensor_name(c, i);
    const auto it = table.find(name);
    if (it == table.end()) return refuse("unexpected tensor '" + name + "'");
    const ggml_type t = gguf_get_tensor_type(c, i);
    if (!type_fits(it->second.kind, t))
      return refuse("tensor '" + name + "' has type " + ggml_type_name(t) +
                    ", which this model cannot compute with there");
    // Types come from the GGUF table, shapes from the ggml context made with it. The const_cast is
    // there because ggml_get_tensor takes a non-const context; the lookup changes nothing.
    const ggml_tensor* tensor = ggml_get_tensor(const_cast<ggml_context*>(meta), name.c_str());
    if (!tensor) return refuse("tensor '" + name + "' is not in the file's table");
    for (int d = 0; d < 4; ++d) {
      const std::int64_t want = it->second.ne[d];
      if ((want >= 0 && tensor->ne[d] != want) || tensor->ne[d] < 1) {
        std::array<std::int64_t, 4> got{};
        for (int k = 0; k < 4; ++k) got[k] = tensor->ne[k];
        return refuse("tensor '" + name + "' has shape " + shape_text(got.data()) +
                      ", expected " + shape_text(it->second.ne.data()));
      }
    }
  }
  for (const auto& [name, e] : table) {
    // An optional tensor may be absent. If it is present, the first pass has already held it to
    // its type and shape.
    if (e.required && gguf_find_tensor(c, name.c_str()) < 0)
      return refuse("tensor '" + name + "' is missing");
  }
  return {};
}

// Runs after check_keys, which requires the token list, so the index is used here without a test
// for -1. n_vocab is set even when the result is a refusal. The caller makes it the row count of
// the embedding matrix, which ties the token list to the weights.
FileCheck check_vocabulary(const gguf_context* c, std::uint64_t& n_vocab) {
  const std::int64_t tokens = gguf_find_key(c, "tokenizer.ggml.tokens");
  n_vocab = gguf_get_arr_n(c, tokens);
  // The cap of 16,777,216 is tested before the set is sized and the list is walked, so an absurd
  // count costs neither.
  if (n_vocab == 0 || n_vocab > (1u << 24))
    return refuse("key 'tokenizer.ggml.tokens' holds " + std::to_string(n_vocab) + " tokens");
  // llama.cpp's vocabulary loader asserts that no two tokens are equal.
  std::unordered_set<std::string_view> seen;
  // The views point into the GGUF context, which outlives the set, so no token text is copied.
  // Room for all tokens at once avoids rehashing on the way.
  seen.reserve(n_vocab);
  for (std::uint64_t i = 0; i < n_vocab; ++i) {
    const std::string_view t = gguf_get_arr_str(c, tokens, i);
    if (t.empty()) return refuse("token " + std::to_string(i) + " of 'tokenizer.ggml.tokens' is empty");
    if (!valid_utf8(t))
      return refuse("token " + std::to_string(i) + " of 'tokenizer.ggml.tokens' is not UTF-8");
    // insert reports false when an equal token is already in the set, so i names the later of the
    // two.
    if (!seen.insert(t).second)
      return refuse("token " + std::to_string(i) + " of 'tokenizer.ggml.tokens' appears twice");
  }
  // Both lists may be absent, but one that is present runs parallel to the tokens, entry i
  // describing token i. Another length would leave tokens without an entry or entries without a
  // token.
  for (const char* key : {"tokenizer.ggml.token_type", "tokenizer.ggml.scores"}) {
    const std::int64_t id = gguf_find_key(c, key);
    if (id >= 0 && gguf_get_arr_n(c, id) != n_vocab)
      return refuse(std::string("key '") + key + "' holds " + std::to_string(gguf_get_arr_n(c, id)) +
                    " entries for " + std::to_string(n_vocab) + " tokens");
  }
  // In GGUF, gpt2 names the byte-pair vocabulary, which is why the key list also requires the
  // merges.
  if (str(c, "tokenizer.ggml.model") != "gpt2")
    return refuse("key 'tokenizer.ggml.model' is not \"gpt2\"");
  for (const char* id_key :
       {"tokenizer.ggml.bos_token_id", "tokenizer.ggml.eos_token_id", "tokenizer.ggml.eot_token_id",
        "tokenizer.ggml.eom_token_id", "tokenizer.ggml.unknown_token_id",
        "tokenizer.ggml.seperator_token_id", "tokenizer.ggml.padding_token_id",
        "tokenizer.ggml.mask_token_id"}) {
    // These ids are indexes into the token list: with 1,000 tokens, 999 passes and 1000 is
    // refused. An absent id is skipped.
    if (const auto v = u32(c, id_key); v && *v >= n_vocab)
      return refuse(std::string("key '") + id_key + "' is " + std::to_string(*v) +
                    ", outside the vocabulary of " + std::to_string(n_vocab));
  }
  return {};
}

}  // namespace

// s is written before its values are tested, so after a refusal it can hold numbers that were not
// accepted; use it only when the check passes. Each step relies on the ones before it: types,
// ranges, divisions, vocabulary, tensors. Moving one forward can bring back an assertion or a
// division by zero.
FileCheck check_qwen3_text_file(const gguf_context* c, const ggml_context* meta,
                                Qwen3TextShape& s) {
  // general.architecture is checked here only for presence and type. That it reads qwen3vl is
  // tested by check_text_model before it calls this.
  const std::string a = "qwen3vl.";
  // A row of two values is an optional scalar. An optional array adds its element type, and a
  // required key fills all four values, a scalar with GGUF_TYPE_COUNT in third place.
  const std::vector<KeySpec> keys = {
      {"general.architecture", GGUF_TYPE_STRING, GGUF_TYPE_COUNT, true},
      {"general.name", GGUF_TYPE_STRING},
      {a + "context_length", GGUF_TYPE_UINT32, GGUF_TYPE_COUNT, true},
      {a + "embedding_length", GGUF_TYPE_UINT32, GGUF_TYPE_COUNT, true},
      {a + "embedding_length_out", GGUF_TYPE_UINT32},
      {a + "block_count", GGUF_TYPE_UINT32, GGUF_TYPE_COUNT, true},
      {a + "feed_forward_length", GGUF_TYPE_UINT32, GGUF_TYPE_COUNT, true},
      {a + "attention.head_count", GGUF_TYPE_UINT32, GGUF_TYPE_COUNT, true},
      {a + "attention.head_count_kv", GGUF_TYPE_UINT32},
      {a + "attention.key_length", GGUF_TYPE_UINT32},
      {a + "attention.value_length", GGUF_TYPE_UINT32},
      {a + "attention.layer_norm_rms_epsilon", GGUF_TYPE_FLOAT32, GGUF_TYPE_COUNT, true},
      {a + "rope.dimension_count", GGUF_TYPE_UINT32},
      {a + "rope.dimension_sections", GGUF_TYPE_ARRAY, GGUF_TYPE_INT32, true},
      {a + "rope.freq_base", GGUF_TYPE_FLOAT32},
      {a + "rope.scaling.type", GGUF_TYPE_STRING},
      {a + "n_deepstack_layers", GGUF_TYPE_UINT32},
      {a + "expert_count", GGUF_TYPE_UINT32},
      {a + "expert_used_count", GGUF_TYPE_UINT32},
      {a + "nextn_predict_layers", GGUF_TYPE_UINT32},
      {"tokenizer.ggml.model", GGUF_TYPE_STRING, GGUF_TYPE_COUNT, true},
      {"tokenizer.ggml.pre", GGUF_TYPE_STRING},
      {"tokenizer.ggml.tokens", GGUF_TYPE_ARRAY, GGUF_TYPE_STRING, true},
      {"tokenizer.ggml.token_type", GGUF_TYPE_ARRAY, GGUF_TYPE_INT32},
      {"tokenizer.ggml.scores", GGUF_TYPE_ARRAY, GGUF_TYPE_FLOAT32},
      {"tokenizer.ggml.merges", GGUF_TYPE_ARRAY, GGUF_TYPE_STRING, true},
      {"tokenizer.ggml.bos_token_id", GGUF_TYPE_UINT32},
      {"tokenizer.ggml.eos_token_id", GGUF_TYPE_UINT32},
      {"tokenizer.ggml.eot_token_id", GGUF_TYPE_UINT32},
      {"tokenizer.ggml.eom_token_id", GGUF_TYPE_UINT32},
      {"tokenizer.ggml.unknown_token_id", GGUF_TYPE_UINT32},
      {"tokenizer.ggml.seperator_token_id", GGUF_TYPE_UINT32},
      {"tokenizer.ggml.padding_token_id", GGUF_TYPE_UINT32},
      {"tokenizer.ggml.mask_token_id", GGUF_TYPE_UINT32},
      {"tokenizer.ggml.add_bos_token", GGUF_TYPE_BOOL},
      {"tokenizer.ggml.add_eos_token", GGUF_TYPE_BOOL},
  };
  if (FileCheck k = check_keys(c, keys); k.status != TRANSCRIBE_OK) return k;
  // What llama.cpp's loader asserts on, or builds another model from: a
  // classifier head, experts, extra prediction layers, an unknown rope scaling.
  if (gguf_find_key(c, (a + "classifier.activation").c_str()) >= 0)
    return refuse("key '" + a + "classifier.activation' belongs to no speech model");
  for (const char* zero : {"expert_count", "expert_used_count", "nextn_predict_layers",
                           "n_deepstack_layers"}) {
    // An absent key counts as 0 and passes.
    if (u32(c, a + zero).value_or(0) != 0)
      return refuse("key '" + a + zero + "' is not 0 (Qwen3-ASR has none)");
  }
  if (const auto scaling = str(c, a + "rope.scaling.type");
      scaling && *scaling != "none" && *scaling != "linear")
    return refuse("key '" + a + "rope.scaling.type' is '" + *scaling + "'");

  s.n_embd = *u32(c, a + "embedding_length");
  s.n_layer = *u32(c, a + "block_count");
  s.n_head = *u32(c, a + "attention.head_count");
  // Without the key, every query head has a key/value head of its own.
  s.n_head_kv = u32(c, a + "attention.head_count_kv").value_or(s.n_head);
  s.n_ff = *u32(c, a + "feed_forward_length");
  // The lower bounds of 1 matter as much as the upper ones: n_head and n_head_kv are divisors
  // further down.
  if (FileCheck r = in_range(a + "embedding_length", s.n_embd, 1, kMaxWidth); failed(r)) return r;
  if (FileCheck r = in_range(a + "block_count", s.n_layer, 1, kMaxLayers); failed(r)) return r;
  if (FileCheck r = in_range(a + "attention.head_count", s.n_head, 1, kMaxHeads); failed(r)) return r;
  // The upper end is the head count just accepted: with 16 heads, 8 passes and 32 is refused.
  if (FileCheck r = in_range(a + "attention.head_count_kv", s.n_head_kv, 1, s.n_head); failed(r))
    return r;
  // Each key/value head serves the same number of query heads. 16 heads over 8 make groups of two;
  // 16 over 6 leave a remainder and are refused.
  if (s.n_head % s.n_head_kv != 0)
    return refuse("key '" + a + "attention.head_count_kv' (" + std::to_string(s.n_head_kv) +
                  ") does not divide the head count " + std::to_string(s.n_head));
  if (FileCheck r = in_range(a + "feed_forward_length", s.n_ff, 1, 4 * kMaxWidth); failed(r))
    return r;
  // The table below expects output.weight with as many columns as the embeddings, so a separate
  // output width is accepted only when it is equal.
  if (const auto out = u32(c, a + "embedding_length_out"); out && *out != s.n_embd)
    return refuse("key '" + a + "embedding_length_out' is not the embedding length");
  if (FileCheck r = in_range(a + "context_length", *u32(c, a + "context_length"), 1, 1u << 24);
      failed(r))
    return r;
  // The graph takes one head width for keys, values and the rotation.
  const std::uint64_t default_head = s.n_embd / s.n_head;
  // The head width need not be n_embd / n_head: at width 1024 with 16 heads the default is 64, and
  // the key may still say 128. An uneven division rounds down, and a default of 0 or 1 is caught
  // by the range that follows.
  s.head_dim = u32(c, a + "attention.key_length").value_or(default_head);
  if (FileCheck r = in_range(a + "attention.key_length", s.head_dim, 2, 1024); failed(r)) return r;
  if (s.head_dim % 2 != 0)
    return refuse("key '" + a + "attention.key_length' is odd: the rotation takes pairs");
  for (const char* same : {"attention.value_length", "rope.dimension_count"}) {
    // The two defaults differ, and the first letter picks one: an absent value length falls back
    // to n_embd / n_head, an absent rotation width to the key length. At width 1024 with 16 heads,
    // a key length of 128 without a value length is therefore refused, as 64 against 128.
    const std::uint64_t v = u32(c, a + same).value_or(same[0] == 'a' ? default_head : s.head_dim);
    if (v != s.head_dim)
      return refuse("key '" + a + same + "' is " + std::to_string(v) + ", not the key length " +
                    std::to_string(s.head_dim));
  }
  // IMROPE: four sections of the rotated pairs; ggml takes each pair's
  // section modulo their sum.
  {
    const std::string key = a + "rope.dimension_sections";
    const std::int64_t id = gguf_find_key(c, key.c_str());
    // The count is settled before the data is read, because the loop below takes entries 0 to 3
    // without asking again.
    if (gguf_get_arr_n(c, id) != 4)
      return refuse("key '" + key + "' holds " + std::to_string(gguf_get_arr_n(c, id)) +
                    " sections, expected 4");
    // The cast holds because check_keys let this key through only as an array of INT32.
    const auto* v = static_cast<const std::int32_t*>(gguf_get_arr_data(c, id));
    std::int64_t sum = 0;
    for (int i = 0; i < 4; ++i) {
      // The sign is tested before the cast to unsigned, where -1 would turn into a huge number. A
      // head width of 128 gives 64 pairs, so sections of 24, 20, 20 and 0 pass here and sum to 64
      // below.
      if (v[i] < 0 || static_cast<std::uint64_t>(v[i]) > s.head_dim / 2)
        return refuse("key '" + key + "' has a section of " + std::to_string(v[i]) +
                      " outside 0.." + std::to_string(s.head_dim / 2));
      sum += v[i];
    }
    // A sum of 0 would be a modulus of zero. A sum below the number of pairs is accepted: the
    // modulo then starts over at the first section.
    if (sum < 1 || static_cast<std::uint64_t>(sum) > s.head_dim / 2)
      return refuse("key '" + key + "' sums to " + std::to_string(sum) + ", outside 1.." +
                    std::to_string(s.head_dim / 2));
  }
  if (FileCheck r = positive_finite(a + "attention.layer_norm_rms_epsilon",
                                    *f32(c, a + "attention.layer_norm_rms_epsilon"), 1.0f);
      failed(r))
    return r;
  if (const auto base = f32(c, a + "rope.freq_base"))
    if (FileCheck r = positive_finite(a + "rope.freq_base", *base, 1e12f); failed(r)) return r;
  if (FileCheck v = check_vocabulary(c, s.n_vocab); failed(v)) return v;

  // As llama.cpp's qwen3vl loader creates them (ggml's order: columns first).
  const auto e = static_cast<std::int64_t>(s.n_embd);
  const auto hd = static_cast<std::int64_t>(s.head_dim);
  // The joined heads need not be as wide as the embeddings: with e 1024, 16 heads of 128 and 8
  // key/value heads, q is 2048 and kv 1024.
  const auto q = hd * static_cast<std::int64_t>(s.n_head);
  const auto kv = hd * static_cast<std::int64_t>(s.n_head_kv);
  const auto ff = static_cast<std::int64_t>(s.n_ff);
  const auto nv = static_cast<std::int64_t>(s.n_vocab);
  // Eleven required tensors per block and two outside the blocks: 28 blocks need at least 28 * 11
  // + 2 = 310. A file with fewer cannot pass, so it is refused before a large block count can make
  // a large table. output.weight is not counted, being optional.
  if (static_cast<std::uint64_t>(gguf_get_n_tensors(c)) < 11 * s.n_layer + 2)
    return refuse("the file holds " + std::to_string(gguf_get_n_tensors(c)) + " tensors for " +
                  std::to_string(s.n_layer) + " blocks ('" + a + "block_count')");
  TensorTable t;
  // One row per token of the file's own list, so a list longer or shorter than the embedding
  // matrix is refused.
  t["token_embd.weight"] = {Kind::kMatrix, {e, nv, 1, 1}};
  t["output_norm.weight"] = {Kind::kVector, {e, 1, 1, 1}};
  t["output.weight"] = {Kind::kMatrix, {e, nv, 1, 1}, false};  // else tied to the embeddings
  for (std::uint64_t i = 0; i < s.n_layer; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    t[p + "attn_norm.weight"] = {Kind::kVector, {e, 1, 1, 1}};
    t[p + "attn_q.weight"] = {Kind::kMatrix, {e, q, 1, 1}};
    t[p + "attn_k.weight"] = {Kind::kMatrix, {e, kv, 1, 1}};
    t[p + "attn_v.weight"] = {Kind::kMatrix, {e, kv, 1, 1}};
    // This one leads back from the joined heads to the embedding width, so q and e change places
    // against attn_q.
    t[p + "attn_output.weight"] = {Kind::kMatrix, {q, e, 1, 1}};
    // The query and key norms work on one head at a time, hence the head width rather than q or
    // kv.
    t[p + "attn_q_norm.weight"] = {Kind::kVector, {hd, 1, 1, 1}};
    t[p + "attn_k_norm.weight"] = {Kind::kVector, {hd, 1, 1, 1}};
    t[p + "ffn_norm.weight"] = {Kind::kVector, {e, 1, 1, 1}};
    t[p + "ffn_gate.weight"] = {Kind::kMatrix, {e, ff, 1, 1}};
    t[p + "ffn_up.weight"] = {Kind::kMatrix, {e, ff, 1, 1}};
    t[p + "ffn_down.weight"] = {Kind::kMatrix, {ff, e, 1, 1}};
  }
  return check_tensors(c, meta, t);
}

// Goes like the text check, with one more step: sizes that no key gives are left open in the table
// and compared with each other at the end. text_width sets the output size of the projector's last
// layer. Nothing of the encoder's shape is handed back.
FileCheck check_qwen3_encoder_file(const gguf_context* c, const ggml_context* meta,
                                   std::uint64_t text_width) {
  const std::string a = "clip.audio.";
  const std::vector<KeySpec> keys = {
      {"general.architecture", GGUF_TYPE_STRING, GGUF_TYPE_COUNT, true},
      {"general.name", GGUF_TYPE_STRING},
      {"general.description", GGUF_TYPE_STRING},
      {"clip.has_vision_encoder", GGUF_TYPE_BOOL},
      {"clip.has_audio_encoder", GGUF_TYPE_BOOL, GGUF_TYPE_COUNT, true},
      {"clip.has_gen_audio_encoder", GGUF_TYPE_BOOL},
      {"clip.projector_type", GGUF_TYPE_STRING},
      {a + "projector_type", GGUF_TYPE_STRING},
      {a + "embedding_length", GGUF_TYPE_UINT32, GGUF_TYPE_COUNT, true},
      {a + "feed_forward_length", GGUF_TYPE_UINT32, GGUF_TYPE_COUNT, true},
      {a + "block_count", GGUF_TYPE_UINT32, GGUF_TYPE_COUNT, true},
      {a + "projection_dim", GGUF_TYPE_UINT32, GGUF_TYPE_COUNT, true},
      {a + "attention.head_count", GGUF_TYPE_UINT32, GGUF_TYPE_COUNT, true},
      {a + "attention.head_count_kv", GGUF_TYPE_UINT32},
      {a + "attention.head_dim", GGUF_TYPE_UINT32},
      {a + "attention.layer_norm_epsilon", GGUF_TYPE_FLOAT32, GGUF_TYPE_COUNT, true},
      {a + "num_mel_bins", GGUF_TYPE_UINT32, GGUF_TYPE_COUNT, true},
      {a + "projector.stack_factor", GGUF_TYPE_UINT32},
      {a + "feature_layer", GGUF_TYPE_ARRAY, GGUF_TYPE_INT32},
      {"clip.use_gelu", GGUF_TYPE_BOOL},
      {"clip.use_silu", GGUF_TYPE_BOOL},
      {"clip.mm_patch_merge_type", GGUF_TYPE_STRING},
      {"clip.vision.image_grid_pinpoints", GGUF_TYPE_ARRAY, GGUF_TYPE_INT32},
  };
  if (FileCheck k = check_keys(c, keys); k.status != TRANSCRIBE_OK) return k;
  // Another modality makes mtmd build another encoder from keys not checked here.
  for (const char* other : {"clip.has_vision_encoder", "clip.has_gen_audio_encoder"}) {
    if (flag(c, other)) return refuse(std::string("key '") + other + "' is true");
  }
  // mtmd takes the common key first.
  if (const auto common = str(c, "clip.projector_type"); common && *common != "qwen3a")
    return refuse("key 'clip.projector_type' is '" + *common + "', not 'qwen3a'");

  const std::uint64_t d = *u32(c, a + "embedding_length");
  const std::uint64_t n_layer = *u32(c, a + "block_count");
  const std::uint64_t n_head = *u32(c, a + "attention.head_count");
  const std::uint64_t n_ff = *u32(c, a + "feed_forward_length");
  // Bounded before anything is made per block.
  if (FileCheck r = in_range(a + "block_count", n_layer, 1, kMaxLayers); failed(r)) return r;
  if (FileCheck r = in_range(a + "embedding_length", d, 1, kMaxWidth); failed(r)) return r;
  if (FileCheck r = in_range(a + "feed_forward_length", n_ff, 1, 4 * kMaxWidth); failed(r))
    return r;
  if (FileCheck r = in_range(a + "attention.head_count", n_head, 1, kMaxHeads); failed(r)) return r;
  // Each head takes an equal share of the width: 1024 over 16 heads gives 64, while 1000 over 16
  // leaves 8 and is refused.
  if (d % n_head != 0)
    return refuse("key '" + a + "attention.head_count' (" + std::to_string(n_head) +
                  ") does not divide the width " + std::to_string(d));
  // Shared key/value heads, which the text model may have, are refused here: the table expects all
  // four attention matrices as w by w.
  if (const auto kv = u32(c, a + "attention.head_count_kv"); kv && *kv != n_head)
    return refuse("key '" + a + "attention.head_count_kv' is not the head count");
  // A 32-bit value times at most 1024 fits in 64 bits, so an oversized head width cannot wrap
  // round to d.
  if (const auto hd = u32(c, a + "attention.head_dim"); hd && *hd * n_head != d)
    return refuse("key '" + a + "attention.head_dim' times the head count is not the width");
  // The band count is fixed because the input width of a.conv_out.weight rests on it: 128 halves
  // to 64, 32 and 16.
  if (const auto mel = *u32(c, a + "num_mel_bins"); mel != kMelBins)
    return refuse("key '" + a + "num_mel_bins' is " + std::to_string(mel) + ", not " +
                  std::to_string(kMelBins));
  if (FileCheck r = positive_finite(a + "attention.layer_norm_epsilon",
                                    *f32(c, a + "attention.layer_norm_epsilon"), 1.0f);
      failed(r))
    return r;
  if (const auto stack = u32(c, a + "projector.stack_factor"); stack && *stack > 1)
    return refuse("key '" + a + "projector.stack_factor' is not 1: the encoder stacks no frames");
  // Presence alone is refused, whatever the array holds.
  if (gguf_find_key(c, (a + "feature_layer").c_str()) >= 0)
    return refuse("key '" + a + "feature_layer' belongs to no Qwen3-ASR encoder");

  // Sixteen tensors per block: four attention matrices, two norms and two feed-forward matrices,
  // each with a bias. 24 blocks need at least 24 * 16 + 8 = 392. This is only a lower bound that
  // keeps the table in proportion to the file; check_tensors finds what is missing.
  if (static_cast<std::uint64_t>(gguf_get_n_tensors(c)) < 16 * n_layer + 8)
    return refuse("the file holds " + std::to_string(gguf_get_n_tensors(c)) + " tensors for " +
                  std::to_string(n_layer) + " blocks ('" + a + "block_count')");
  const auto w = static_cast<std::int64_t>(d);
  const auto ff = static_cast<std::int64_t>(n_ff);
  const auto out = static_cast<std::int64_t>(text_width);
  TensorTable t;
  // The position table: the encoder's width, rows enough for one chunk.
  t["a.position_embd.weight"] = {Kind::kVector, {w, -1, 1, 1}};
  // Three 3x3 stride-2 convolutions of one channel count, 128 bands to 16.
  t["a.conv2d.1.weight"] = {Kind::kConvolution, {3, 3, 1, -1}};
  // The channel count stands in the third dimension, so one bias value per channel spreads over
  // both axes of the picture.
  t["a.conv2d.1.bias"] = {Kind::kVector, {1, 1, -1, 1}};
  // Channel counts are open because no key states them; the comparison at the end ties them to the
  // first convolution.
  t["a.conv2d.2.weight"] = {Kind::kConvolution, {3, 3, -1, -1}};
  t["a.conv2d.2.bias"] = {Kind::kVector, {1, 1, -1, 1}};
  t["a.conv2d.3.weight"] = {Kind::kConvolution, {3, 3, -1, -1}};
  t["a.conv2d.3.bias"] = {Kind::kVector, {1, 1, -1, 1}};
  t["a.conv_out.weight"] = {Kind::kMatrix, {-1, w, 1, 1}};
  for (std::uint64_t i = 0; i < n_layer; ++i) {
    const std::string p = "a.blk." + std::to_string(i) + ".";
    // All four keep the width w, because the heads divide it without changing the total. Each has
    // a bias, which the text model's table does not allow.
    for (const char* m : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
      t[p + m + ".weight"] = {Kind::kMatrix, {w, w, 1, 1}};
      t[p + m + ".bias"] = {Kind::kVector, {w, 1, 1, 1}};
    }
    for (const char* n : {"ln1", "ln2"}) {
      t[p + n + ".weight"] = {Kind::kVector, {w, 1, 1, 1}};
      t[p + n + ".bias"] = {Kind::kVector, {w, 1, 1, 1}};
    }
    t[p + "ffn_up.weight"] = {Kind::kMatrix, {w, ff, 1, 1}};
    // A bias is as long as its layer's output: ff after the widening, w after the narrowing.
    t[p + "ffn_up.bias"] = {Kind::kVector, {ff, 1, 1, 1}};
    t[p + "ffn_down.weight"] = {Kind::kMatrix, {ff, w, 1, 1}};
    t[p + "ffn_down.bias"] = {Kind::kVector, {w, 1, 1, 1}};
  }
  t["a.post_ln.weight"] = {Kind::kVector, {w, 1, 1, 1}};
  t["a.post_ln.bias"] = {Kind::kVector, {w, 1, 1, 1}};
  // The projector leads from w through a hidden width, which only the tensors tell, to the text
  // model's embedding width.
  t["mm.a.mlp.1.weight"] = {Kind::kMatrix, {w, -1, 1, 1}};
  t["mm.a.mlp.1.bias"] = {Kind::kVector, {-1, 1, 1, 1}};
  t["mm.a.mlp.2.weight"] = {Kind::kMatrix, {-1, out, 1, 1}};
  t["mm.a.mlp.2.bias"] = {Kind::kVector, {out, 1, 1, 1}};
  // Has to pass before the sizes are read below: the lambda dereferences the looked-up tensor
  // without a test, which holds only because every tensor it names is required and was found.
  if (FileCheck r = check_tensors(c, meta, t); failed(r)) return r;

  // The sizes the table left open must agree with each other.
  auto ne = [&](const char* name, int dim) {
    return ggml_get_tensor(const_cast<ggml_context*>(meta), name)->ne[dim];
  };
  // The first convolution's output sets the count for the others: with 480 channels,
  // a.conv_out.weight must have 16 * 480 = 7,680 columns.
  const std::int64_t channels = ne("a.conv2d.1.weight", 3);
  struct Same {
    const char* tensor;
    // Counted from 0 in ggml's order, so 3 is a kernel's output channels and 2 its input channels.
    int dim;
    std::int64_t want;
  };
  const std::int64_t hidden = ne("mm.a.mlp.1.weight", 1);
  const Same same[] = {
      {"a.conv2d.1.bias", 2, channels},           {"a.conv2d.2.weight", 2, channels},
      {"a.conv2d.2.weight", 3, channels},         {"a.conv2d.2.bias", 2, channels},
      {"a.conv2d.3.weight", 2, channels},         {"a.conv2d.3.weight", 3, channels},
      {"a.conv2d.3.bias", 2, channels},           {"a.conv_out.weight", 0, 16 * channels},
      {"mm.a.mlp.1.bias", 0, hidden},             {"mm.a.mlp.2.weight", 0, hidden},
  };
  for (const Same& s : same) {
    if (ne(s.tensor, s.dim) != s.want)
      return refuse("tensor '" + std::string(s.tensor) + "' has " + std::to_string(ne(s.tensor, s.dim)) +
                    " in dimension " + std::to_string(s.dim) + ", expected " + std::to_string(s.want));
  }
  // 100 frames halved three times, rounding up, go 50, 25, 13. More rows than that are accepted.
  if (ne("a.position_embd.weight", 1) < kChunkTokens)
    return refuse("tensor 'a.position_embd.weight' has fewer than " + std::to_string(kChunkTokens) +
                  " rows");
  return {};
}

}  // namespace transcribe_impl
