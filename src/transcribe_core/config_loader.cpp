/*
 * Turns the YAML text of a model's configuration into typed records, or into an error text. The
 * loaders read a file with read_utf8_file and pass its text to a parser, which runs a builder
 * inside parse_document. The builder wraps each section in a Mapping, takes nodes from it by key
 * and converts them with to_integer, to_float or to_text. A bad value is reported by throwing
 * through fail; parse_document catches that, so converters return plain values and builders need
 * no status checks. Nothing is kept between calls.
 */
#include "transcribe_core/config_loader.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "base/log.h"

namespace kv::config_loader {
namespace {

constexpr const char* kTarget = "kestrovale_lib::transcribe_core::config_loader";

// Thrown inside this file only; turned into the error text at the boundary.
struct ParseError {
  std::string text;
};

std::string position(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  if (m.line < 0) return {};
  return fmt::format(" at line {} column {}", m.line + 1, m.column + 1);
}

// Being noreturn, it lets callers go straight on after a check: required() may dereference its
// optional because the empty case has already left.
[[noreturn]] void fail(std::string text) { throw ParseError{std::move(text)}; }

// Looks up the listed keys of a mapping, refusing a listed key that appears twice.
class Mapping {
 public:
  Mapping(const YAML::Node& node, std::string path, std::initializer_list<const char*> known)
      : path_(std::move(path)) {
    // A section with no value therefore fails at its first required key: an empty frontend_conf
    // gives "frontend_conf: missing field `fs`", not a type error.
    if (!node || node.IsNull()) return;  // an empty value: every key absent
    if (!node.IsMap()) {
      fail(fmt::format("{}invalid type: expected a mapping{}", prefix(), position(node)));
    }
    std::set<std::string> seen;
    for (const auto& kv : node) {
      if (!kv.first.IsScalar()) continue;
      const std::string key = kv.first.Scalar();
      bool listed = false;
      for (const char* k : known) listed = listed || key == k;
      // Unlisted keys leave before the duplicate check, so they may repeat freely.
      if (!listed) continue;
      // insert() yields false for a key already present, so the position reported is that of the
      // second occurrence.
      if (!seen.insert(key).second) {
        fail(fmt::format("{}duplicate field `{}`{}", prefix(), key, position(kv.first)));
      }
      values_.emplace_back(key, kv.second);
    }
  }

