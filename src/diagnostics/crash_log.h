// The crash log: one self-contained record appended to "crash.log" in the log
// folder for every uncaught exception (the std::terminate handler) and every
// fatal signal (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL), written directly,
// not through the log sink, and synced; then the previous handling goes on
// (the default terminate handler prints the exception and aborts; a fatal
// signal gets its previous action back and is raised again).
//
// Record, one "key=value" line each: "--- panic ---", timestamp_ms, app_version,
// platform ("linux-x86_64"), pid, thread (name, "main" for the main thread, or
// "<unnamed>"), thread_id ("ThreadId(<kernel tid>)"), location ("<unknown>":
// C++ carries no throw site), message (the exception's what(), a thrown text,
// "<non-string panic payload>", or the signal), "backtrace:", the frames and
// one more line feed.
//
// When the log folder cannot take the record it goes to the fallback file
// "<identifier>-crash.log" in the per-user private temporary folder (never a
// fixed name in the shared /tmp); both files are opened without following
// links and created with mode 0600, and missing folders on the way are made
// 0700. Everything the signal path does is
// async-signal-safe: paths and fixed lines are prepared at installation, and
// backtrace() is called once then so its library is loaded.
//
//   kv::install_crash_log();   // once, right after start-up's context build
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kv {

struct CrashLogPaths {
  std::filesystem::path primary;   // <log folder>/crash.log
  std::filesystem::path fallback;  // <private temp>/<identifier>-crash.log; empty: none
};

// From the environment (XDG_STATE_HOME, HOME, TMPDIR) and the identifier.
CrashLogPaths crash_log_paths();

// Installs the handlers; only the first call in a process has an effect.
void install_crash_log();

// Appends `record` to `path`: creates the parent folders, opens for appending
// (O_NOFOLLOW, created 0600), writes it whole, syncs, closes. False on any failure.
bool append_crash_record(const std::filesystem::path& path, std::string_view record);

}  // namespace kv
