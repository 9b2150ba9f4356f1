// The two places where the memory benchmark's build of the program differs from
// the product: the model catalogue (the generated models, which the compiled-in
// pins refuse) and a tour of the pages that the benchmark paces. Only a build
// compiled with KV_PROGRAM_HOOKS calls them (see bench/CMakeLists.txt); the
// product has neither.
#pragma once

namespace kv {
struct AppCoreOptions;
class AppCore;
namespace platform {
class DesktopShell;
}
}  // namespace kv

namespace kv::bench {

// Before the core is built (main thread).
void adjust_core_options(AppCoreOptions& options);
// After the shell is built, before its loop runs (main thread).
void attach(platform::DesktopShell& shell, AppCore& core);

}  // namespace kv::bench
