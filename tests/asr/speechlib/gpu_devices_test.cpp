// The speech library's devices for real, each group of cases in the Vulkan
// world that KV_GPU_TEST_WORLD names (one per group, set by ctest; see
// tests/asr/speechlib/CMakeLists.txt):
//
//   LavapipeVulkan       Mesa's software Vulkan device is listed as a Vulkan GPU,
//                        picked, and the tiny Whisper model and the Qwen3-ASR
//                        pairs run on it with the CPU's text; a GPU with too
//                        little free memory refuses the load
//   VulkanPiecesMissing  the library without its Vulkan module, or a libvulkan.so.1
//                        without Vulkan in it: the CPU alone
//   NoVulkanDriver       no driver at all: the CPU alone, the probe passes, no notice
//   FailingVulkanDriver  a driver whose instance fails: the same
//   CrashingVulkanDriver a driver that kills the probe child: the CPU (Whisper
//                        and Qwen3-ASR alike), the fallback flag, and one
//                        "transcription://gpu-fallback"
//
// Every case runs a real probe child (the helper in probe mode over the same
// library) and the real library; nothing of Vulkan is simulated but the fake
// driver's misbehaviour and, in one case, the free memory the device reports.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "events/event_channel.h"
#include "model/transcribe_runtime_commands.h"
#include "model/transcriber_slot.h"
#include "model/validation.h"
#include "speechlib_test_support.h"
#include "support/model_layout.h"
#include "support/temp_dir.h"
#include "support/test_core.h"
#include "test_models/test_models.h"
#include "transcribe_core/asr/transcribe_cpp/devices.h"
#include "transcribe_core/asr/transcribe_cpp/transcribe_cpp_engine.h"
#include "transcribe_core/asr/transcribe_cpp/transcribe_library.h"

namespace kv::transcribe_cpp {
namespace {

using namespace kv::transcribe_cpp::testing;
using Clock = std::chrono::steady_clock;

// The world's Vulkan variables, set before main and so before the library or
// any probe child (which inherits them) starts. The product never sets them.
std::string set_up_world() {
  const char* named = std::getenv("KV_GPU_TEST_WORLD");
  const std::string world = named ? named : "";
  if (world == "lavapipe") {
    std::filesystem::create_directories(KV_MESA_SHADER_CACHE);
    ::setenv("VK_ICD_FILENAMES", KV_LAVAPIPE_ICD, 1);
    // ggml hides CPU-type Vulkan devices such as lavapipe unless named here.
    ::setenv("GGML_VK_VISIBLE_DEVICES", "0", 1);
    ::setenv("LP_NUM_THREADS", "4", 1);
    ::setenv("MESA_SHADER_CACHE_DIR", KV_MESA_SHADER_CACHE, 1);
  } else if (world == "no-driver") {
    ::setenv("VK_ICD_FILENAMES", "/nonexistent/vulkan_icd.json", 1);
  } else if (world == "failing-driver") {
    ::setenv("VK_ICD_FILENAMES", KV_FAKE_VULKAN_ICD, 1);
    ::setenv("KV_FAKE_VULKAN_MODE", "fail", 1);
  } else if (world == "crashing-driver") {
    ::setenv("VK_ICD_FILENAMES", KV_FAKE_VULKAN_ICD, 1);
  }
  return world;
}
const std::string g_world = set_up_world();

#define REQUIRE_WORLD(name) \
  ASSERT_EQ(g_world, name) << "run this case through ctest, which names its Vulkan world"

// A runtime over `library` whose probe child is the helper in probe mode over
// the same library (the child inherits this process's Vulkan environment).
std::shared_ptr<TranscribeCppRuntime> runtime_over(const std::filesystem::path& library) {
  ::setenv("KV_TEST_SPEECH_LIBRARY", library.c_str(), 1);
  auto options = runtime_options(library, kProbeSwitch);
  // The child opens the library, the Vulkan loader and the driver: on a starved
  // machine that can outlast the product's 15 s, and the CPU fallback would
  // then stand in for the device these cases are about. The deadline itself
  // is a case of the probe's own tests.
  options.probe.deadline = std::chrono::minutes(5);
  return std::make_shared<TranscribeCppRuntime>(std::move(options));
}

const TranscribeDeviceInfo* find_backend(const std::vector<TranscribeDeviceInfo>& devices,
                                         const std::string& backend) {
  for (const auto& d : devices)
    if (d.backend == backend) return &d;
  return nullptr;
}

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::string run_text(TranscribeCppRuntime& rt, std::uint64_t model_id,
                     const std::vector<float>& samples) {
  auto text = rt.run_model(model_id, samples, "en");
  EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error());
  return text.ok() ? *text : std::string();
}

// ---- Lavapipe ------------------------------------------------------------

TEST(LavapipeVulkan, TheSoftwareDeviceIsListedAsAVulkanGpuAndPicked) {
  REQUIRE_WORLD("lavapipe");
  log::ScopedCapture cap;
  auto rt = runtime_over(product_library());
  const auto devices = rt->devices();
  EXPECT_EQ(cap->matching("[transcribe][core] gpu_probe_passed duration_ms=").size(), 1u);
  EXPECT_FALSE(rt->cpu_fallback_active());
  ASSERT_GE(devices.size(), 2u);
  // The CPU stays, first, as ggml registers it.
  EXPECT_EQ(devices[0].backend, "cpu");
  EXPECT_EQ(devices[0].name, "CPU");
  EXPECT_EQ(devices[0].kind, DeviceKind::Cpu);
  EXPECT_GT(devices[0].memory_bytes, 0u);

  const TranscribeDeviceInfo* vk = find_backend(devices, "vulkan");
  ASSERT_NE(vk, nullptr);
  EXPECT_EQ(vk->name, "Vulkan0");
  EXPECT_EQ(vk->kind, DeviceKind::Gpu);  // ggml reports every non-integrated Vulkan device so
  EXPECT_NE(vk->description.find("llvmpipe"), std::string::npos) << vk->description;
  EXPECT_GT(vk->memory_bytes, 0u);

  const auto picked = pick_vulkan_gpu(devices);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->name, "Vulkan0");
  EXPECT_EQ(picked->handle, vk->handle);
  EXPECT_TRUE(rt->backend_available("vulkan"));
  EXPECT_FALSE(rt->backend_available("metal"));

