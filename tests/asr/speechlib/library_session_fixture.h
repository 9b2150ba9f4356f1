// A speech library opened with dlopen as the program opens it, a model and a
// session on it, runs through the C interface with their status and text, and
// the library's log lines; for the tests of each model family.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "speechlib_test_support.h"
#include "transcribe_core/asr/transcribe_cpp/transcribe_library.h"

namespace kv::transcribe_cpp::testing {

// The library's log lines, kept for the test that runs (one at a time).
inline std::mutex& library_lines_mu() {
  static std::mutex mu;
  return mu;
}
inline std::vector<std::string>& library_lines() {
  static std::vector<std::string> lines;
  return lines;
}
inline void remember_library_line(std::int32_t, const char* text, void*) {
  std::lock_guard lock(library_lines_mu());
  library_lines().emplace_back(text ? text : "");
}
// How many of the lines kept hold `piece`.
inline int library_lines_with(const std::string& piece) {
  std::lock_guard lock(library_lines_mu());
  int n = 0;
  for (const auto& l : library_lines())
    if (l.find(piece) != std::string::npos) ++n;
  return n;
}

class LibrarySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lib = TranscribeLibrary::open(library());
    ASSERT_TRUE(lib.ok()) << lib.error();
    lib_ = *lib;
    api().log_set(&remember_library_line, nullptr);
    ASSERT_EQ(api().init_backends_default(), TRANSCRIBE_OK);
  }
  void TearDown() override {
    if (session_) api().session_free(session_);
    if (model_) api().model_free(model_);
    api().log_set(nullptr, nullptr);
    clear_library_lines();
  }
  const TranscribeApi& api() const { return lib_->api(); }
  // The build of the library the test opens.
  virtual std::filesystem::path library() const { return product_library(); }

  transcribe_status load(const std::filesystem::path& path, transcribe_model** out) {
    transcribe_model_load_params params;
    api().model_load_params_init(&params);
    *out = reinterpret_cast<transcribe_model*>(0x1);
    return api().model_load_file(path.c_str(), &params, out);
  }
  // Loads `path` and opens a session on it (kept until the test ends).
  void open(const std::filesystem::path& path) {
    ASSERT_EQ(load(path, &model_), TRANSCRIBE_OK) << path;
    transcribe_session_params sp;
    api().session_params_init(&sp);
    ASSERT_EQ(api().session_init(model_, &sp, &session_), TRANSCRIBE_OK);
  }
  transcribe_session_limits limits() {
    transcribe_session_limits l;
    api().session_limits_init(&l);
    EXPECT_EQ(api().session_get_limits(session_, &l), TRANSCRIBE_OK);
    return l;
  }
  struct Run {
    transcribe_status status;
    bool has_result = false;
    std::string text;
    std::string language;  // as the result reports it
    std::vector<std::string> segments;
  };
  Run run(const std::vector<float>& samples, const char* language = nullptr,
          std::int32_t max_new_tokens = -1) {
    return run(samples.data(), static_cast<std::int32_t>(samples.size()), language, max_new_tokens);
  }
  Run run(const float* samples, std::int32_t count, const char* language = nullptr,
          std::int32_t max_new_tokens = -1) {
    transcribe_run_params rp;
    api().run_params_init(&rp);
    rp.timestamps = 0;
    rp.language = language;
    rp.max_new_tokens = max_new_tokens;
    transcribe_result* result = nullptr;
    Run r;
    r.status = api().run(session_, samples, count, &rp, &result);
    if (result) {
      r.has_result = true;
      const char* t = api().full_text(result);
      r.text = t ? t : "";
      r.language = result_language(result);
      r.segments = segment_texts(result);
      api().result_free(result);
    }
    return r;
  }
  // Not among the functions the program binds: looked up here.
  template <class F>
  F* unbound(const char* name) {
    void* handle = ::dlopen(library().c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(handle, nullptr);
    auto* f = reinterpret_cast<F*>(handle ? ::dlsym(handle, name) : nullptr);
    EXPECT_NE(f, nullptr) << name;
    if (handle) ::dlclose(handle);  // still loaded: the library was opened before
    return f;
  }
  std::vector<std::string> segment_texts(const transcribe_result* result) {
    auto* count = unbound<decltype(::transcribe_segment_count)>("transcribe_segment_count");
    auto* text = unbound<decltype(::transcribe_segment_text)>("transcribe_segment_text");
    std::vector<std::string> out;
    for (std::size_t i = 0; count && text && i < count(result); ++i) {
      const char* t = text(result, i);
      out.emplace_back(t ? t : "");
    }
    return out;
  }
  std::string result_language(const transcribe_result* result) {
    void* handle = ::dlopen(library().c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(handle, nullptr);
    auto language_of = reinterpret_cast<decltype(&::transcribe_result_language)>(
        handle ? ::dlsym(handle, "transcribe_result_language") : nullptr);
    EXPECT_NE(language_of, nullptr);
    const char* l = language_of ? language_of(result) : nullptr;
    if (handle) ::dlclose(handle);
    return l ? l : "";
  }
  bool library_logged(const std::string& piece) const { return library_lines_with(piece) > 0; }
  int library_logged_times(const std::string& piece) const { return library_lines_with(piece); }
  static void clear_library_lines() {
    std::lock_guard lock(library_lines_mu());
    library_lines().clear();
  }

  std::shared_ptr<TranscribeLibrary> lib_;
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
  TempFolder dir_;
};

// The abort callback of a run: it tells the test that the run is under way,
// then holds the run until the test (another thread) raised the flag, and
// counts how often it is asked after that.
struct AbortGate {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool raised = false;
  std::atomic<int> asked_after{0};
  std::atomic<int> asked{0};

  static bool callback(void* data) {
    auto* g = static_cast<AbortGate*>(data);
    g->asked.fetch_add(1);
    std::unique_lock lock(g->mu);
    if (!g->started) {
      g->started = true;
      g->cv.notify_all();
    }
    g->cv.wait(lock, [g] { return g->raised; });
    g->asked_after.fetch_add(1);
    return true;
  }
  static bool never(void* data) {
    static_cast<AbortGate*>(data)->asked.fetch_add(1);
    return false;
  }
};

}  // namespace kv::transcribe_cpp::testing
