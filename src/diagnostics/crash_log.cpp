#include "diagnostics/crash_log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <typeinfo>

#include "base/app_info.h"
#include "base/clock.h"
#include "base/paths.h"
#include "runtime/runtime.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

// SIGTRAP too: WebKit's and JavaScriptCore's own fatal checks (a failed
// release assertion, a heap-corruption panic of their allocator) end the
// process with a breakpoint trap.
constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
constexpr int kMaxFrames = 128;
constexpr std::size_t kPathMax = 4096;

// Everything the signal path reads, prepared at installation.
struct SignalPaths {
  char primary[kPathMax] = {};
  char fallback[kPathMax] = {};
};
SignalPaths g_paths;
struct sigaction g_previous[sizeof kFatalSignals / sizeof kFatalSignals[0]];
std::terminate_handler g_previous_terminate = nullptr;
std::once_flag g_install_once;
char g_alt_stack[64 * 1024];

// The thread that is writing a record (0: none), so that a terminate that ends
// in abort() writes one record, not two, and a second crashing thread waits.
std::atomic<long> g_crash_owner{0};

long current_tid() noexcept { return static_cast<long>(syscall(SYS_gettid)); }

// Async-signal-safe text building into a fixed buffer.
struct Buf {
  char data[8192];
  std::size_t len = 0;
  void put(const char* s) noexcept {
    while (*s && len < sizeof data) data[len++] = *s++;
  }
  void put(const char* s, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n && len < sizeof data; ++i) data[len++] = s[i];
  }
  void put_u(unsigned long long v) noexcept {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n) put(&tmp[--n], 1);
  }
  void put_hex(unsigned long long v) noexcept {
    static const char kHex[] = "0123456789abcdef";
    char tmp[20];
    int n = 0;
    do {
      tmp[n++] = kHex[v & 0xF];
      v >>= 4;
    } while (v);
    put("0x");
    while (n) put(&tmp[--n], 1);
  }
};

void put_header(Buf& b, const char* message, std::size_t message_len) noexcept {
  std::int64_t now = clock::now_ms();
  long tid = current_tid();
  b.put("--- panic ---\ntimestamp_ms=");
  b.put_u(now < 0 ? 0 : static_cast<unsigned long long>(now));
  b.put("\napp_version=");
  b.put(app_info::kVersion);
  b.put("\nplatform=linux-x86_64\npid=");
  b.put_u(static_cast<unsigned long long>(getpid()));
  b.put("\nthread=");
  const char* name = current_thread_name_cstr();
  if (name && *name)
    b.put(name);
  else if (tid == getpid())
    b.put("main");
  else
    b.put("<unnamed>");
  b.put("\nthread_id=ThreadId(");
  b.put_u(static_cast<unsigned long long>(tid));
  b.put(")\nlocation=<unknown>\nmessage=");
  b.put(message, message_len);
  b.put("\nbacktrace:\n");
}

// mkdir -p for a NUL-terminated path's parent, without allocating.
void make_parents(const char* path) noexcept {
  char tmp[kPathMax];
  std::size_t n = std::strlen(path);
  if (n >= sizeof tmp) return;
  std::memcpy(tmp, path, n + 1);
  for (std::size_t i = 1; i < n; ++i) {
    if (tmp[i] != '/') continue;
    tmp[i] = '\0';
    mkdir(tmp, 0700);
    tmp[i] = '/';
  }
}