  const auto state = rt->runtime_state();
  EXPECT_TRUE(state["initialized"].get<bool>());
  ASSERT_EQ(state["devices"].size(), devices.size());
  EXPECT_EQ(state["devices"][0]["kind"], "cpu");
  EXPECT_EQ(state["devices"][1]["name"], "Vulkan0");
  EXPECT_EQ(state["devices"][1]["kind"], "vulkan");
  EXPECT_EQ(state["devices"][1]["description"], vk->description);
  // The library said what it set up.
  EXPECT_EQ(cap->matching("vulkan: 1 device(s); devices: cpu:CPU, vulkan:Vulkan0").size(), 1u);
  rt->shutdown();
}

TEST(LavapipeVulkan, TheTinyModelRunsOnTheVulkanDeviceWithTheCpuRunsText) {
  REQUIRE_WORLD("lavapipe");
  TempFolder dir;
  const std::vector<float> samples = spoken_samples(dir.path(), "hello world");
  auto rt = runtime_over(product_library());
  int notices = 0;
  rt->set_gpu_fallback_notifier([&] { ++notices; });

  log::ScopedCapture cap;
  const auto load_started = Clock::now();
  auto gpu = rt->load_model(tiny_whisper_model(), /*cpu_only=*/false);
  const long long gpu_load_ms = ms_since(load_started);
  ASSERT_TRUE(gpu.ok()) << gpu.error();
  const auto vk = pick_vulkan_gpu(rt->devices());
  ASSERT_TRUE(vk);
  auto loaded = cap->matching("[transcribe][core] model_loaded backend=vulkan device=Vulkan0 device_desc=" +
                              vk->description + " device_type=Some(Gpu) device_memory_bytes=" +
                              std::to_string(vk->memory_bytes) + " max_audio_ms=30000 duration_ms=");
  EXPECT_EQ(loaded.size(), 1u);
  EXPECT_EQ(cap->matching("model placed on vulkan:Vulkan0").size(), 1u);
  const auto info = rt->loaded_model_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->backend, "vulkan");
  EXPECT_EQ(info->device, std::optional<std::string>("Vulkan0"));
  auto state = rt->runtime_state();
  EXPECT_EQ(state["loaded_backend"], "vulkan");
  EXPECT_EQ(state["loaded_device"], "Vulkan0");

  // The first run compiles lavapipe's pipelines (unless the shared cache has them).
  auto t = Clock::now();
  const std::string gpu_text = run_text(*rt, gpu->model_id, samples);
  const long long gpu_first_ms = ms_since(t);
  t = Clock::now();
  const std::string gpu_again = run_text(*rt, gpu->model_id, samples);
  const long long gpu_second_ms = ms_since(t);

  auto cpu = rt->load_model(tiny_whisper_model(), /*cpu_only=*/true);
  ASSERT_TRUE(cpu.ok()) << cpu.error();
  EXPECT_EQ(cap->matching("[transcribe][core] model_loaded backend=cpu device=CPU").size(), 1u);
  EXPECT_EQ(rt->runtime_state()["loaded_device"], "CPU");
  t = Clock::now();
  const std::string cpu_text = run_text(*rt, cpu->model_id, samples);
  const long long cpu_ms = ms_since(t);

  EXPECT_EQ(gpu_text, kTinyWhisperText);
  EXPECT_EQ(gpu_again, gpu_text);
  EXPECT_EQ(cpu_text, gpu_text);
  EXPECT_EQ(notices, 0);
  std::printf("lavapipe vs CPU, %.1f s of speech: load on Vulkan %lld ms; runs on Vulkan %lld ms "
              "(first) and %lld ms (second); on the CPU %lld ms; second Vulkan run / CPU run = %.1f\n",
              static_cast<double>(samples.size()) / 16000.0, gpu_load_ms, gpu_first_ms,
              gpu_second_ms, cpu_ms,
              cpu_ms > 0 ? static_cast<double>(gpu_second_ms) / static_cast<double>(cpu_ms) : 0.0);
  rt->shutdown();
}

