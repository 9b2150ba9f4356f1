// Paths that come from outside (the desktop's dialogs and drops, the page's
// commands, MCP arguments, the settings file) are judged as text before any
// check or system call reads them, and a refused one is shown escaped.
//
//   if (auto fault = path_text_fault(p))
//     return Err(fmt::format("{}: {}", *fault, escaped_path(p)));
//   escaped_path("/m/\xb2\xe2.wav")   -> "/m/\\xb2\\xe2.wav"
//   escaped_path("/a.sh\0.txt"s)      -> "/a.sh\\x00.txt"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv {

// True when `text` holds a NUL byte: the system would read it as a shorter path.
bool holds_nul(std::string_view text);

// Why `path` cannot be taken as text: "the path holds a NUL byte" or "the
// name is not valid UTF-8" (no reply, event or settings file can carry it).
// None when it can.
std::optional<std::string_view> path_text_fault(std::string_view path);

// `path` as printable UTF-8 for messages and logs: each byte that is not part
// of a UTF-8 sequence, and each control character (NUL included), as \xNN; a
// backslash as "\\", so that the form reads back to one path only.
std::string escaped_path(std::string_view path);

}  // namespace kv