  // An explicit null counts as present here. Only optional() treats it as absent.
  std::optional<YAML::Node> get(const char* key) const {
    for (const auto& [k, v] : values_) {
      if (k == key) return v;
    }
    return std::nullopt;
  }
  // A null value passes, and the converters then refuse it as "unit value"; a key that is absent
  // altogether gives "missing field" instead.
  YAML::Node required(const char* key) const {
    auto v = get(key);
    if (!v) fail(fmt::format("{}missing field `{}`", prefix(), key));
    return *v;
  }
  // Absent or null.
  std::optional<YAML::Node> optional(const char* key) const {
    auto v = get(key);
    if (!v || v->IsNull()) return std::nullopt;
    return v;
  }
  std::string prefix() const { return path_.empty() ? std::string() : path_ + ": "; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  // One entry per listed key at most, as the constructor refuses repeats, so the linear search in
  // get() cannot hide a second value.
  std::vector<std::pair<std::string, YAML::Node>> values_;
};

// Lets digits be grouped: 16_000 reads as 16000.
std::string strip_underscores(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
  return s;
}

// YAML integer forms: decimal, 0x hex, 0o octal, 0b binary, with an optional sign.
bool parse_integer(const std::string& raw, bool& negative, unsigned __int128& magnitude) {
  // The sign is kept apart from the magnitude so that the caller can test both ends of its type's
  // range: "-0x1F" gives negative = true and magnitude 31.
  std::string s = strip_underscores(raw);
  negative = false;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  int base = 10;
  // More than two characters must remain, so a prefix needs something after it. A bare "0x" stays
  // in base 10 and fails at the x. A leading zero alone does not mean octal: "010" is ten.
  if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (s.size() - i > 2 && s[i] == '0' && s[i + 1] == 'o') {
    base = 8;
    i += 2;
  } else if (s.size() - i > 2 && s[i] == '0' && s[i + 1] == 'b') {
    base = 2;
    i += 2;
  }
  // Empty text or a lone sign is not a number.
  if (i >= s.size()) return false;
  magnitude = 0;
  for (; i < s.size(); ++i) {
    int d;
    const char c = s[i];
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    if (d >= base) return false;
    magnitude = magnitude * base + d;
    // Stopping here keeps the 128-bit value from wrapping: at most 2^100 goes into a step, and
    // times 16 plus 15 still fits easily. The result is true, not false, so that to_integer
    // reports a value out of range and not a wrong type.
    if (magnitude > (static_cast<unsigned __int128>(1) << 100))
      return true;  // clearly out of range
  }
  return true;
}

// The type check shared by the converters. It returns the node it was given, by reference, so the
// argument must outlive the use of the result.
const YAML::Node& scalar(const YAML::Node& n, const Mapping& m, const char* key,
                         const char* expected) {
  if (n.IsNull()) {
    fail(fmt::format("{}{}: invalid type: unit value, expected {}{}", m.prefix(), key, expected,
                     position(n)));
  }
  if (!n.IsScalar()) {
    fail(fmt::format("{}{}: invalid type: {}, expected {}{}", m.prefix(), key,
                     n.IsSequence() ? "sequence" : "map", expected, position(n)));
  }
  return n;
}

template <class T>
T to_integer(const YAML::Node& n, const Mapping& m, const char* key, const char* type_name) {
  // Called only for its throw; the returned node is not needed.
  scalar(n, m, key, type_name);
  bool negative = false;
  unsigned __int128 mag = 0;
  const std::string& text = n.Scalar();
  if (!parse_integer(text, negative, mag)) {
    fail(fmt::format("{}{}: invalid type: string \"{}\", expected {}{}", m.prefix(), key, text,
                     type_name, position(n)));
  }
  using L = std::numeric_limits<T>;
  bool in_range;
  // The negative limit is one larger than the positive one: for i32, -2147483648 passes and
  // 2147483648 does not. min() is widened before it is negated because its positive counterpart
  // does not fit in T. Unsigned types refuse anything with a minus sign, even -0.
  if (negative) {
    in_range =
        L::is_signed && mag <= static_cast<unsigned __int128>(-(static_cast<__int128>(L::min())));
  } else {
    in_range = mag <= static_cast<unsigned __int128>(L::max());
  }
  if (!in_range) {
    fail(fmt::format("{}{}: invalid value: integer `{}`, expected {}{}", m.prefix(), key, text,
                     type_name, position(n)));
  }
  // Negated in 128 bits, so the lowest value of T never has to exist as a positive T.
  if (negative) return static_cast<T>(-static_cast<__int128>(mag));
  return static_cast<T>(mag);
}

float to_float(const YAML::Node& n, const Mapping& m, const char* key) {
  scalar(n, m, key, "f32");
  std::string text = strip_underscores(n.Scalar());
  const std::string lower = [&] {
    std::string l = text;
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l;
  }();
  // Infinities and NaN are accepted at this level, in any letter case. A caller that needs a
  // finite number must test for it, as read_frontend does for dither.
  if (lower == ".inf" || lower == "+.inf") return std::numeric_limits<float>::infinity();
  if (lower == "-.inf") return -std::numeric_limits<float>::infinity();
  if (lower == ".nan") return std::numeric_limits<float>::quiet_NaN();
  bool negative = false;
  unsigned __int128 mag = 0;
  // Integer forms are tried first because the decimal path below refuses letters such as x: 0x10
  // becomes 16 here.
  if (parse_integer(text, negative, mag) && text.find_first_of("eE.") == std::string::npos) {
    const double v = static_cast<double>(mag);
    return static_cast<float>(negative ? -v : v);
  }
  // Plain decimal with optional fraction and exponent.
  char* end = nullptr;
  errno = 0;
  // strtod alone would also take "nan", "infinity" and hexadecimal floats, so the characters are
  // filtered first. The end pointer then catches leftovers: "1.2.3" stops at the second point and
  // is refused.
  const bool plain =
      !text.empty() && text.find_first_not_of("+-0123456789.eE") == std::string::npos;
  const double v = plain ? std::strtod(text.c_str(), &end) : 0.0;
  if (!plain || end == text.c_str() || *end != '\0') {
    fail(fmt::format("{}{}: invalid type: string \"{}\", expected f32{}", m.prefix(), key,
                     n.Scalar(), position(n)));
  }
  return static_cast<float>(v);
}

// The scalar's text is taken without conversion, so an unquoted 5 is accepted as "5".
std::string to_text(const YAML::Node& n, const Mapping& m, const char* key) {
  return scalar(n, m, key, "a string").Scalar();
}

// The builder's return type decides the record type of the result. ParseError does not derive from
// YAML::Exception, so each has its own handler; other exceptions pass through to the caller.
template <class F>
auto parse_document(const std::string& text, F&& build)
    -> TextResult<decltype(build(YAML::Node()))> {
  try {
    const YAML::Node root = YAML::Load(text);
    // Tested before the builder runs, because Mapping would accept a null root as a mapping
    // without keys and report a missing field.
    if (!root || root.IsNull())
      return Err(std::string("EOF while parsing a value: empty document"));
    return build(root);
  } catch (const ParseError& e) {
    return Err(e.text);
  } catch (const YAML::Exception& e) {
    return Err(std::string(e.what()));
  }
}

FrontendConfig read_frontend(const YAML::Node& node) {
  // Fields are converted in the order below and the first failure ends the parse, so only one
  // problem is reported at a time. The range checks run once all the fields have been read.
  const Mapping m(
      node, "frontend_conf",
      {"fs", "window", "n_mels", "frame_length", "frame_shift", "lfr_m", "lfr_n", "dither"});
  FrontendConfig f;
  f.fs = to_integer<std::uint32_t>(m.required("fs"), m, "fs", "u32");
  f.window = to_text(m.required("window"), m, "window");
  f.n_mels = to_integer<std::uint64_t>(m.required("n_mels"), m, "n_mels", "u64");
  f.frame_length = to_integer<std::uint32_t>(m.required("frame_length"), m, "frame_length", "u32");
  f.frame_shift = to_integer<std::uint32_t>(m.required("frame_shift"), m, "frame_shift", "u32");
  f.lfr_m = to_integer<std::uint64_t>(m.required("lfr_m"), m, "lfr_m", "u64");
  f.lfr_n = to_integer<std::uint64_t>(m.required("lfr_n"), m, "lfr_n", "u64");
  // An absent or null dither leaves the record's default of 1.0.
  if (auto d = m.optional("dither")) f.dither = to_float(*d, m, "dither");

  // Values the front end cannot work with: a frame shift of zero samples, no mel
  // bins, no stacking, or noise without a finite amount.
  if (f.fs < 100) {
    // At 100 Hz a 10 ms shift is exactly one sample; at 99 Hz it would be 0.99, which truncates to
    // zero.
    fail(fmt::format("frontend_conf: fs must be at least 100 Hz (10 ms must hold a sample), got {}",
                     f.fs));
  }
  if (f.n_mels == 0) fail("frontend_conf: n_mels must be at least 1, got 0");
  if (f.lfr_m == 0) fail("frontend_conf: lfr_m must be at least 1, got 0");
  if (f.lfr_n == 0) fail("frontend_conf: lfr_n must be at least 1, got 0");
  if (!std::isfinite(f.dither)) {
    fail(fmt::format("frontend_conf: dither must be a finite number, got {}", f.dither));
  }
  return f;
}

ModelConfig read_model(const YAML::Node& node) {
  const Mapping m(node, "model_conf",
                  {"predictor_bias", "silence_pdf_num", "sil_pdf_ids", "speech_noise_thres",
                   "speech_2_noise_ratio"});
  ModelConfig c;
  // Absent or null keys stay unset and are not filled in here, so a consumer can still tell "not
  // given" from a given value.
  if (auto v = m.optional("predictor_bias")) {
    c.predictor_bias = to_integer<std::int32_t>(*v, m, "predictor_bias", "i32");
  }
  if (auto v = m.optional("silence_pdf_num")) {
    c.silence_pdf_num = to_integer<std::uint64_t>(*v, m, "silence_pdf_num", "u64");
  }
  if (auto v = m.optional("sil_pdf_ids")) {
    if (!v->IsSequence()) {
      fail(fmt::format("model_conf: sil_pdf_ids: invalid type: expected a sequence{}",
                       position(*v)));
    }
    // An empty sequence gives a set but empty list, which differs from an absent key:
    // sil_pdf_ids_or_default() then returns no ids instead of {0}.
    std::vector<std::uint64_t> ids;
    for (const auto& item : *v)
      ids.push_back(to_integer<std::uint64_t>(item, m, "sil_pdf_ids", "u64"));
    c.sil_pdf_ids = std::move(ids);
  }
  if (auto v = m.optional("speech_noise_thres")) {
    c.speech_noise_thres = to_float(*v, m, "speech_noise_thres");
  }
  if (auto v = m.optional("speech_2_noise_ratio")) {
    c.speech_2_noise_ratio = to_float(*v, m, "speech_2_noise_ratio");
  }
  return c;
}

// Decodes each sequence to its code point, since the byte pattern alone does not prove validity.
// E2 82 AC, for example, collects 0x2, then 0x82, then 0x20AC. A stray continuation byte matches
// no lead pattern and is refused.
bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i < n) {
    const unsigned char c = p[i];
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else
      return false;
    // Must come before the loop, which would otherwise read past the end on a sequence cut short.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses values encoded in more bytes than they need (C0 80 decodes to 0 in two bytes),
    // values above the Unicode limit, and surrogates.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

TextResult<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::error_code ec;
  // On Linux a directory can be opened as a stream and fails only when read, so it is tested
  // first. The error_code form does not throw; if the test itself fails, the open below reports
  // the problem.
  if (std::filesystem::is_directory(path, ec)) {
    return Err(std::string("Is a directory (os error 21)"));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, because later library calls may change errno.
    const int err = errno;
    return Err(fmt::format("{} (os error {})", std::strerror(err), err));
  }
  std::ostringstream ss;
  // An empty file yields empty text, not an error; the parsers then refuse it as an empty
  // document.
  ss << in.rdbuf();
  if (in.bad()) return Err(std::string("read failed"));
  std::string text = ss.str();
  if (!valid_utf8(text)) return Err(std::string("stream did not contain valid UTF-8"));
  return text;
}

TextResult<Config> parse_model_config(const std::string& yaml_text) {
  return parse_document(yaml_text, [](const YAML::Node& root) {
    const Mapping m(root, "", {"frontend_conf", "model_conf"});
    Config c;
    c.frontend_conf = read_frontend(m.required("frontend_conf"));
    // The key must be present but may be null: read_model then returns a record with nothing set.
    const YAML::Node model = m.required("model_conf");
    c.model_conf = read_model(model);
    return c;
  });
}

TextResult<PuncConfig> parse_punc_config(const std::string& yaml_text) {
  return parse_document(yaml_text, [](const YAML::Node& root) {
    const Mapping m(root, "", {"model_conf"});
    const YAML::Node model = m.required("model_conf");
    // Without this test a null section would pass as an empty mapping, and the message would name
    // punc_list instead.
    if (model.IsNull()) fail("missing field `model_conf`");
    const Mapping mc(model, "model_conf", {"punc_list"});
    const YAML::Node list = mc.required("punc_list");
    if (!list.IsSequence()) {
      fail(fmt::format("model_conf: punc_list: invalid type: expected a sequence{}",
                       position(list)));
    }
    PuncConfig c;
    // List order and repeated entries are kept, and an empty list is accepted.
    for (const auto& item : list) c.model_conf.punc_list.push_back(to_text(item, mc, "punc_list"));
    return c;
  });
}

TextResult<Config> load_model_config(const std::filesystem::path& path) {
  KV_DEBUG(kTarget, "加载配置文件: {}", log::cut(path.string()));
  auto text = read_utf8_file(path);
  // The two prefixes tell the stages apart: this one for reading the file, the next for its
  // content.
  if (!text) return Err("读取 config.yaml 失败: " + text.error());
  auto cfg = parse_model_config(*text);
  if (!cfg) return Err("解析 config.yaml 失败: " + cfg.error());
  KV_DEBUG(kTarget, "配置加载成功");
  const auto& f = cfg->frontend_conf;
  KV_TRACE(kTarget, "  - fs: {}", f.fs);
  KV_TRACE(kTarget, "  - n_mels: {}", f.n_mels);
  KV_TRACE(kTarget, "  - lfr_m: {}", f.lfr_m);
  KV_TRACE(kTarget, "  - lfr_n: {}", f.lfr_n);
  const auto& pb = cfg->model_conf.predictor_bias;
  KV_TRACE(kTarget, "  - predictor_bias: {}",
           pb ? fmt::format("Some({})", *pb) : std::string("None"));
  return cfg;
}

TextResult<PuncConfig> load_punc_config(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return Err("读取 config.yaml 失败: " + text.error());
  auto cfg = parse_punc_config(*text);
  if (!cfg) return Err("解析 config.yaml 失败: " + cfg.error());
  return cfg;
}

}  // namespace kv::config_loader