// The random Qwen3-ASR pair's first tokens for `samples`, through the library
// itself (the engine's runs take no token limit): on `device`, or on the CPU
// when it is null.
std::string random_pair_text(const TranscribeApi& api, transcribe_device* device,
                             const std::vector<float>& samples) {
  transcribe_model_load_params lp;
  api.model_load_params_init(&lp);
  lp.device = device;
  lp.cpu_only = device ? 0 : 1;
  transcribe_model* model = nullptr;
  EXPECT_EQ(api.model_load_file(qwen3_pair("random").c_str(), &lp, &model), TRANSCRIBE_OK);
  if (!model) return "";
  EXPECT_STREQ(api.model_backend(model), device ? "vulkan" : "cpu");
  transcribe_session_params sp;
  api.session_params_init(&sp);
  transcribe_session* session = nullptr;
  EXPECT_EQ(api.session_init(model, &sp, &session), TRANSCRIBE_OK);
  std::string text;
  if (session) {
    transcribe_run_params rp;
    api.run_params_init(&rp);
    rp.language = "en";
    rp.max_new_tokens = 24;
    transcribe_result* result = nullptr;
    EXPECT_EQ(api.run(session, samples.data(), static_cast<std::int32_t>(samples.size()), &rp,
                      &result),
              TRANSCRIBE_OK);
    if (result) {
      text = api.full_text(result);
      api.result_free(result);
    }
    api.session_free(session);
  }
  api.model_free(model);
  return text;
}

