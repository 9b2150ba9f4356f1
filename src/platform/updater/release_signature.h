// Release signatures: Ed25519 over the BLAKE2b-512 hash of the release file,
// in the minisign file format (libsodium does the work).
//
// The configured public key ("pubkey" of the updater settings) is the base64
// form of a two-line public-key file:
//   untrusted comment: <any text>
//   base64("Ed" | key id (8 bytes) | Ed25519 public key (32 bytes))
// The manifest's "signature" is the base64 form of a four-line signature file:
//   untrusted comment: <any text>
//   base64("ED" | key id (8 bytes) | Ed25519 signature of BLAKE2b-512(file) (64 bytes))
//   trusted comment: <text>
//   base64(Ed25519 signature of (the 64 signature bytes | the trusted comment text))
// Only the hashed ("ED") form is accepted, so a file is verified while it
// streams in. The trusted comment binds what the release is: split at tab
// characters, exactly one of its fields is each of "product:" followed by the
// product name, "platform:" by the platform, "arch:" by the architecture
// (release_target.h) and "version:" by the version, e.g.
//   product:Kestrovale<TAB>platform:linux<TAB>arch:x86_64<TAB>version:0.6.0
// Other fields are ignored. Details for whoever signs releases: README,
// "Software updates".
//
//   auto key = parse_public_key(settings["pubkey"]);
//   ReleaseHasher h; h.update(chunk); ...
//   Status ok = verify_release(*key, *parse_release_signature(sig), h.finish());
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/updater/release_target.h"

namespace kv::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct ReleaseSignature {
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> comment_signature{};
};

using ReleaseDigest = std::array<std::uint8_t, 64>;

Result<PublicKey> parse_public_key(std::string_view base64_file);
Result<ReleaseSignature> parse_release_signature(std::string_view base64_file);

// BLAKE2b-512 over the bytes given, in order.
class ReleaseHasher {
 public:
  ReleaseHasher();
  ~ReleaseHasher();
  void update(std::string_view bytes);
  ReleaseDigest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Both signatures checked against `key`; a key id that differs is refused too.
Status verify_release(const PublicKey& key, const ReleaseSignature& sig,
                      const ReleaseDigest& digest);

// The trusted comment's own signature checked against `key` (it needs no
// file: the comment is signed together with the file's signature bytes).
Status verify_trusted_comment(const PublicKey& key, const ReleaseSignature& sig);

// The value of the trusted comment's one field "<key>:", or an error naming
// `what` when it holds none or more than one. Worth anything only once
// verify_trusted_comment passed.
Result<std::string> signed_field(const ReleaseSignature& sig, std::string_view key,
                                 std::string_view what);

// The version the trusted comment names (its "version:" field).
Result<std::string> signed_version(const ReleaseSignature& sig);

// The product, platform and architecture the trusted comment names are
// `own`'s, character for character; else an error naming the first that is
// missing, given twice or another one.
Status check_signed_target(const ReleaseSignature& sig, const ReleaseTarget& own);

}  // namespace kv::updater
