// The library itself, opened with dlopen as the program opens it: the CPU
// device, the back-end answers, the product build refusing the scripted
// format and GGUF files, and the test build's scripted models.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "speechlib_test_support.h"
#include "transcribe_core/asr/transcribe_cpp/devices.h"
#include "transcribe_core/asr/transcribe_cpp/transcribe_library.h"

namespace kv::transcribe_cpp {
namespace {

using namespace kv::transcribe_cpp::testing;

// Calls the library's function table directly, with no runtime or engine in between. Tests that
// load a model follow one order: open the library, initialise the back-ends, fill the parameter
// struct with its own init function, then load. Product and test builds go through the same steps,
// so a difference between them shows as a table row. open_or_fail records the failure and returns
// null, which is why callers assert on the pointer before they touch the table.
std::shared_ptr<TranscribeLibrary> open_or_fail(const std::filesystem::path& p) {
  auto lib = TranscribeLibrary::open(p);
  EXPECT_TRUE(lib.ok()) << (lib ? "" : lib.error());
  return lib ? *lib : nullptr;
}

TEST(SpeechLibrary, OpensByAbsolutePathOnly) {
  auto rel = TranscribeLibrary::open("libtranscribe.so");
  ASSERT_FALSE(rel.ok());
  EXPECT_NE(rel.error().find("not an absolute path"), std::string::npos);
  auto missing = TranscribeLibrary::open("/nonexistent/libtranscribe.so");
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 tests for a prefix. The system loader's own words follow it and are not
  // compared.
  EXPECT_EQ(missing.error().rfind("dlopen /nonexistent/libtranscribe.so: ", 0), 0u);
}

TEST(SpeechLibrary, OneCpuDeviceAfterTheBackEndsInitialise) {
  for (const auto& path : {product_library(), test_library()}) {
    auto lib = open_or_fail(path);
    ASSERT_TRUE(lib);
    const auto& api = lib->api();
    EXPECT_EQ(std::string(api.version()), "0.4.1");
    ASSERT_EQ(api.init_backends_default(), TRANSCRIBE_OK);
    auto devices = enumerate_devices(api);
    ASSERT_EQ(devices.size(), 1u) << path;
    EXPECT_EQ(devices[0].name, "CPU");
    EXPECT_EQ(devices[0].backend, "cpu");
    EXPECT_EQ(devices[0].kind, DeviceKind::Cpu);
    EXPECT_GT(devices[0].memory_bytes, 0u);
    EXPECT_FALSE(pick_vulkan_gpu(devices).has_value());
    EXPECT_TRUE(api.backend_available("cpu"));
    EXPECT_FALSE(api.backend_available("metal"));
    EXPECT_FALSE(api.backend_available("vulkan"));
    // A null name is answered with false, like an unknown back-end.
    EXPECT_FALSE(api.backend_available(nullptr));
    // Index 1 is one past the only device and gives null.
    EXPECT_EQ(api.device_get(1), nullptr);
  }
}

TEST(SpeechLibrary, BackEndMaskWithoutTheCpuBitIsRefused) {
  auto lib = open_or_fail(product_library());
  ASSERT_TRUE(lib);
  transcribe_backend_init_params p;
  lib->api().backend_init_params_init(&p);
  // 2 is binary 10, so the lowest bit is clear; 1 sets just that bit. The refusal is not final, as
  // the same library accepts the second mask.
  p.backend_mask = 2;
  EXPECT_EQ(lib->api().init_backends_ex(&p), TRANSCRIBE_ERR_BACKEND_UNAVAILABLE);
  p.backend_mask = 1;
  EXPECT_EQ(lib->api().init_backends_ex(&p), TRANSCRIBE_OK);
}

TEST(SpeechLibrary, ProductBuildRefusesScriptedAndGgufFilesTestBuildReadsScriptedOnes) {
  TempFolder dir;
  const auto scripted = dir.write("scripted.bin", ScriptedModel{}.content());
  // A readable GGUF file of an architecture the library does not run, and a
  // file that only begins like one.
  const auto gguf = dir.write("model.gguf", gguf_with_architecture("llama"));
  // The explicit length 8 keeps the three zero bytes. Without it the string would end at the first
  // zero, after 5 bytes, and the header would be cut short.
  const auto broken_gguf =
      dir.write("broken.gguf", std::string("GGUF\x03\0\0\0", 8) + std::string(64, 'x'));
  const auto empty = dir.write("empty.bin", "");
  struct Case {
    std::filesystem::path library;
    std::filesystem::path model;
    transcribe_status expected;
  };
  const std::vector<Case> cases = {
      // The product knows no scripted format: such a file is no model at all.
      {product_library(), scripted, TRANSCRIBE_ERR_INVALID_MODEL},
      {product_library(), gguf, TRANSCRIBE_ERR_UNSUPPORTED_MODEL},
      {product_library(), broken_gguf, TRANSCRIBE_ERR_INVALID_MODEL},
      {product_library(), empty, TRANSCRIBE_ERR_INVALID_MODEL},
      {product_library(), dir.path() / "missing.bin", TRANSCRIBE_ERR_FILE_NOT_FOUND},
      {product_library(), dir.path(), TRANSCRIBE_ERR_IO},  // a folder is not a file
      {test_library(), gguf, TRANSCRIBE_ERR_UNSUPPORTED_MODEL},
      {test_library(), scripted, TRANSCRIBE_OK},
  };
  for (const auto& c : cases) {
    auto lib = open_or_fail(c.library);
    ASSERT_TRUE(lib);
    const auto& api = lib->api();
    ASSERT_EQ(api.init_backends_default(), TRANSCRIBE_OK);
    transcribe_model_load_params params;
    api.model_load_params_init(&params);
    // Starts as a non-null marker, so the null check after a failed load proves that the call
    // itself cleared the pointer.
    transcribe_model* model = reinterpret_cast<transcribe_model*>(0x1);
    const auto st = api.model_load_file(c.model.c_str(), &params, &model);
    EXPECT_EQ(st, c.expected) << c.library << " " << c.model;
    if (st == TRANSCRIBE_OK) {
      EXPECT_STREQ(api.model_arch_string(model), "whisper");
      EXPECT_STREQ(api.model_backend(model), "cpu");
      api.model_free(model);
    } else {
      EXPECT_EQ(model, nullptr);
    }
  }
  auto product = open_or_fail(product_library());
  EXPECT_STREQ(product->api().status_string(TRANSCRIBE_ERR_UNSUPPORTED_MODEL),
               "model unsupported: the library runs Whisper GGML models and Qwen3-ASR GGUF pairs");
}

TEST(SpeechLibrary, ProductBuildCarriesNoTestCode) {
  struct Case {
    std::filesystem::path library;
    bool test_code;
  };
  for (const Case& c : {Case{product_library(), false}, Case{test_library(), true}}) {
    // Opened by hand because the test looks up symbols by name. RTLD_LOCAL keeps each build's
    // symbols out of the global scope, where the two share names such as transcribe_run.
    void* h = ::dlopen(c.library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << c.library;
    // A control: since this lookup works, a null for the test symbol means that it is absent and
    // not that the handle is bad.
    EXPECT_NE(::dlsym(h, "transcribe_run"), nullptr);
    EXPECT_EQ(::dlsym(h, "transcribe_test_backend_mask") != nullptr, c.test_code) << c.library;
    ::dlclose(h);
    // The symbol lookup sees only exported names, so the file's raw bytes are searched too, for
    // the first words of the scripted format.
    std::ifstream in(c.library, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("KV-SCRIPTED-SPEECH-MODEL") != std::string::npos, c.test_code)
        << c.library;
  }
}

TEST(SpeechLibrary, ScriptedModelRejectsUnknownKeysAndBadNumbers) {
  TempFolder dir;
  auto lib = open_or_fail(test_library());
  ASSERT_TRUE(lib);
  const auto& api = lib->api();
  ASSERT_EQ(api.init_backends_default(), TRANSCRIBE_OK);
  // Each file has a good first line and one bad line after it: an unknown key, a number with a
  // letter behind it, an unknown mode. 12x shows that leading digits are not enough and the whole
  // value must be a number.
  const std::vector<std::string> bad = {
      "KV-SCRIPTED-SPEECH-MODEL 1\ncolour blue\n",
      "KV-SCRIPTED-SPEECH-MODEL 1\nmax_audio_ms 12x\n",
      "KV-SCRIPTED-SPEECH-MODEL 1\nmode sometimes\n",
  };
  for (const auto& content : bad) {
    const auto p = dir.write("bad.bin", content);
    transcribe_model_load_params params;
    api.model_load_params_init(&params);
    transcribe_model* model = nullptr;
    EXPECT_EQ(api.model_load_file(p.c_str(), &params, &model), TRANSCRIBE_ERR_INVALID_MODEL)
        << content;
  }
}

}  // namespace
}  // namespace kv::transcribe_cpp