TEST(LavapipeVulkan, TheQwen3AsrPairsRunOnTheVulkanDeviceWithTheCpusText) {
  REQUIRE_WORLD("lavapipe");
  TempFolder dir;
  const std::vector<float> samples = spoken_samples(dir.path(), "hello world");
  auto rt = runtime_over(product_library());
  int notices = 0;
  rt->set_gpu_fallback_notifier([&] { ++notices; });

  // Through the engine: placed on the GPU the probe allows, named in the log and the state.
  log::ScopedCapture cap;
  auto pair = rt->load_model(qwen3_pair("scripted"), /*cpu_only=*/false);
  ASSERT_TRUE(pair.ok()) << pair.error();
  const auto vk = pick_vulkan_gpu(rt->devices());
  ASSERT_TRUE(vk);
  EXPECT_EQ(cap->matching("[transcribe][core] model_loaded backend=vulkan device=Vulkan0 device_desc=" +
                          vk->description + " device_type=Some(Gpu) device_memory_bytes=" +
                          std::to_string(vk->memory_bytes) + " max_audio_ms=")
                .size(),
            1u);
  EXPECT_EQ(rt->runtime_state()["loaded_backend"], "vulkan");
  EXPECT_EQ(rt->runtime_state()["loaded_device"], "Vulkan0");
  EXPECT_EQ(run_text(*rt, pair->model_id, samples), kScriptedQwen3Text);

  // The random pair, whose text follows the audio: the same on both devices.
  auto lib = TranscribeLibrary::open(product_library());
  ASSERT_TRUE(lib.ok()) << lib.error();
  const TranscribeApi& api = (*lib)->api();
  ASSERT_EQ(api.init_backends_default(), TRANSCRIBE_OK);
  const auto devices = enumerate_devices(api);
  const auto gpu = pick_vulkan_gpu(devices);
  ASSERT_TRUE(gpu);
  const std::string on_gpu = random_pair_text(api, gpu->handle, samples);
  const std::string on_cpu = random_pair_text(api, nullptr, samples);
  EXPECT_FALSE(on_cpu.empty());
  EXPECT_EQ(on_gpu, on_cpu);
  EXPECT_EQ(notices, 0);
  rt->shutdown();
}

// The probe passed and a Vulkan device is listed: a refusal after this is
// the device's memory, not a missing device.
void assert_vulkan_device_listed(TranscribeCppRuntime& rt) {
  log::ScopedCapture cap;
  const auto devices = rt.devices();
  ASSERT_FALSE(rt.cpu_fallback_active())
      << cap->matching("[transcribe][core] gpu_probe_failed")[0].message;
  ASSERT_TRUE(pick_vulkan_gpu(devices));
}

TEST(LavapipeVulkan, AGpuWithTooLittleFreeMemoryRefusesTheLoadBeforeAllocating) {
  REQUIRE_WORLD("lavapipe");
  // The test build of the library lets the device report less free memory
  // than it has: no real device can be made this small.
  ::setenv("KV_TRANSCRIBE_TEST_GPU_FREE_BYTES", "65536", 1);
  auto rt = runtime_over(test_library());
  ASSERT_NO_FATAL_FAILURE(assert_vulkan_device_listed(*rt));
  for (const auto& model : {tiny_whisper_model(), qwen3_pair("scripted")}) {
    SCOPED_TRACE(model.string());
    log::ScopedCapture cap;
    auto refused = rt->load_model(model, /*cpu_only=*/false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "语音识别模型加载失败");
    auto failed = cap->matching("[transcribe][core] model_load_failed detail=");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].message.find("the device has too little free memory for the model"),
              std::string::npos)
        << failed[0].message;
    auto library_line = cap->matching("model load refused: ");
    ASSERT_EQ(library_line.size(), 1u);
    EXPECT_NE(library_line[0].message.find("Vulkan0 has 65536 bytes of memory free; the model needs about "),
              std::string::npos)
        << library_line[0].message;
    EXPECT_EQ(rt->loaded_model_count(), 0u);
    EXPECT_FALSE(rt->loaded_model_info());

    // The same model still loads where it fits.
    auto on_cpu = rt->load_model(model, /*cpu_only=*/true);
    ASSERT_TRUE(on_cpu.ok()) << on_cpu.error();
    EXPECT_EQ(rt->loaded_model_info()->backend, "cpu");
    rt->unregister_model(on_cpu->model_id);
  }
  ::unsetenv("KV_TRANSCRIBE_TEST_GPU_FREE_BYTES");
  rt->shutdown();
}

