// A child for the CPU-variant tests: the library chooses its CPU back-end once
// per process, so each variant runs in a process of its own.
//
//   speechlib_run_helper LIBRARY MODEL SAMPLES.f32
//
// Prints the library's log lines to standard error and the run's full text to
// standard output; exits with the first status that is not TRANSCRIBE_OK (0
// when the run succeeded).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "transcribe_core/asr/transcribe_cpp/transcribe_library.h"

namespace {

void print_log(std::int32_t, const char* text, void*) {
  if (text) std::fputs(text, stderr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 100;
  auto lib = kv::transcribe_cpp::TranscribeLibrary::open(argv[1]);
  if (!lib) return 101;
  const auto& api = (*lib)->api();
  api.log_set(&print_log, nullptr);
  if (transcribe_status st = api.init_backends_default(); st != TRANSCRIBE_OK) return st;

  std::ifstream in(argv[3], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));

  transcribe_model_load_params load;
  api.model_load_params_init(&load);
  transcribe_model* model = nullptr;
  if (transcribe_status st = api.model_load_file(argv[2], &load, &model); st != TRANSCRIBE_OK)
    return st;
  transcribe_session_params sp;
  api.session_params_init(&sp);
  transcribe_session* session = nullptr;
  if (transcribe_status st = api.session_init(model, &sp, &session); st != TRANSCRIBE_OK) return st;
  transcribe_run_params rp;
  api.run_params_init(&rp);
  rp.timestamps = 0;
  transcribe_result* result = nullptr;
  const transcribe_status st = api.run(session, samples.data(),
                                       static_cast<std::int32_t>(samples.size()), &rp, &result);
  if (result) {
    const char* text = api.full_text(result);
    std::fputs(text ? text : "", stdout);
    api.result_free(result);
  }
  api.session_free(session);
  api.model_free(model);
  return st;
}
