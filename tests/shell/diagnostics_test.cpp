/*
 * Runs a helper program that crashes on purpose, then reads the crash record it leaves behind, and
 * runs the log export in this process against temporary folders. For the crash half, run_child
 * starts the helper with its state and temp folders redirected, the parent checks how it died, and
 * check_record verifies the layout of the record before a test looks at single lines. The export
 * half blocks on export_logs and compares the bytes of the target, the error text and the captured
 * log records. Several cases depend on Linux: its /dev/full, its error numbers and, given enough
 * privilege, a mounted tmpfs or a second user.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "base/error.h"
#include "base/log.h"
#include "base/test_support.h"
#include "diagnostics/crash_log.h"
#include "diagnostics/log_export.h"
#include "runtime/runtime.h"
#include "support/other_user.h"

// POSIX leaves it to the program to declare this variable; run_child copies the parent's
// environment from it.
extern char** environ;

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// How a child ended. One of the two fields is filled in and the other keeps its default, so a
// child killed by SIGSEGV gives signal 11 and exit_code -1.
struct ChildResult {
  int signal = 0;  // the signal that ended it, 0 when it exited
  int exit_code = -1;
};

// Runs the crash child with XDG_STATE_HOME and TMPDIR pointed at `state` and `tmp`.
ChildResult run_child(const std::vector<std::string>& args, const fs::path& state,
                      const fs::path& tmp) {
  std::vector<std::string> env_text;
  // Inherited values of the two variables are dropped rather than followed by new ones: with
  // duplicates in the block, getenv commonly returns the first, and the child would then write
  // into the real user's folders. The "=" in the prefix keeps longer names that merely begin the
  // same way.
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("XDG_STATE_HOME=") && !v.starts_with("TMPDIR=")) env_text.emplace_back(v);
  }
  env_text.push_back("XDG_STATE_HOME=" + state.string());
  env_text.push_back("TMPDIR=" + tmp.string());
  // The pointers are taken only once env_text is complete. A later push_back could move the
  // strings and leave these pointers dangling. The null entry at the end is how the child finds
  // the end of the list.
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  // By convention the first argument is the program itself, so the caller's args begin at index 1
  // in the child.
  std::vector<std::string> argv_text = {KV_CRASH_CHILD};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The default terminate handler's text is expected; keep the test output clean.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn returns the error number itself instead of setting errno, so success is 0. The
  // argument and environment vectors have to stay alive up to this call.
  int rc = posix_spawn(&pid, KV_CRASH_CHILD, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  int status = 0;
  waitpid(pid, &status, 0);
  ChildResult r;
  // The raw status packs both outcomes together; WTERMSIG and WEXITSTATUS mean something only
  // after the matching test has succeeded.
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

// Counts matches that do not overlap, because the search resumes after the whole needle: "aa" is
// found once in "aaa". The needle must not be empty, or the position would not advance.
std::size_t occurrences(const std::string& s, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t p = 0; (p = s.find(needle, p)) != std::string::npos; p += needle.size()) ++n;
  return n;
}

// Checks one whole record and returns its lines.
std::vector<std::string> check_record(const std::string& text) {
  // Exactly one header, at the very start, and a blank line at the end together mean that the text
  // is a single record with nothing before it. A file holding two records fails here.
  EXPECT_EQ(occurrences(text, "--- panic ---\n"), 1u) << text;
  EXPECT_TRUE(text.starts_with("--- panic ---\n")) << text;
  EXPECT_TRUE(text.ends_with("\n\n")) << text;
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Twelve is the smallest whole record: the header, eight key=value lines, "backtrace:", one
  // frame and the closing blank line. The early return keeps the fixed indexes below in range, so
  // callers must check the size again before they index the result.
  EXPECT_GE(lines.size(), 12u) << text;
  if (lines.size() < 12) return lines;
  // Thirteen digits is the width of a Unix time in milliseconds from 2001 until 2286, so a value
  // in seconds (ten digits) or microseconds (sixteen) would fail.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("timestamp_ms=[0-9]{13}"))) << lines[1];
  EXPECT_EQ(lines[2], "app_version=0.5.1");
  EXPECT_EQ(lines[3], "platform=linux-x86_64");
  EXPECT_TRUE(std::regex_match(lines[4], std::regex("pid=[0-9]+"))) << lines[4];
  EXPECT_TRUE(lines[5].starts_with("thread=")) << lines[5];
  EXPECT_TRUE(std::regex_match(lines[6], std::regex(R"(thread_id=ThreadId\([0-9]+\))")))
      << lines[6];
  EXPECT_EQ(lines[7], "location=<unknown>");
  EXPECT_TRUE(lines[8].starts_with("message=")) << lines[8];
  EXPECT_EQ(lines[9], "backtrace:");
  EXPECT_FALSE(lines[10].empty());  // at least one frame
  // getline yields an empty last line for text ending in two newlines: "frame\n\n" gives "frame"
  // and then "".
  EXPECT_TRUE(lines.back().empty());
  return lines;
}

// Covers both roads to a record: an exception nobody catches, which ends in SIGABRT, and a fatal
// signal. The thread column shows that the record names the thread that failed and not simply the
// main one.
TEST(CrashLog, EachWayOfDyingLeavesOneWholeRecord) {
  struct Case {
    std::vector<std::string> args;
    int signal;
    std::string thread;
    std::string message;  // a prefix of the message line's value
  };
  const Case cases[] = {
      {{"throw-on-thread", "audio-capture"}, SIGABRT, "audio-capture", "chunk 42 failed"},
      {{"throw-int"}, SIGABRT, "main", "<non-string panic payload>"},
      {{"segv-on-thread", "audio-mix"},
       SIGSEGV,
       "audio-mix",
       "fatal signal SIGSEGV at address 0x0"},
      {{"segv"}, SIGSEGV, "main", "fatal signal SIGSEGV"},
      {{"abort"}, SIGABRT, "main", "fatal signal SIGABRT"},
  };
  for (const auto& c : cases) {
    // A fresh folder per case, so the single record that check_record demands can only come from
    // this child.
    TempDir tmp;
    ChildResult r = run_child(c.args, tmp / "state", tmp / "tmp");
    EXPECT_EQ(r.signal, c.signal) << c.args[0];
    fs::path crash = tmp / "state/com.kestrovale.desktop/logs/crash.log";
    ASSERT_TRUE(fs::exists(crash)) << c.args[0];
    auto lines = check_record(read_file(crash));
    // check_record has already reported a short record; going on would read past the end of the
    // vector.
    if (lines.size() < 12) continue;
    EXPECT_EQ(lines[5], "thread=" + c.thread) << c.args[0];
    EXPECT_TRUE(lines[8].starts_with("message=" + c.message)) << lines[8];
    struct stat st {};
    ASSERT_EQ(stat(crash.c_str(), &st), 0);
    // The mask removes the file type bits that stat returns along with the permissions. The record
    // must be readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// Every fatal signal leaves its record, named, and then ends the process with
// that signal's default action; a breakpoint trap on a thread (how WebKit's
// and JavaScriptCore's fatal checks end a process) is one of them.
TEST(CrashLog, EachFatalSignalLeavesARecordNamingItAndEndsTheProcessWithIt) {
  struct Case {
    std::vector<std::string> args;
    int signal;
    std::string thread;
    std::string message;
  };
  const Case cases[] = {
      {{"raise", "SIGTRAP"}, SIGTRAP, "main", "fatal signal SIGTRAP"},
      {{"raise", "SIGSEGV"}, SIGSEGV, "main", "fatal signal SIGSEGV"},
      {{"raise", "SIGABRT"}, SIGABRT, "main", "fatal signal SIGABRT"},
      {{"raise", "SIGBUS"}, SIGBUS, "main", "fatal signal SIGBUS"},
      {{"raise", "SIGILL"}, SIGILL, "main", "fatal signal SIGILL"},
      {{"raise", "SIGFPE"}, SIGFPE, "main", "fatal signal SIGFPE"},
      {{"trap-on-thread", "heap-scavenger"}, SIGTRAP, "heap-scavenger", "fatal signal SIGTRAP"},
  };
  for (const auto& c : cases) {
    // Most cases share the first argument, so the signal or thread name is added to tell failures
    // apart. This needs two arguments in every case.
    const std::string what = c.args[0] + " " + c.args[1];
    TempDir tmp;
    ChildResult r = run_child(c.args, tmp / "state", tmp / "tmp");
    EXPECT_EQ(r.signal, c.signal) << what;
    fs::path crash = tmp / "state/com.kestrovale.desktop/logs/crash.log";
    ASSERT_TRUE(fs::exists(crash)) << what;
    auto lines = check_record(read_file(crash));
    if (lines.size() < 12) continue;
    EXPECT_EQ(lines[5], "thread=" + c.thread) << what;
    // The whole line is compared here, not a prefix: a signal sent with raise has no faulting
    // address, so the message must stop after the signal's name.
    EXPECT_EQ(lines[8], "message=" + c.message) << what;
  }
}

// Two children die one after the other against the same state folder, the first by a signal and
// the second by an exception. The text that was there before must survive both, with the first
// header directly after it. check_record does not fit here, since it accepts one record only.
TEST(CrashLog, RecordsAreAppended) {
  TempDir tmp;
  fs::path crash = tmp / "state/com.kestrovale.desktop/logs/crash.log";
  write_file(crash, "earlier\n");
  run_child({"segv"}, tmp / "state", tmp / "tmp");
  run_child({"throw-on-thread", "worker"}, tmp / "state", tmp / "tmp");
  std::string text = read_file(crash);
  EXPECT_TRUE(text.starts_with("earlier\n--- panic ---\n"));
  EXPECT_EQ(occurrences(text, "--- panic ---\n"), 2u);
  EXPECT_NE(text.find("thread=worker\n"), std::string::npos);
}

TEST(CrashLog, AnUnwritableLogFolderSendsTheRecordToThePrivateFallback) {
  // The user id is part of the folder name, so users who share a temp folder get different
  // fallback folders. The child runs under the same id as this process, which lets the parent work
  // out the name.
  const std::string fallback_name =
      "com.kestrovale.desktop-" + std::to_string(getuid()) + "/com.kestrovale.desktop-crash.log";
  struct Case {
    const char* name;
    int signal;
    std::vector<std::string> args;
  };
  const Case cases[] = {{"signal path", SIGSEGV, {"segv"}},
                        {"terminate path", SIGABRT, {"throw-on-thread", "t1"}}};
  for (const auto& c : cases) {
    TempDir tmp;
    // A regular file in the place of a folder makes every path below it fail, even for root, whom
    // permission bits would not stop. The temp folder must exist, as the fallback is created
    // inside it.
    write_file(tmp / "state", "a regular file where the state folder should be");
    fs::create_directories(tmp / "tmp");
    ChildResult r = run_child(c.args, tmp / "state", tmp / "tmp");
    EXPECT_EQ(r.signal, c.signal) << c.name;
    fs::path fallback = tmp / "tmp" / fallback_name;
    ASSERT_TRUE(fs::exists(fallback)) << c.name;
    check_record(read_file(fallback));
    struct stat st {};
    // Both levels are checked: the folder is closed to others (0700) and so is the file in it
    // (0600). The record must also not appear directly in the temp folder, under either of the two
    // names tested below.
    ASSERT_EQ(stat(fallback.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
    ASSERT_EQ(stat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    EXPECT_FALSE(fs::exists(tmp / "tmp/crash.log")) << c.name;
    EXPECT_FALSE(fs::exists(tmp / "tmp/com.kestrovale.desktop-crash.log")) << c.name;
  }
}

TEST(CrashLog, TheFallbackNeverFollowsALinkNorUsesAFolderThatIsNotPrivate) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything. They reach
    // the folder name through the static string, which has to be assigned before a plant function
    // runs.
    void (*plant)(const fs::path& tmp, const fs::path& victim);
  };
  const std::string dir_name = "com.kestrovale.desktop-" + std::to_string(getuid());
  static std::string s_dir_name;
  s_dir_name = dir_name;
  const Case cases[] = {
      {"a link in place of the fallback file",
       [](const fs::path& tmp, const fs::path& victim) {
         fs::create_directories(tmp / s_dir_name);
         // The mode is set explicitly so that the umask has no say in it. The folder then is as
         // private as the fallback wants, which leaves the link inside it as the one thing to
         // refuse.
         fs::permissions(tmp / s_dir_name, fs::perms::owner_all, fs::perm_options::replace);
         fs::create_symlink(victim, tmp / s_dir_name / "com.kestrovale.desktop-crash.log");
       }},
      {"a link in place of the private folder",
       [](const fs::path& tmp, const fs::path& victim) {
         fs::create_directories(tmp / "other");
         fs::create_directory_symlink(tmp / "other", tmp / s_dir_name);
         fs::create_symlink(victim, tmp / "other" / "com.kestrovale.desktop-crash.log");
       }},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    write_file(tmp / "state", "not a folder");
    fs::path victim = tmp / "victim.txt";
    write_file(victim, "untouched");
    fs::create_directories(tmp / "tmp");
    c.plant(tmp / "tmp", victim);
    // The child must still die by its own signal when the fallback is refused; what is checked
    // besides is that the link's target keeps its bytes.
    ChildResult r = run_child({"segv"}, tmp / "state", tmp / "tmp");
    EXPECT_EQ(r.signal, SIGSEGV) << c.name;
    EXPECT_EQ(read_file(victim), "untouched") << c.name;
  }
}

TEST(CrashLog, AppendCrashRecordReportsFailure) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  // The folders a and a/b do not exist yet, so success here shows that missing parents are
  // created.
  EXPECT_TRUE(append_crash_record(tmp / "a/b/crash.log", "r\n"));
  EXPECT_EQ(read_file(tmp / "a/b/crash.log"), "r\n");
  // Two different failures: the first path runs through a regular file and cannot be opened, while
  // /dev/full opens normally and fails at the write with "no space left". Both must come back as
  // false.
  EXPECT_FALSE(append_crash_record(tmp / "file/crash.log", "r\n"));
  EXPECT_FALSE(append_crash_record("/dev/full", "r\n"));
}

// Only names whose extension is exactly ".log" are bundled. UPPER.LOG differs in case, a.log.1 has
// the extension ".1", and ".log" is a name without an extension by the rules of std::filesystem.
TEST(LogExport, LogFilesAreBundledInNameOrderWithTheirHeaders) {
  TempDir tmp;
  fs::path logs = tmp / "logs";
  write_file(logs / "b.log", "second\n");
  write_file(logs / "a.log", "first");
  write_file(logs / "crash.log", "--- panic ---\n");
  write_file(logs / "Kestrovale_2025-03-07_14-05-09.log", "rotated\n");
  write_file(logs / "notes.txt", "not a log");
  write_file(logs / "UPPER.LOG", "capitals");
  write_file(logs / "a.log.1", "numbered");
  write_file(logs / ".log", "no extension");
  fs::path out = tmp / "export.txt";
  write_file(out, "old content that is replaced");
  log::ScopedCapture cap;
  Runtime rt;
  Status s = rt.block_on(export_logs(logs, out.string()));
  ASSERT_TRUE(s.ok()) << s.error().debug();
  // Names sort by byte value, so the capital K (0x4B) comes before a (0x61). One newline follows
  // each file's content whether or not it ended in one: "first" becomes "first\n", and "second\n"
  // becomes "second\n\n", which shows as a blank line.
  EXPECT_EQ(read_file(out),
            "===== Kestrovale_2025-03-07_14-05-09.log =====\nrotated\n\n"
            "===== a.log =====\nfirst\n"
            "===== b.log =====\nsecond\n\n"
            "===== crash.log =====\n--- panic ---\n\n");
  auto info = cap->matching("[app][command] logs_exported");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].message, "[app][command] logs_exported file_count=4");
  EXPECT_EQ(info[0].target, "kestrovale_lib::diagnostics");
  EXPECT_EQ(info[0].level, log::Level::Info);
}

// No logs is a success, not an error: the target is still created, empty, and the record reports a
// count of 0.
TEST(LogExport, EmptyFolderGivesAnEmptyFile) {
  TempDir tmp;
  fs::create_directories(tmp / "logs");
  log::ScopedCapture cap;
  Runtime rt;
  ASSERT_TRUE(rt.block_on(export_logs(tmp / "logs", (tmp / "out.txt").string())).ok());
  EXPECT_EQ(read_file(tmp / "out.txt"), "");
  EXPECT_EQ(cap->matching("logs_exported file_count=0").size(), 1u);
}

TEST(LogExport, UnwritableDestinationsAreFileErrorsLoggedOnce) {
  TempDir tmp;
  write_file(tmp / "logs/a.log", "x");
  write_file(tmp / "regular", "a file, not a folder");
  struct Case {
    const char* name;
    fs::path log_dir;
    std::string out;
    // The expected cause as it appears in the log; null means the text contains the case's own
    // target path and is put together in the loop.
    const char* source;
  };
  const Case cases[] = {
      {"a path under a regular file", tmp / "logs", (tmp / "regular/out.txt").string(),
       "Not a directory (os error 20)"},
      // A device is not a file to replace: nothing is written into it.
      {"a device", tmp / "logs", "/dev/full", "the export target is not a regular file: /dev/full"},
      {"a log entry that cannot be read", tmp / "unreadable", (tmp / "out.txt").string(),
       "Is a directory (os error 21)"},
      {"a target inside the log folder", tmp / "logs", (tmp / "logs/out.txt").string(), nullptr},
      {"a log folder that does not exist", tmp / "missing", (tmp / "out.txt").string(),
       "No such file or directory (os error 2)"},
  };
  fs::create_directories(tmp / "unreadable/a.log");  // a folder: opened, but not readable as a file
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    Runtime rt;
    Status s = rt.block_on(export_logs(c.log_dir, c.out));
    ASSERT_FALSE(s.ok()) << c.name;
    // The caller gets the same general code and message for every cause. The particular cause goes
    // to the log alone, which is why the cases differ only in the record checked below.
    EXPECT_EQ(serialize_coded_error_text(s.error()),
              R"({"code":"400001","message":"文件读写失败"})");
    auto records = cap->records();
    // The capture is new for each case, so one record means the failure was logged once and no
    // success line came with it.
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_EQ(records[0].target, "kestrovale_lib::error");
    const std::string source =
        c.source ? c.source : "the export cannot go into the log folder: " + c.out;
    EXPECT_EQ(records[0].message, "[system][error] file source=" + source) << c.name;
  }
  EXPECT_FALSE(fs::exists(tmp / "logs/out.txt"));
}

// What is at the target already is replaced by a new file that takes its
// name: a link is replaced, not followed, and a file another name shares
// keeps its bytes under that name.
TEST(LogExport, AnExistingTargetIsReplacedNeverWrittenInto) {
  TempDir tmp;
  write_file(tmp / "logs/a.log", "x\n");
  const std::string bundle = "===== a.log =====\nx\n\n";
  write_file(tmp / "victim.txt", "not to be touched");
  fs::create_symlink(tmp / "victim.txt", tmp / "link.txt");
  write_file(tmp / "kept.txt", "the user's own text");
  fs::create_hard_link(tmp / "kept.txt", tmp / "shared.txt");
  Runtime rt;
  // The link tests that the export does not write through to victim.txt; the hard link tests that
  // it does not truncate the data kept.txt shares. Writing into the existing file would pass the
  // bundle comparison but change those two, which are read after the loop.
  for (const char* name : {"link.txt", "shared.txt"}) {
    log::ScopedCapture cap;
    Status s = rt.block_on(export_logs(tmp / "logs", (tmp / name).string()));
    ASSERT_TRUE(s.ok()) << name << " " << s.error().debug();
    EXPECT_FALSE(fs::is_symlink(tmp / name)) << name;
    EXPECT_EQ(read_file(tmp / name), bundle) << name;
    // The new file has mode 0600 and does not take over the mode of what it replaced. Since the
    // name is no longer a link, status looks at the file itself.
    EXPECT_EQ(fs::status(tmp / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
  EXPECT_EQ(read_file(tmp / "victim.txt"), "not to be touched");
  EXPECT_EQ(read_file(tmp / "kept.txt"), "the user's own text");
  // Nothing is left beside them.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 5u);  // logs, victim, link, kept, shared
}

// Another local user who controls a folder on the way to a chosen target
// swaps it for a link to a folder of this user's after the command judged the
// target (between that check and the copy on the blocking pool): the copy
// refuses the link, and the file it points at keeps its bytes.
TEST(LogExport, ALinkAnotherUserSwapsInAfterTheChoiceIsNotFollowed) {
  // Root is needed both to give the folders away with chown and to run a command as the other
  // user.
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const auto nobody = kv::testing::nobody_user();
  ASSERT_TRUE(nobody);
  TempDir tmp;
  write_file(tmp / "logs/a.log", "x\n");
  // A folder everyone may enter; in it, a folder the other user owns.
  ::chmod(tmp.path().c_str(), 0755);
  const fs::path theirs = tmp / "theirs";
  fs::create_directories(theirs / "exports");
  ASSERT_EQ(::chown(theirs.c_str(), nobody->uid, nobody->gid), 0);
  ASSERT_EQ(::chown((theirs / "exports").c_str(), nobody->uid, nobody->gid), 0);
  // The path is resolved while exports is still a real folder, so it contains no links. Resolved
  // after the swap, it would already lead into "mine", and the export would have no link left to
  // refuse.
  const fs::path chosen = fs::canonical(theirs / "exports") / "logs.txt";
  // This user's own file elsewhere.
  write_file(tmp / "mine/logs.txt", "the user's own text");
  // The other user, for real: the chosen folder becomes a link to this user's.
  const std::string swap = "rm -r '" + (theirs / "exports").string() + "' && ln -s '" +
                           (tmp / "mine").string() + "' '" + (theirs / "exports").string() + "'";
  // The other user owns "theirs", and that is what allows removing an entry from it and putting a
  // link in its place.
  ASSERT_EQ(kv::testing::run_as_user(*nobody, swap), 0);
  ASSERT_TRUE(fs::is_symlink(theirs / "exports"));
  log::ScopedCapture cap;
  Runtime rt;
  Status s = rt.block_on(export_logs(tmp / "logs", chosen.string()));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(serialize_coded_error_text(s.error()), R"({"code":"400001","message":"文件读写失败"})");
  // Error 40 is ELOOP on Linux. Asking for this text shows that the link itself was refused, and
  // that the export did not fail for some unrelated reason.
  EXPECT_EQ(cap->matching("[system][error] file source=Too many levels of symbolic links (os "
                          "error 40)")
                .size(),
            1u);
  EXPECT_EQ(read_file(tmp / "mine/logs.txt"), "the user's own text");
  // The folder behind the link must not have gained a temporary file either.
  EXPECT_EQ(testing::file_names(tmp / "mine"), std::vector<std::string>{"logs.txt"});
}

// An export over an earlier one on a full disk fails, and the earlier export
// stays whole, with nothing left beside it; with no earlier file the target
// keeps what had been written. A small tmpfs is the full disk, with room left
// for a part of the bundle and with none at all.
TEST(LogExport, AFailedExportOnAFullDiskLeavesAnEarlierExportWhole) {
  TempDir tmp;
  std::string log_text;
  // Each line is 26 bytes plus the digits of its number, 118,890 bytes in all, against the 65,536
  // of the mounted disk. The logs lie outside that disk, so reading them is not affected when it
  // fills up.
  for (int i = 0; i < 4000; ++i) log_text += "[INFO] a line of the log " + std::to_string(i) + "\n";
  write_file(tmp / "logs/Kestrovale.log", log_text);  // some 120 KB: more than the disk holds
  const fs::path disk = tmp / "disk";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "disk full not produced: mounting a tmpfs was refused";
  // Unmounts on every way out, a failed ASSERT included. It is declared after the TempDir and is
  // therefore destroyed first, so the disk is detached before the folder that holds it is cleaned
  // up. MNT_DETACH works even while something on it is in use.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const std::string earlier(2000, 'e');
  struct Case {
    const char* name;
    bool earlier_export;
    bool no_room_left;
  };
  const Case cases[] = {
      {"over an earlier export, room for a part", true, false},
      {"over an earlier export, no room at all", true, true},
      {"a new file, room for a part", false, false},
  };
  Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one disk, so the filler and the target of the previous case have to go
    // before the next one starts.
    for (const auto& e : fs::directory_iterator(disk)) fs::remove_all(e.path());
    const fs::path target = disk / "kestrovale-logs.txt";
    if (c.earlier_export) write_file(target, earlier);
    // The earlier export is written before the filler; in the other order there would be no room
    // for it. Whole blocks fill the disk quickly, then single bytes use up a remainder too small
    // for a block. Both loops end when write returns -1.
    if (c.no_room_left) {
      // Fill what is left of the disk.
      const int fd = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      const std::string block(4096, 'f');
      while (::write(fd, block.data(), block.size()) > 0) {
      }
      const std::string byte(1, 'f');
      while (::write(fd, byte.data(), 1) > 0) {
      }
      ::close(fd);
    }
    log::ScopedCapture cap;
    Status s = rt.block_on(export_logs(tmp / "logs", target.string()));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(serialize_coded_error_text(s.error()),
              R"({"code":"400001","message":"文件读写失败"})");
    EXPECT_EQ(cap->matching("No space left on device (os error 28)").size(), 1u);
    std::vector<std::string> expected_names = {"kestrovale-logs.txt"};
    // Keeps the expected list in name order, as "filler" sorts before the target's name.
    if (c.no_room_left) expected_names.insert(expected_names.begin(), "filler");
    if (c.earlier_export) {
      EXPECT_EQ(read_file(target), earlier) << "the earlier export is whole";
    } else {
      const std::string part = read_file(target);
      // The bundle as it would have been with enough room. What is left at the target must be
      // shorter than this and match its beginning byte for byte, so a partial export is cut off
      // but not garbled.
      const std::string bundle = "===== Kestrovale.log =====\n" + log_text + "\n";
      EXPECT_LT(part.size(), bundle.size());
      EXPECT_EQ(bundle.substr(0, part.size()), part) << "what had been written";
    }
    EXPECT_EQ(testing::file_names(disk), expected_names) << "no temporary left";
  }
}

// Uses the overload that takes only a target and finds the log folder through XDG_STATE_HOME. The
// ScopedEnv must stay alive across the export, or the real user's logs could be read.
TEST(LogExport, ExportsThePerUserLogFolder) {
  TempDir tmp;
  testing::ScopedEnv state("XDG_STATE_HOME", (tmp / "state").string());
  write_file(tmp / "state/com.kestrovale.desktop/logs/Kestrovale.log", "current\n");
  Runtime rt;
  log::ScopedCapture cap;
  ASSERT_TRUE(rt.block_on(export_logs((tmp / "out.txt").string())).ok());
  EXPECT_EQ(read_file(tmp / "out.txt"), "===== Kestrovale.log =====\ncurrent\n\n");
}

}  // namespace
}  // namespace kv
