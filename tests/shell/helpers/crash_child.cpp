// A child process for the crash-log tests: installs the crash log as start-up
// does, then dies the way its first argument names.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "diagnostics/crash_log.h"
#include "runtime/runtime.h"

namespace {
// Not checked by the sanitizers: the fault itself is what the tests need.
[[gnu::noinline, gnu::no_sanitize("address", "undefined")]] void write_through(volatile int* p) {
  *p = 7;
}

// A breakpoint trap, as WebKit's and JavaScriptCore's fatal checks end a process.
[[gnu::noinline]] void breakpoint_trap() { asm volatile("int3"); }

int signal_named(std::string_view name) {
  if (name == "SIGTRAP") return SIGTRAP;
  if (name == "SIGSEGV") return SIGSEGV;
  if (name == "SIGABRT") return SIGABRT;
  if (name == "SIGBUS") return SIGBUS;
  if (name == "SIGILL") return SIGILL;
  if (name == "SIGFPE") return SIGFPE;
  return 0;
}
}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the crash log, not the sanitizer, must see the faults:
// the tests expect the real signals and the crash log's own report.
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_sigtrap=0";
}
#endif

int main(int argc, char** argv) {
  // No core files from the expected crashes.
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  prctl(PR_SET_DUMPABLE, 0);  // also when the core pattern is a pipe
  if (argc < 2) return 2;
  std::string_view mode = argv[1];
  std::string name = argc > 2 ? argv[2] : "";
  kv::install_crash_log();
  kv::install_crash_log();  // a second call changes nothing

  if (mode == "throw-on-thread") {
    kv::Thread t(name, 0, [] {
      int chunk = 42;
      throw std::runtime_error("chunk " + std::to_string(chunk) + " failed");
    });
    t.join();
  } else if (mode == "throw-int") {
    throw 17;
  } else if (mode == "segv-on-thread") {
    kv::Thread t(name, 0, [] { write_through(nullptr); });
    t.join();
  } else if (mode == "segv") {
    write_through(nullptr);
  } else if (mode == "abort") {
    std::abort();
  } else if (mode == "trap-on-thread") {
    kv::Thread t(name, 0, [] { breakpoint_trap(); });
    t.join();
  } else if (mode == "raise") {
    // The signal named by the second argument, sent to this thread.
    if (int sig = signal_named(name)) raise(sig);
  }
  std::puts("still alive");
  return 0;
}
