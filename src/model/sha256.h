// SHA-256 over OpenSSL, fed piece by piece.
//
//   Sha256 h;  h.update(buf, n);  std::string hex = h.hex_digest();   // 64 lower-case digits
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace kv::model {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(const void* data, std::size_t n);
  // The digest of everything fed so far; the state starts again afterwards.
  std::string hex_digest();
  void reset();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace kv::model
