// ggml's Vulkan back-end as a module beside the speech library: the library
// itself needs no Vulkan loader; the module links it, exports its entry point
// alone and binds to the library's own ggml (no copy of its own). At run time
// (real children, one per case: the module is opened once per process) the
// library opens the module and registers its devices, and wherever it cannot
// (no module beside it, no usable libvulkan.so.1, no driver) it says why in its
// log and still runs the model on the CPU.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "speechlib_test_support.h"
#include "support/temp_dir.h"

namespace kv::transcribe_cpp {
namespace {

using namespace kv::transcribe_cpp::testing;

constexpr const char* kPrivateNode = "KV_TRANSCRIBE_GGML_PRIVATE";
constexpr const char* kLavapipe = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

std::filesystem::path module_of(const std::filesystem::path& library) {
  return library.parent_path() / (library.stem().string() + "_vulkan.so");
}

// Standard output of `command`, with its exit status checked.
std::string output_of(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  EXPECT_NE(p, nullptr) << command;
  if (!p) return {};
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << command;
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The names nm lists, last column (versions kept: "name@@NODE").
std::vector<std::string> symbols(const std::string& nm_args, const std::filesystem::path& file) {
  std::vector<std::string> names;
  for (const auto& line : lines_of(output_of("nm " + nm_args + " '" + file.string() + "'"))) {
    const auto space = line.rfind(' ');
    names.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return names;
}

TEST(VulkanModuleBuild, LibrariesNeedNoVulkanLoaderAndTheirModulesNeedTheirLibrary) {
  for (const auto& library : {product_library(), test_library()}) {
    const std::string lib_dynamic = output_of("readelf -d '" + library.string() + "'");
    EXPECT_NE(lib_dynamic.find("(SONAME)"), std::string::npos) << library;
    EXPECT_EQ(lib_dynamic.find("libvulkan"), std::string::npos) << library << ":\n" << lib_dynamic;

    const auto module = module_of(library);
    ASSERT_TRUE(std::filesystem::is_regular_file(module)) << module;
    const std::string mod_dynamic = output_of("readelf -d '" + module.string() + "'");
    EXPECT_NE(mod_dynamic.find("Shared library: [libvulkan.so.1]"), std::string::npos) << mod_dynamic;
    EXPECT_NE(mod_dynamic.find("Shared library: [" + library.filename().string() + "]"),
              std::string::npos)
        << mod_dynamic;
    // The library it needs is the one already loaded, never another found on disk.
    EXPECT_EQ(mod_dynamic.find("RPATH"), std::string::npos) << mod_dynamic;
    EXPECT_EQ(mod_dynamic.find("RUNPATH"), std::string::npos) << mod_dynamic;
  }
}

TEST(VulkanModuleBuild, ModuleExportsItsEntryPointAloneAndUsesTheLibrarysGgml) {
  const auto module = module_of(test_library());
  EXPECT_EQ(symbols("-D --defined-only", module), std::vector<std::string>{"ggml_backend_vk_reg"});

  std::set<std::string> ggml_refs;
  for (const auto& name : symbols("-D --undefined-only", module)) {
    if (name.rfind("ggml_", 0) != 0 && name.rfind("gguf_", 0) != 0) continue;
    EXPECT_EQ(name.substr(name.find('@')), std::string("@") + kPrivateNode) << name;
    ggml_refs.insert(name.substr(0, name.find('@')));
  }
  // Among them the ones with state of their own: the log, aborts, the CPU buffer type.
  for (const char* shared : {"ggml_log_internal", "ggml_abort", "ggml_backend_cpu_buffer_type",
                             "ggml_backend_buffer_init"}) {
    EXPECT_EQ(ggml_refs.count(shared), 1u) << shared;
  }
  // ggml's core functions are not in the module, not even as local symbols.
  const auto all = symbols("--defined-only", module);
  const std::set<std::string> defined(all.begin(), all.end());
  for (const char* core : {"ggml_init", "ggml_new_tensor", "ggml_backend_register", "ggml_log_internal",
                           "ggml_critical_section_start"}) {
    EXPECT_EQ(defined.count(core), 0u) << core;
  }
}

struct RunCase {
  const char* name;
  std::string env;               // put before the child's command
  bool library_alone = false;    // the library copied into a folder without its module
  bool hide_loader = false;      // libvulkan.so.1 replaced by an empty file for the child
  std::string expected_log;      // how a line the library logs begins ("{MODULE}": the module's path)
};

TEST(VulkanModuleRun, TheLibraryOpensItsModuleOrSaysWhyAndRunsOnTheCpu) {
  ASSERT_TRUE(std::filesystem::exists(kLavapipe)) << "mesa-vulkan-drivers is missing";
  kv::testing::TempDir dir("kv-vulkan-module");
  spoken_samples(dir.path(), "hello world");
  const auto raw = dir.path() / "speech.f32";
  const auto empty = dir.path() / "empty.so";
  kv::testing::write_file(empty, "");
  const bool can_unshare = std::system("unshare -m true >/dev/null 2>&1") == 0;

  const std::vector<RunCase> cases = {
      // lavapipe is a CPU-type device, which ggml shows only when asked to.
      {"lavapipe", std::string("VK_ICD_FILENAMES=") + kLavapipe + " GGML_VK_VISIBLE_DEVICES=0", false,
       false, "vulkan back-end loaded: {MODULE} (devices=1)"},
      {"no driver", "VK_ICD_FILENAMES='" + (dir.path() / "none.json").string() + "'", false, false,
       "vulkan back-end unavailable: no Vulkan instance could be created (no Vulkan 1.2 driver)"},
      {"no module", "", true, false, "vulkan back-end unavailable: module missing: {MODULE}"},
      {"no loader", "", false, true,
       "vulkan back-end unavailable: libvulkan.so.1 unavailable: "},
  };
  int ran = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hide_loader && !can_unshare) {
      std::fprintf(stderr, "[ note ] no mount namespace here: the '%s' case is not run\n", c.name);
      continue;
    }
    auto library = test_library();
    if (c.library_alone) {
      const auto alone = dir.path() / "alone";
      std::filesystem::create_directories(alone);
      std::filesystem::copy_file(library, alone / library.filename(),
                                 std::filesystem::copy_options::overwrite_existing);
      library = alone / library.filename();
    }
    const auto out = dir.path() / "out", err = dir.path() / "err";
    std::string command = "'" + run_helper().string() + "' '" + library.string() + "' '" +
                          tiny_whisper_model().string() + "' '" + raw.string() + "' >'" +
                          out.string() + "' 2>'" + err.string() + "'";
    if (!c.env.empty()) command = "env " + c.env + " " + command;
    if (c.hide_loader) {
      // In a mount namespace of the child's own: the machine's file stays as it is.
      const std::string target = std::filesystem::canonical("/usr/lib/x86_64-linux-gnu/libvulkan.so.1");
      command = "unshare -m sh -c \"mount --bind '" + empty.string() + "' '" + target + "' && " +
                command + "\"";
    }
    ASSERT_EQ(std::system(command.c_str()), 0) << command << "\n" << read_file(err);
    EXPECT_EQ(read_file(out), kTinyWhisperText);

    std::string expected = c.expected_log;
    if (const auto at = expected.find("{MODULE}"); at != std::string::npos)
      expected.replace(at, 8, module_of(library).string());
    const auto log = lines_of(read_file(err));
    bool found = false, cpu = false;
    for (const auto& line : log) {
      found = found || line.rfind(expected, 0) == 0;
      cpu = cpu || line.rfind("backends initialised: cpu (variant ", 0) == 0;
    }
    EXPECT_TRUE(found) << "expected: " << expected << "\nlog:\n" << read_file(err);
    EXPECT_TRUE(cpu) << read_file(err);
    ++ran;
  }
  EXPECT_GE(ran, 3);
}

}  // namespace
}  // namespace kv::transcribe_cpp
