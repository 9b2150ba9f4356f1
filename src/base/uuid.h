// UUIDs as lower-case hyphenated text (RFC 9562).
//
//   std::string id = kv::uuid_v7();   // time-ordered: task, segment and provider ids
//   std::string install = kv::uuid_v4();
//
// Version 7 ids made by one process are strictly increasing as text, also
// within one millisecond and when the wall clock steps back: the 12 bits after
// the time count up, and when they run out the time field moves on by one
// millisecond. Time and randomness come from kv::clock and kv::random.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kv {

std::string uuid_v7();
std::string uuid_v4();

// Forgets the last version 7 id, so that a test with a fixed clock and seeded
// randomness gets the same ids whatever ran before it. Tests only.
void uuid_v7_reset_sequence();

// The text form of 16 bytes: 8-4-4-4-12 lower-case hex digits.
std::string uuid_text(const std::array<std::uint8_t, 16>& bytes);

}  // namespace kv