// The default model refused by the GPU for its free memory: the model's files
// are not at fault, so a further load, and another, hashes none of them
// again (where a refusal of the file itself has them hashed once).
TEST(LavapipeVulkan, ALoadRefusedForTheDevicesMemoryHashesNoModelFileAgain) {
  REQUIRE_WORLD("lavapipe");
  ::setenv("KV_TRANSCRIBE_TEST_GPU_FREE_BYTES", "65536", 1);
  auto rt = runtime_over(test_library());
  ASSERT_NO_FATAL_FAILURE(assert_vulkan_device_listed(*rt));
  register_transcribe_cpp_loader([rt](const std::filesystem::path& path, bool cpu_only) {
    return load_transcribe_cpp_model(rt, path, cpu_only);
  });
  ::kv::testing::install_test_onnx_runtime();
  ::kv::testing::TempDir tmp("kv-gpu-memory-load");
  ::kv::testing::ModelLayout layout(tmp.path() / "models");
  layout.add_standard();
  layout.add_file("whisper-small-q5-1", "ggml-small-q5_1.bin", read_file(tiny_whisper_model()));
  ::kv::testing::TestCore core(
      [&](AppCoreOptions& o) { o.model_catalogue = layout.catalogue(); });
  ::kv::testing::set_model_settings(*core.core, layout.root(), "whisper-small-q5-1");
  auto acquire = [&] {
    return core.core->runtime().block_on(
        core.core->transcriber_slot()->acquire_transcriber(false));
  };
  {
    log::ScopedCapture cap;
    auto first = acquire();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code(), "411900");
    EXPECT_EQ(cap->matching("[transcribe][core] model_load_failed detail=the device has too "
                            "little free memory for the model")
                  .size(),
              1u);
  }
  log::ScopedCapture cap;
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto before = model::files_hashed();
    auto again = acquire();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), "411900");
    EXPECT_EQ(model::files_hashed() - before, 0u);
  }
  EXPECT_EQ(cap->matching("[transcribe][core] model_load_failed detail=the device has too little "
                          "free memory for the model")
                .size(),
            2u);
  EXPECT_TRUE(cap->matching("[model][service] reverified").empty());
  EXPECT_EQ(rt->loaded_model_count(), 0u);
  register_transcribe_cpp_loader({});
  ::unsetenv("KV_TRANSCRIBE_TEST_GPU_FREE_BYTES");
  rt->shutdown();
}

// ---- Pieces of Vulkan missing on a machine that has a working driver -------

TEST(VulkanPiecesMissing, ALibraryWithoutItsVulkanModuleRunsOnTheCpu) {
  REQUIRE_WORLD("lavapipe");
  // The library alone in a folder: the module it looks for beside itself is not there.
  TempFolder dir;
  const auto lonely = dir.path() / "libtranscribe.so";
  std::filesystem::copy_file(product_library(), lonely);
  const std::vector<float> samples = spoken_samples(dir.path(), "hello world");
  log::ScopedCapture cap;
  // A probe child that found a Vulkan device, as one over the whole library would.
  auto rt = std::make_shared<TranscribeCppRuntime>(runtime_options(lonely, "exit0"));
  int notices = 0;
  rt->set_gpu_fallback_notifier([&] { ++notices; });
  auto model = rt->load_model(tiny_whisper_model(), /*cpu_only=*/false);
  ASSERT_TRUE(model.ok()) << model.error();
  EXPECT_EQ(cap->matching("[transcribe][core] gpu_probe_passed duration_ms=").size(), 1u);
  EXPECT_FALSE(rt->cpu_fallback_active());
  EXPECT_EQ(cap->matching("vulkan unavailable: module missing: " +
                          (dir.path() / "libtranscribe_vulkan.so").string())
                .size(),
            1u);
  const auto devices = rt->devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].backend, "cpu");
  EXPECT_EQ(rt->loaded_model_info()->backend, "cpu");
  EXPECT_EQ(run_text(*rt, model->model_id, samples), kTinyWhisperText);
  EXPECT_EQ(notices, 0);
  rt->shutdown();
}

