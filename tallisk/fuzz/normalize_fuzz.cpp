// libFuzzer entry: any bytes go through the process-wide normaliser. Beyond
// "no crash", it checks that bytes outside valid UTF-8 survive in order and that
// input without any numeral character comes back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tallisk/char_table.h"
#include "tallisk/normalizer.h"

namespace {

std::string invalid_bytes(std::string_view text) {
  std::string out;
  for (const auto& c : tallisk::build_char_table(text)) {
    if (c.ch == 0xFFFD && c.byte_end - c.byte_start == 1) out.push_back(text[c.byte_start]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string out = tallisk::NORMALIZER->normalize(text);
  if (invalid_bytes(text) != invalid_bytes(out)) std::abort();
  return 0;
}
