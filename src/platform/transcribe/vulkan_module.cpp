// Opens the Vulkan back-end's module beside this library (vulkan_module.h).
#include "platform/transcribe/vulkan_module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace transcribe_impl {
namespace {

// dlerror hands over the pending message and clears it, so this must run right after the dl call
// that failed; a second call finds null and gives the fallback text.
std::string dl_error() {
  const char* why = dlerror();
  return why ? why : "unknown error";
}

// libNAME.so → FOLDER/libNAME_vulkan.so, FOLDER being this library's own.
bool module_path(std::string& path, std::string& error) {
  // The address of a function defined here makes dladdr name the library that holds this code, not
  // the host program.
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&load_vulkan_module), &info) == 0 || !info.dli_fname ||
      !*info.dli_fname) {
    error = "the speech library's own path is unknown (dladdr failed)";
    return false;
  }
  std::string self = info.dli_fname;
  const auto slash = self.rfind('/');
  // /opt/x/libfoo.so gives /opt/x/libfoo_vulkan.so; a bare libfoo.so gives ./libfoo_vulkan.so.
  std::string folder = slash == std::string::npos ? "." : self.substr(0, slash);
  std::string name = slash == std::string::npos ? self : self.substr(slash + 1);
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) name.resize(name.size() - 3);
  path = folder + "/" + name + "_vulkan.so";
  return true;
}

VulkanModule load() {
  VulkanModule m;
  if (!module_path(m.path, m.error)) {
    m.code = VulkanModuleError::kModuleMissing;
    return m;
  }
  struct stat st {};
  if (stat(m.path.c_str(), &st) != 0) {
    // errno is copied first because building the message can overwrite it.
    const int e = errno;
    m.code = VulkanModuleError::kModuleMissing;
    m.error = "module missing: " + m.path + (e == ENOENT ? "" : std::string(" (") + std::strerror(e) + ")");
    return m;
  }
  if (!S_ISREG(st.st_mode)) {
    m.code = VulkanModuleError::kModuleMissing;
    m.error = "module missing: " + m.path + " (not a regular file)";
    return m;
  }
  // Told apart from other failures: the usual reason on a machine without Vulkan.
  if (!dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL)) {
    m.code = VulkanModuleError::kLoaderMissing;
    m.error = "libvulkan.so.1 unavailable: " + dl_error();
    return m;
  }
  // The handle is not closed on success or on later failures: the registry points into the module,
  // so unloading it would leave m.reg dangling.
  void* handle = dlopen(m.path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    m.code = VulkanModuleError::kOpenFailed;
    m.error = "dlopen " + m.path + ": " + dl_error();
    return m;
  }
  using RegFn = ggml_backend_reg_t (*)();
  auto reg_fn = reinterpret_cast<RegFn>(dlsym(handle, "ggml_backend_vk_reg"));
  if (!reg_fn) {
    m.code = VulkanModuleError::kNoEntryPoint;
    m.error = "no ggml_backend_vk_reg in " + m.path + ": " + dl_error();
    return m;
  }
  // The registry is asked for only after both opens and the symbol lookup succeeded; code stays
  // kNone only when it is non-null.
  m.reg = reg_fn();
  if (!m.reg) {
    m.code = VulkanModuleError::kNoInstance;
    m.error = "no Vulkan instance could be created (no Vulkan 1.2 driver)";
  }
  return m;
}

}  // namespace

const VulkanModule& load_vulkan_module() {
  // C++ initialises a local static once and makes concurrent first callers wait, so load() needs
  // no lock of its own.
  static const VulkanModule module = load();
  return module;
}

}  // namespace transcribe_impl