TEST(VulkanPiecesMissing, AChildWhoseLibvulkanHasNoVulkanRunsOnTheCpu) {
  REQUIRE_WORLD("lavapipe");
  TempFolder dir;
  (void)spoken_samples(dir.path(), "hello world");  // dir/speech.f32
  const auto out = dir.path() / "out.txt", err = dir.path() / "err.txt";
  const std::string env = std::string("LD_LIBRARY_PATH='") + KV_DUMMY_LIBVULKAN_DIR + "' ";
  // A run over the product library, in a process whose libvulkan.so.1 is the dummy.
  const int rc = std::system((env + "'" + run_helper().string() + "' '" +
                              product_library().string() + "' '" + tiny_whisper_model().string() +
                              "' '" + (dir.path() / "speech.f32").string() + "' >'" +
                              out.string() + "' 2>'" + err.string() + "'")
                                 .c_str());
  const std::string log_text = read_file(err);
  ASSERT_EQ(rc, 0) << log_text;
  EXPECT_EQ(read_file(out), kTinyWhisperText);
  EXPECT_NE(log_text.find("vulkan unavailable: dlopen "), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("undefined symbol"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("devices: cpu:CPU\n"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("model placed on cpu:CPU"), std::string::npos) << log_text;

  // The probe child in the same situation passes: the CPU back-end initialises,
  // and with no Vulkan device listed the program asks for the CPU alone.
  ::setenv("KV_TEST_SPEECH_LIBRARY", product_library().c_str(), 1);
  GpuProbeOptions probe;
  probe.executable = "/usr/bin/env";
  probe.arguments = {std::string("LD_LIBRARY_PATH=") + KV_DUMMY_LIBVULKAN_DIR,
                     probe_helper().string(), kProbeSwitch};
  const GpuProbeOutcome outcome = probe_gpu_backends(probe);
  EXPECT_EQ(outcome.failure_reason, std::nullopt);
  EXPECT_EQ(outcome.backend_mask, kCpuBackendMask);
}

// ---- No usable Vulkan: the CPU alone, and no notice -------------------------

void expect_the_cpu_alone_without_a_notice() {
  TempFolder dir;
  const std::vector<float> samples = spoken_samples(dir.path(), "hello world");
  log::ScopedCapture cap;
  auto rt = runtime_over(product_library());
  int notices = 0;
  rt->set_gpu_fallback_notifier([&] { ++notices; });
  auto model = rt->load_model(tiny_whisper_model(), /*cpu_only=*/false);
  ASSERT_TRUE(model.ok()) << model.error();
  EXPECT_EQ(cap->matching("[transcribe][core] gpu_probe_passed duration_ms=").size(), 1u);
  EXPECT_TRUE(cap->matching("gpu_probe_failed").empty());
  EXPECT_FALSE(rt->cpu_fallback_active());
  // The probe child found no Vulkan device, so the program asked the library
  // for the CPU alone: neither the Vulkan module nor a driver is loaded here.
  EXPECT_TRUE(cap->matching("vulkan unavailable: ").empty());
  EXPECT_TRUE(cap->matching("vulkan back-end loaded").empty());
  const std::string maps = read_file("/proc/self/maps");
  EXPECT_EQ(maps.find("_vulkan.so"), std::string::npos);
  EXPECT_EQ(maps.find("libvulkan.so"), std::string::npos);

  const auto devices = rt->devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].backend, "cpu");
  EXPECT_FALSE(pick_vulkan_gpu(devices));
  EXPECT_FALSE(rt->backend_available("vulkan"));
  EXPECT_EQ(cap->matching("[transcribe][core] model_loaded backend=cpu device=CPU device_desc=" +
                          devices[0].description + " device_type=Some(Cpu)")
                .size(),
            1u);
  EXPECT_EQ(run_text(*rt, model->model_id, samples), kTinyWhisperText);
  EXPECT_EQ(notices, 0);
  const auto state = rt->runtime_state();
  EXPECT_EQ(state["devices"].size(), 1u);
  EXPECT_EQ(state["loaded_backend"], "cpu");
  EXPECT_EQ(state["loaded_device"], "CPU");
  rt->shutdown();
}

TEST(NoVulkanDriver, TheLibraryRunsOnTheCpuAndTheProbePasses) {
  REQUIRE_WORLD("no-driver");
  expect_the_cpu_alone_without_a_notice();
}