int open_record_file(const char* path) noexcept {
  if (!path[0]) return -1;
  make_parents(path);
  return open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool write_all(int fd, const char* p, std::size_t n) noexcept {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The signal path's append: header, frames straight from backtrace_symbols_fd,
// one line feed; synced.
bool append_signal_record(const char* path, const Buf& header, void* const* frames,
                          int nframes) noexcept {
  int fd = open_record_file(path);
  if (fd < 0) return false;
  bool ok = write_all(fd, header.data, header.len);
  if (ok) {
    backtrace_symbols_fd(frames, nframes, fd);
    ok = write_all(fd, "\n", 1);
  }
  ok = fsync(fd) == 0 && ok;
  return close(fd) == 0 && ok;
}

const char* signal_name(int sig) noexcept {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGTRAP:
      return "SIGTRAP";
  }
  return "signal";
}

int signal_index(int sig) noexcept {
  for (std::size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i)
    if (kFatalSignals[i] == sig) return static_cast<int>(i);
  return -1;
}

// Claims the crash-writing slot. False when this thread already holds it (a
// crash inside the crash path, or the abort() after a terminate record).
bool claim_crash_slot() noexcept {
  long self = current_tid();
  for (int waited = 0;; ++waited) {
    long expected = 0;
    if (g_crash_owner.compare_exchange_strong(expected, self)) return true;
    if (expected == self) return false;
    // Another thread is writing its record; give it up to two seconds before
    // this one goes on (the process ends either way).
    if (waited >= 200) return false;
    timespec ts{0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  int saved_errno = errno;
  if (claim_crash_slot()) {
    void* frames[kMaxFrames];
    int nframes = backtrace(frames, kMaxFrames);
    Buf message;
    message.put("fatal signal ");
    message.put(signal_name(sig));
    // Only a fault the kernel reports has an address; a sent signal's
    // siginfo holds the sender there instead.
    if ((sig == SIGSEGV || sig == SIGBUS) && info && info->si_code > 0) {
      message.put(" at address ");
      message.put_hex(reinterpret_cast<unsigned long long>(info->si_addr));
    }
    Buf header;
    put_header(header, message.data, message.len);
    if (!append_signal_record(g_paths.primary, header, frames, nframes) &&
        std::strcmp(g_paths.fallback, g_paths.primary) != 0)
      append_signal_record(g_paths.fallback, header, frames, nframes);
    // Keep the slot: the process is ending and must not write a second record.
  }

  // The previous handling goes on.
  int idx = signal_index(sig);
  struct sigaction prev = g_previous[idx];
  if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
    sigaction(sig, &prev, nullptr);
    prev.sa_sigaction(sig, info, context);
  } else if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL &&
             prev.sa_handler != SIG_IGN) {
    sigaction(sig, &prev, nullptr);
    prev.sa_handler(sig);
  } else {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    // Blocked while this handler runs; delivered with the default action when
    // it returns. A hardware fault also recurs at the faulting instruction.
    raise(sig);
  }
  errno = saved_errno;
}

std::string exception_message() {
  std::exception_ptr ep = std::current_exception();
  if (!ep) return "terminate called without an active exception";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* s) {
    return s ? s : "<non-string panic payload>";
  } catch (const std::string& s) {
    return s;
  } catch (...) {
    return "<non-string panic payload>";
  }
}

[[noreturn]] void on_terminate() {
  if (claim_crash_slot()) {
    void* frames[kMaxFrames];
    int nframes = backtrace(frames, kMaxFrames);
    std::string message = exception_message();
    // One line per item: a message with line breaks would break the record.
    for (char& c : message)
      if (c == '\n' || c == '\r') c = ' ';
    Buf header;
    put_header(header, message.data(), message.size());
    std::string record(header.data, header.len);
    if (char** symbols = backtrace_symbols(frames, nframes)) {
      for (int i = 0; i < nframes; ++i) {
        record += symbols[i];
        record += '\n';
      }
      free(symbols);
    }
    record += '\n';
    if (!append_crash_record(g_paths.primary, record) &&
        std::strcmp(g_paths.fallback, g_paths.primary) != 0 && g_paths.fallback[0])
      append_crash_record(g_paths.fallback, record);
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void copy_path(char (&dst)[kPathMax], const fs::path& p) {
  std::string s = p.string();
  if (s.size() >= kPathMax) s.clear();
  std::memcpy(dst, s.c_str(), s.size() + 1);
}

}  // namespace

CrashLogPaths crash_log_paths() {
  CrashLogPaths p;
  auto private_tmp = private_temp_dir();
  if (auto logs = user_log_dir())
    p.primary = *logs / "crash.log";
  else if (private_tmp)
    p.primary = *private_tmp / "crash.log";
  if (private_tmp) p.fallback = *private_tmp / (std::string(app_info::kIdentifier) + "-crash.log");
  return p;
}

bool append_crash_record(const fs::path& path, std::string_view record) {
  if (path.empty()) return false;
  (void)make_private_dir(path.parent_path());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, record.data(), record.size());
  ok = fsync(fd) == 0 && ok;
  return close(fd) == 0 && ok;
}

void install_crash_log() {
  CrashLogPaths paths = crash_log_paths();
  std::call_once(g_install_once, [&] {
    copy_path(g_paths.primary, paths.primary);
    copy_path(g_paths.fallback, paths.fallback);
    // Loads the unwinder library now: the first backtrace() may allocate.
    void* warm[4];
    backtrace(warm, 4);

    stack_t ss{};
    ss.ss_sp = g_alt_stack;
    ss.ss_size = sizeof g_alt_stack;
    sigaltstack(&ss, nullptr);  // the installing thread survives a stack overflow report

    for (std::size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
      struct sigaction sa {};
      sa.sa_sigaction = on_fatal_signal;
      sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&sa.sa_mask);
      sigaction(kFatalSignals[i], &sa, &g_previous[i]);
    }
    g_previous_terminate = std::set_terminate(on_terminate);
  });
}

}  // namespace kv
