// UTF-8 checks and repairs for text that comes from outside the program (a
// recogniser's output, a database written by an older build). Pure functions
// with no dependency beyond the standard library: the speech library compiles
// this file into itself too.
//
//   kv::utf8_lossy("a\xFF" "b") == "a\uFFFD" "b"
//   kv::utf8_run_text("hello \xE4\xB8") == "hello "   // a character cut off at the end
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

bool is_valid_utf8(std::string_view s);
// `s` with every byte that is not part of a UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
// How many bytes at the end of `s` are the start of a UTF-8 sequence that the
// text ends before completing (a lead byte and fewer continuation bytes than
// it needs, each one UTF-8 allows there); 0 when none.
std::size_t utf8_incomplete_tail(std::string_view s);
// Text that a run stopped producing at some point (a token limit, an abort, a
// character split over tokens that never came): a sequence cut off at its end
// is dropped, every other byte that is not UTF-8 becomes U+FFFD.
std::string utf8_run_text(std::string_view s);

}  // namespace kv