TEST(FailingVulkanDriver, TheLibraryRunsOnTheCpuAndTheProbePasses) {
  REQUIRE_WORLD("failing-driver");
  expect_the_cpu_alone_without_a_notice();
}

// ---- A driver that crashes -------------------------------------------------

TEST(CrashingVulkanDriver, TheProbeChildDiesTheProgramGoesOnOnTheCpuAndNoticesOnce) {
  REQUIRE_WORLD("crashing-driver");
  struct Case {
    const char* mode;  // where our driver crashes
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"abort", "exit:signal: " + std::to_string(SIGABRT)},  // in vkCreateInstance
      {"segv", "exit:signal: " + std::to_string(SIGSEGV)},   // in device enumeration
  };
  TempFolder dir;
  const std::vector<float> samples = spoken_samples(dir.path(), "hello world");
  for (const auto& c : cases) {
    ::setenv("KV_FAKE_VULKAN_MODE", c.mode, 1);
    log::ScopedCapture cap;
    auto rt = runtime_over(product_library());
    ipc::AppHandle app;
    auto sink = std::make_shared<events::CapturingSink>();
    app.events().add_sink(sink);
    rt->set_gpu_fallback_notifier(model::make_gpu_fallback_notifier(app));

    // A CPU-only load first: it runs the probe but never sends the notice.
    auto cpu_only = rt->load_model(tiny_whisper_model(), /*cpu_only=*/true);
    ASSERT_TRUE(cpu_only.ok()) << c.mode << ": " << cpu_only.error();
    auto probe = cap->matching("[transcribe][core] gpu_probe_failed reason=" + c.reason +
                               " duration_ms=");
    ASSERT_EQ(probe.size(), 1u) << c.mode;
    EXPECT_EQ(probe[0].level, log::Level::Warn);
    EXPECT_NE(probe[0].message.find(" fallback=cpu"), std::string::npos);
    EXPECT_TRUE(rt->cpu_fallback_active()) << c.mode;
    EXPECT_TRUE(sink->named("transcription://gpu-fallback").empty()) << c.mode;

    // The first GPU-eligible load lands on the CPU and sends the notice; the next does not.
    auto first = rt->load_model(tiny_whisper_model(), /*cpu_only=*/false);
    ASSERT_TRUE(first.ok()) << c.mode << ": " << first.error();
    EXPECT_EQ(sink->named("transcription://gpu-fallback").size(), 1u) << c.mode;
    auto second = rt->load_model(tiny_whisper_model(), /*cpu_only=*/false);
    ASSERT_TRUE(second.ok()) << c.mode;
    const auto events = sink->named("transcription://gpu-fallback");
    ASSERT_EQ(events.size(), 1u) << c.mode;
    EXPECT_TRUE(events[0].payload.is_null());
    EXPECT_EQ(cap->matching("[transcribe][core] model_loaded backend=cpu device=CPU").size(), 3u);

    // This process never touched Vulkan: the library was asked for the CPU alone.
    EXPECT_EQ(cap->matching("vulkan not requested").size(), 1u) << c.mode;
    const auto devices = rt->devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].backend, "cpu");
    EXPECT_EQ(run_text(*rt, second->model_id, samples), kTinyWhisperText);
    EXPECT_EQ(rt->runtime_state()["loaded_backend"], "cpu");

    // A Qwen3-ASR pair lands on the CPU too, with no second notice.
    auto pair = rt->load_model(qwen3_pair("scripted"), /*cpu_only=*/false);
    ASSERT_TRUE(pair.ok()) << c.mode << ": " << pair.error();
    EXPECT_EQ(rt->loaded_model_info()->backend, "cpu");
    EXPECT_EQ(run_text(*rt, pair->model_id, samples), kScriptedQwen3Text);
    EXPECT_EQ(sink->named("transcription://gpu-fallback").size(), 1u) << c.mode;
    rt->shutdown();
  }
  ::unsetenv("KV_FAKE_VULKAN_MODE");
}

}  // namespace
}  // namespace kv::transcribe_cpp
