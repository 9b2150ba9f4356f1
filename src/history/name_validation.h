// The checks on names that users type, applied before a name is stored. Both
// trim Unicode White_Space at the ends and count characters as scalar values.
//
//   auto name = validate_file_name("  会议.m4a ");   // "会议.m4a"
//
// Pure, any thread.
#pragma once

#include <string>

#include "base/result.h"

namespace kv::history {

// Empty after trimming: FileNameEmpty; 256 characters or more:
// FileNameTooLong; a `"`, `*`, `/`, `:`, `<`, `>`, `?`, `\`, `|` or a control
// character (U+0000..U+001F, U+007F..U+009F): FileNameInvalid. In that order.
Result<std::string> validate_file_name(std::string name);

// Empty after trimming: SpeakerNameEmpty; more than 32 characters:
// SpeakerNameTooLong; a control character, U+2028 or U+2029:
// SpeakerNameInvalid. In that order.
Result<std::string> validate_speaker_name(std::string name);

}  // namespace kv::history
