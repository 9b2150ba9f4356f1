/*
 * Turns the configured public key and a manifest's signature text into fixed-size byte arrays,
 * then checks a release against them with libsodium. Data runs from the two parse functions and
 * the hasher's digest into verify_release, which checks the file's signature first and the
 * comment's second. The lookups built on signed_field read the trusted comment without checking
 * it, so one of the verify functions has to pass before their answers count. Failures come back as
 * error values with a readable text, and nothing is kept between calls but the one-time libsodium
 * setup.
 */
#include "platform/updater/release_signature.h"

#include <fmt/core.h>
#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace kv::updater {
namespace {

// The function-local static runs sodium_init once, even when several threads arrive together.
// from_base64, the hasher's constructor and both verify functions call this before their first
// libsodium call.
void ensure_sodium() {
  static const int ready = sodium_init();
  (void)ready;  // 0 or 1 both mean usable; -1 cannot happen on Linux with /dev/urandom
}

std::optional<std::string> from_base64(std::string_view text) {
  ensure_sodium();
  // Base64 never decodes to more bytes than it has characters, so the text's own size is room
  // enough; len cuts the buffer down afterwards.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), "\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Given an end pointer, libsodium reports success even when it stopped early at a foreign
  // character, so leftover text has to be refused here.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

// The lines are views into text, which has to outlive them. A final newline adds no empty line:
// "a\nb\n" gives two lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";

CodedError refused_signature() {
  return plain_error("the update's signature does not verify against the configured public key");
}
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

Result<PublicKey> parse_public_key(std::string_view base64_file) {
  const CodedError bad = plain_error("the configured update public key is not valid");
  auto file = from_base64(base64_file);
  if (!file) return bad;
  const auto lines = lines_of(*file);
  if (lines.size() < 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted) return bad;
  auto raw = from_base64(lines[1]);
  // Exactly 42 bytes, with the tag at 0, the key id at 2 and the key at 10; the fixed-length
  // copies below rely on this check.
  if (!raw || raw->size() != 2 + 8 + 32 || raw->compare(0, 2, "Ed") != 0) return bad;
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<ReleaseSignature> parse_release_signature(std::string_view base64_file) {
  const CodedError bad = plain_error("the update's signature is not in the expected form");
  auto file = from_base64(base64_file);
  if (!file) return bad;
  const auto lines = lines_of(*file);
  if (lines.size() < 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted)
    return bad;
  auto raw = from_base64(lines[1]);
  if (!raw || raw->size() != 2 + 8 + 64) return bad;
  // The unhashed form has the same length, so only the tag tells them apart, and it gets a message
  // of its own.
  if (raw->compare(0, 2, "ED") != 0)
    return plain_error("the update's signature is not of the hashed form (\"ED\")");
  auto global = from_base64(lines[3]);
  if (!global || global->size() != 64) return bad;
  ReleaseSignature sig;
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Kept byte for byte, without prefix and line ending, because the second signature covers
  // exactly these bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(sig.comment_signature.data(), global->data(), 64);
  return sig;
}

// Keeps the libsodium type out of the header. The destructor is defined below, where State is
// complete, because unique_ptr needs that to delete it.
struct ReleaseHasher::State {
  crypto_generichash_state h;
};

ReleaseHasher::ReleaseHasher() : state_(std::make_unique<State>()) {
  ensure_sodium();
  // No key, and the longest output, 64 bytes, which has to match the ReleaseDigest size that
  // finish asks for.
  crypto_generichash_init(&state_->h, nullptr, 0, crypto_generichash_BYTES_MAX);
}

ReleaseHasher::~ReleaseHasher() = default;

void ReleaseHasher::update(std::string_view bytes) {
  crypto_generichash_update(&state_->h, reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size());
}

// Finalising spends the state, so call this once, after the last update; another file needs a new
// hasher.
ReleaseDigest ReleaseHasher::finish() {
  ReleaseDigest d{};
  crypto_generichash_final(&state_->h, d.data(), d.size());
  return d;
}

Status verify_trusted_comment(const PublicKey& key, const ReleaseSignature& sig) {
  ensure_sodium();
  if (sig.key_id != key.key_id) return refused_signature();
  // The signed message is the file's signature followed by the comment, which ties the two
  // together: a comment taken from another release fails here.
  std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()), 64);
  signed_comment += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.comment_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0)
    return refused_signature();
  return {};
}

Status verify_release(const PublicKey& key, const ReleaseSignature& sig,
                      const ReleaseDigest& digest) {
  ensure_sodium();
  if (sig.key_id != key.key_id) return refused_signature();
  if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                  key.key.data()) != 0)
    return refused_signature();
  return verify_trusted_comment(key, sig);
}

Result<std::string> signed_field(const ReleaseSignature& sig, std::string_view key,
                                 std::string_view what) {
  std::optional<std::string> value;
  std::string_view rest = sig.trusted_comment;
  while (true) {
    const std::size_t tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    // The size test comes first so that field[key.size()] exists, and the colon keeps "versions:1"
    // from matching "version". A bare "version:" matches with an empty value.
    if (field.size() > key.size() && field[key.size()] == ':' &&
        field.substr(0, key.size()) == key) {
      // The loop goes on to the end after a match so that a second field is refused instead of one
      // of them being picked.
      if (value)
        return plain_error(fmt::format("the update's signature names more than one {}", what));
      value = std::string(field.substr(key.size() + 1));
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (!value)
    return plain_error(fmt::format(
        "the update's signature names no {} (its trusted comment holds no \"{}:\" field)", what,
        key));
  return *value;
}

Result<std::string> signed_version(const ReleaseSignature& sig) {
  return signed_field(sig, "version", "version");
}

Status check_signed_target(const ReleaseSignature& sig, const ReleaseTarget& own) {
  struct Field {
    std::string_view key;
    std::string_view what;
    const std::string& own;
  };
  const Field fields[] = {{"product", "product", own.product},
                          {"platform", "platform", own.platform},
                          {"arch", "architecture", own.arch}};
  // The first field that is missing, doubled or different ends the check and is the one reported.
  for (const Field& f : fields) {
    auto named = signed_field(sig, f.key, f.what);
    if (!named) return named.error();
    if (*named != f.own)
      return plain_error(
          fmt::format("the update's signature is for {} \"{}\", not for this program's \"{}\"",
                      f.what, *named, f.own));
  }
  return {};
}

}  // namespace kv::updater
