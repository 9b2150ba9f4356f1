// The library's exported functions: back-ends, ggml's devices, models,
// sessions, runs and result readers. Model formats come from open_model_runner.
// Every call catches what the code below it may throw: nothing but a status
// crosses the C interface.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8_text.h"
#include "platform/transcribe/backend_devices.h"
#include "platform/transcribe/cpu_variants.h"
#include "platform/transcribe/model_runner.h"
#include "platform/transcribe/transcribe.h"

#ifndef TRANSCRIBE_VERSION_TEXT
// Fallback only: a build that defines the macro itself overrides it.
#define TRANSCRIBE_VERSION_TEXT "0.4.1"
#endif

// The record behind an opaque device handle. known_device fills it once, and nothing changes its
// fields afterwards; transcribe_device_get_info hands out pointers into these strings, so editing
// or moving a record would leave callers with dangling text.
struct transcribe_device {
  std::string name;
  std::string description;
  std::string backend;
  std::string device_id;
  std::int32_t kind = TRANSCRIBE_DEVICE_CPU;
  ggml_backend_dev_t ggml = nullptr;
  int gpu_index = -1;  // whisper.cpp's gpu_device for it; -1: not a GPU
};

// Owns its runner but only borrows the device, which stays in g_known_devices. The arch text is a
// copy, so the pointer from transcribe_model_arch_string holds until the model is freed.
struct transcribe_model {
  std::unique_ptr<transcribe_impl::ModelRunner> runner;
  std::string arch;
  transcribe_device* device = nullptr;
};

// Borrows the model: limits and runs go through model->runner, so the model must outlive its
// sessions.
struct transcribe_session {
  transcribe_model* model = nullptr;
  std::unique_ptr<transcribe_impl::SessionRunner> runner;
  transcribe_abort_callback abort_callback = nullptr;
  void* abort_data = nullptr;
};

// Owns every text the reader functions return; those pointers end with transcribe_result_free.
struct transcribe_result {
  std::string text;
  std::string language;
  std::vector<transcribe_impl::RunSegment> segments;
  // Wall-clock time of the runner's run call alone.
  double total_ms = 0;
};

namespace {

// Guards the globals below. It is not recursive: code that holds it must not call log_line,
// device_shown, cpu_device or the exported device functions, which lock it themselves.
std::mutex g_mu;
transcribe_log_callback g_log = nullptr;
void* g_log_data = nullptr;
std::uint32_t g_backend_mask = 0;  // 0: not initialised
// Every device ever reported: handles stay valid for the life of the process.
std::vector<std::unique_ptr<transcribe_device>> g_known_devices;
// The devices of the current mask, in ggml's order.
std::vector<transcribe_device*> g_devices;

// Copies the hook and its data as a pair under the lock, then calls the hook without it, so the
// hook may itself call library functions that take g_mu. The price is that a hook just replaced
// can still receive a line already on its way; its user data must live long enough for that.
void log_line(std::int32_t level, std::string_view text) {
  transcribe_log_callback cb;
  void* data;
  {
    std::lock_guard lock(g_mu);
    cb = g_log;
    data = g_log_data;
  }
  if (!cb) return;
  std::string line(text);
  // Each line ends in a line feed: "ok" becomes "ok\n", while "ok\n" stays as it is. The empty
  // test comes first because back() on an empty string is undefined.
  if (line.empty() || line.back() != '\n') line += '\n';
  cb(level, line.c_str(), data);
}

// The record of a ggml device, made once (callers keep its address). g_mu held.
transcribe_device* known_device(const transcribe_impl::GgmlDevice& d) {
  // Matching on ggml's own handle gives a device the same address after every initialisation,
  // which is what device_shown compares.
  for (const auto& known : g_known_devices) {
    if (known->ggml == d.dev) return known.get();
  }
  auto made = std::make_unique<transcribe_device>();
  const char* name = ggml_backend_dev_name(d.dev);
  const char* description = ggml_backend_dev_description(d.dev);
  ggml_backend_dev_props props{};
  ggml_backend_dev_get_props(d.dev, &props);
  // A std::string must not be built from a null pointer, so null becomes an empty text.
  made->name = name ? name : "";
  made->description = description ? description : "";
  made->backend = d.backend;
  // Falls back to the name when ggml gives no id, so the name has to be set before this line.
  made->device_id = props.device_id ? props.device_id : made->name;
  made->kind = d.kind;
  made->ggml = d.dev;
  made->gpu_index = d.gpu_index;
  // The vector holds pointers, so its growth moves those and not the records; addresses already
  // handed out stay good.
  g_known_devices.push_back(std::move(made));
  return g_known_devices.back().get();
}

// Gives one log text, for example "vulkan:Vulkan0, vulkan:Vulkan1"; an empty list gives an empty
// text.
std::string describe_devices(const std::vector<transcribe_device*>& devices) {
  std::string out;
  for (const auto* d : devices) {
    if (!out.empty()) out += ", ";
    out += d->backend + ":" + d->name;
  }
  return out;
}

// The CPU back-end always; Vulkan when the mask asks for it and it can be set
// up. Idempotent; the mask of the latest call decides which devices show.
transcribe_status init_backends(std::uint32_t mask) {
  // Refused before any state changes, so an earlier initialisation stays in force. Only two bits
  // are looked at: 1, 3 and 0xFFFFFFFF pass, 2 (Vulkan without the CPU) does not.
  if ((mask & TRANSCRIBE_BACKEND_CPU) == 0) return TRANSCRIBE_ERR_BACKEND_UNAVAILABLE;
  const bool want_vulkan = (mask & TRANSCRIBE_BACKEND_VULKAN) != 0;
  std::string vulkan_note;
  if (want_vulkan) {
    // Outside g_mu: setting Vulkan up calls into the driver, which may log.
    const transcribe_impl::VulkanRegistration& vk = transcribe_impl::register_vulkan_once();
    // A Vulkan failure is no error here: the call still returns TRANSCRIBE_OK and the reason
    // appears only in the log. Callers learn the outcome from
    // transcribe_backend_available("vulkan").
    vulkan_note = vk.registered ? "vulkan: " + std::to_string(vk.devices) + " device(s)"
                                : "vulkan unavailable: " + vk.reason;
  } else {
    vulkan_note = "vulkan not requested";
  }
  std::vector<transcribe_device*> shown;
  {
    std::lock_guard lock(g_mu);
    for (const auto& d : transcribe_impl::ggml_devices()) {
      // ggml may still list Vulkan devices that an earlier call registered; skipping them is what
      // hides them under a narrower mask.
      if (d.backend == "vulkan" && !want_vulkan) continue;
      shown.push_back(known_device(d));
    }
    g_backend_mask = mask;
    // Copied, not moved, because the log line below still reads the local list once the lock is
    // gone.
    g_devices = shown;
  }
  // Must stay outside the block above: log_line locks g_mu, and locking it twice on one thread
  // would deadlock.
  log_line(TRANSCRIBE_LOG_INFO, std::string("backends initialised: cpu (variant ") +
                                    transcribe_impl::cpu_variant() + ": " +
                                    transcribe_impl::cpu_variant_features() + "); " + vulkan_note +
                                    "; devices: " + describe_devices(shown));
  return TRANSCRIBE_OK;
}

// Compares addresses without reading through the given pointer. A handle kept from a wider mask
// still points to a live record, yet answers false here while its device is hidden.
bool device_shown(const transcribe_device* device) {
  std::lock_guard lock(g_mu);
  for (const auto* d : g_devices) {
    if (d == device) return true;
  }
  return false;
}

// Null before the first initialisation, when the list is empty; transcribe_model_load_file turns
// that into TRANSCRIBE_ERR_NOT_INITIALIZED.
transcribe_device* cpu_device() {
  std::lock_guard lock(g_mu);
  for (auto* d : g_devices) {
    if (d->backend == "cpu") return d;
  }
  return nullptr;
}

// Every text a result answers is UTF-8, whatever the model's tokens made of
// it: the segments are read as one stream (a character may be split between
// two of them: its bytes then go with the segment it ends in), a sequence
// the run stopped inside at its end is dropped, and any other byte that is not
// UTF-8 becomes U+FFFD. The full text is the segments joined, as the runners
// make it.
void make_texts_utf8(transcribe_impl::RunOutput& out) {
  std::string joined;
  for (const auto& seg : out.segments) joined += seg.text;
  // Without segments, or when they do not add up to the full text, the text cannot be rebuilt from
  // them. Each text is then cleaned by itself, and a character split between two segments is not
  // put together again.
  if (out.segments.empty() || joined != out.text) {
    out.text = kv::utf8_run_text(out.text);
    for (auto& seg : out.segments) seg.text = kv::utf8_run_text(seg.text);
    return;
  }
  // Example: 你 is the bytes E4 BD A0. If one segment is "A" E4 BD and the next A0 "B", the first
  // piece has an incomplete tail of 2 bytes, so it becomes "A" and the carry E4 BD; the second
  // piece is then E4 BD A0 "B", or "你B". Segment times are left as they were, even when bytes
  // move.
  std::string carry, text;
  for (std::size_t i = 0; i < out.segments.size(); ++i) {
    std::string piece = carry + out.segments[i].text;
    carry.clear();
    // The last segment has no successor to take its tail, so it goes to utf8_run_text whole.
    if (i + 1 < out.segments.size()) {
      const std::size_t tail = kv::utf8_incomplete_tail(piece);
      carry = piece.substr(piece.size() - tail);
      piece.resize(piece.size() - tail);
    }
    out.segments[i].text = kv::utf8_run_text(piece);
    text += out.segments[i].text;
  }
  // Rebuilt from the cleaned segments, so the full text and the joined segments still agree byte
  // for byte.
  out.text = std::move(text);
}

}  // namespace

namespace transcribe_impl {
// Gives log_line, which is local to this translation unit, a name with external linkage.
void library_log(std::int32_t level, std::string_view text) { log_line(level, text); }
}  // namespace transcribe_impl

extern "C" {

const char* transcribe_version(void) { return TRANSCRIBE_VERSION_TEXT; }

// Returns string literals, which the caller must not free. A value outside the enum, such as 99,
// gives "unknown status", so the answer is never null.
const char* transcribe_status_string(transcribe_status status) {
  switch (status) {
    case TRANSCRIBE_OK:
      return "ok";
    case TRANSCRIBE_ERR_INVALID_ARGUMENT:
      return "invalid argument";
    case TRANSCRIBE_ERR_NOT_INITIALIZED:
      return "back-ends not initialised";
    case TRANSCRIBE_ERR_BACKEND_UNAVAILABLE:
      return "requested back-end unavailable";
    case TRANSCRIBE_ERR_FILE_NOT_FOUND:
      return "model file not found";
    case TRANSCRIBE_ERR_IO:
      return "model file could not be read";
    case TRANSCRIBE_ERR_UNSUPPORTED_MODEL:
      return "model unsupported: the library runs Whisper GGML models and Qwen3-ASR GGUF pairs";
    case TRANSCRIBE_ERR_INVALID_MODEL:
      return "model file is not valid";
    case TRANSCRIBE_ERR_SESSION_FAILED:
      return "session could not be created";
    case TRANSCRIBE_ERR_ABORTED:
      return "run aborted";
    case TRANSCRIBE_ERR_RUN_FAILED:
      return "run failed";
    case TRANSCRIBE_ERR_REPETITION:
      return "output began repeating";
    case TRANSCRIBE_ERR_INPUT_TOO_LONG:
      return "input longer than the model accepts";
    case TRANSCRIBE_ERR_TRUNCATED_MODEL:
      return "model file is truncated";
    case TRANSCRIBE_ERR_DEVICE_MEMORY:
      return "the device has too little free memory for the model";
    case TRANSCRIBE_ERR_INPUT_TOO_SHORT:
      return "input shorter than the model accepts";
    case TRANSCRIBE_ERR_INVALID_INPUT:
      return "input holds a sample that is not a finite number";
    default:
      return "unknown status";
  }
}

// A null callback turns logging off. Both values change under one lock, so no line can pair one
// hook with another's data.
void transcribe_log_set(transcribe_log_callback callback, void* user_data) {
  std::lock_guard lock(g_mu);
  g_log = callback;
  g_log_data = user_data;
}

void transcribe_backend_init_params_init(transcribe_backend_init_params* params) {
  if (!params) return;
  std::memset(params, 0, sizeof(*params));
  params->struct_size = sizeof(*params);
  // All bits set asks for every back-end; init_backends ignores the bits it does not know.
  params->backend_mask = 0xFFFFFFFFu;
}

transcribe_status transcribe_init_backends_ex(const transcribe_backend_init_params* params) {
  // The size must match exactly, so a record that skipped its _init function or was built with
  // another layout is refused before its fields are used.
  if (!params || params->struct_size != sizeof(*params)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return init_backends(params->backend_mask);
}

transcribe_status transcribe_init_backends_default(void) { return init_backends(0xFFFFFFFFu); }

bool transcribe_backend_available(const char* backend) {
  if (!backend) return false;
  std::lock_guard lock(g_mu);
  // The match is exact and case-sensitive: "cpu" can match, "CPU" does not.
  for (const auto* d : g_devices) {
    if (d->backend == backend) return true;
  }
  return false;
}

size_t transcribe_device_count(void) {
  std::lock_guard lock(g_mu);
  return g_devices.size();
}

// An index counts within the current list and may mean another device after a re-initialisation;
// the handle itself does not change. Past the end gives null.
transcribe_device* transcribe_device_get(size_t index) {
  std::lock_guard lock(g_mu);
  return index < g_devices.size() ? g_devices[index] : nullptr;
}

void transcribe_device_info_init(transcribe_device_info* info) {
  if (!info) return;
  std::memset(info, 0, sizeof(*info));
  info->struct_size = sizeof(*info);
}

transcribe_status transcribe_device_get_info(const transcribe_device* device,
                                             transcribe_device_info* info) {
  if (!device || !info || info->struct_size != sizeof(*info))
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The texts point into the device record, so the caller neither frees them nor loses them.
  // Hidden devices are answered too, since only the handle is used.
  info->kind = device->kind;
  info->name = device->name.c_str();
  info->description = device->description.c_str();
  info->backend = device->backend.c_str();
  info->device_id = device->device_id.c_str();
  // Asked afresh on every call, because free memory changes while the record does not.
  const transcribe_impl::DeviceMemory memory = transcribe_impl::device_memory(device->ggml);
  info->memory_total = memory.total;
  info->memory_free = memory.free;
  return TRANSCRIBE_OK;
}

void transcribe_model_load_params_init(transcribe_model_load_params* params) {
  if (!params) return;
  std::memset(params, 0, sizeof(*params));
  params->struct_size = sizeof(*params);
}

transcribe_status transcribe_model_load_file(const char* path_utf8,
                                             const transcribe_model_load_params* params,
                                             transcribe_model** out_model) {
  // Tested alone and first so that the output can be cleared at once; every later failure then
  // leaves the caller with null.
  if (!out_model) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out_model = nullptr;
  if (!path_utf8 || !params || params->struct_size != sizeof(*params))
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (transcribe_device_count() == 0) return TRANSCRIBE_ERR_NOT_INITIALIZED;
  // Applies even when cpu_only is set: a device that is not currently shown is refused, not
  // ignored.
  if (params->device && !device_shown(params->device)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The whole "or" is the condition, so cpu_only wins over a given device.
  transcribe_device* device =
      params->cpu_only || !params->device ? cpu_device() : params->device;
  if (!device) return TRANSCRIBE_ERR_NOT_INITIALIZED;
  transcribe_impl::Placement placement;
  // A CPU device has gpu_index -1 and leaves the placement at its defaults. For a GPU the free
  // memory is read here, just before the model is opened.
  if (device->gpu_index >= 0) {
    placement.gpu = true;
    placement.gpu_index = device->gpu_index;
    placement.device = device->ggml;
    placement.device_name = device->name;
    placement.free_bytes = transcribe_impl::device_memory(device->ggml).free;
  }

  std::ifstream in(path_utf8, std::ios::binary);
  if (!in) {
    // The stream does not say why it failed to open. A path that access can see gives
    // TRANSCRIBE_ERR_IO, any other TRANSCRIBE_ERR_FILE_NOT_FOUND.
    return access(path_utf8, F_OK) == 0 ? TRANSCRIBE_ERR_IO : TRANSCRIBE_ERR_FILE_NOT_FOUND;
  }
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A file shorter than 4096 bytes sets the eof and fail bits but not the bad bit, so it is no
  // error here. gcount then trims the buffer: a file of 100 bytes gives a head of 100, an empty
  // file an empty head.
  if (in.bad()) return TRANSCRIBE_ERR_IO;
  head.resize(static_cast<std::size_t>(in.gcount()));

  std::unique_ptr<transcribe_impl::ModelRunner> runner;
  std::string detail;
  transcribe_status st = TRANSCRIBE_ERR_INVALID_MODEL;
  try {
    st = transcribe_impl::open_model_runner(path_utf8, head, placement, runner, detail);
  } catch (const std::exception& e) {
    detail = e.what();
    st = TRANSCRIBE_ERR_INVALID_MODEL;
    // Drops whatever runner may have been stored before the exception.
    runner.reset();
  }
  if (st != TRANSCRIBE_OK) {
    // The detail reaches only the log; the caller gets the bare status.
    log_line(TRANSCRIBE_LOG_WARN, std::string("model load refused: ") +
                                      transcribe_status_string(st) +
                                      (detail.empty() ? "" : " (" + detail + ")"));
    return st;
  }
  if (!runner) return TRANSCRIBE_ERR_UNSUPPORTED_MODEL;
  // The nothrow form gives null instead of an exception that would cross the C interface. On that
  // path the local unique_ptr still owns the runner and destroys it.
  auto* model = new (std::nothrow) transcribe_model;
  if (!model) return TRANSCRIBE_ERR_IO;
  // Has to come before the move, which leaves the local runner null.
  model->arch = runner->arch();
  model->runner = std::move(runner);
  model->device = device;
  *out_model = model;
  log_line(TRANSCRIBE_LOG_INFO, "model placed on " + device->backend + ":" + device->name + " (" +
                                    device->description + ")");
  return TRANSCRIBE_OK;
}

const char* transcribe_model_arch_string(const transcribe_model* model) {
  return model ? model->arch.c_str() : nullptr;
}

transcribe_device* transcribe_model_device(const transcribe_model* model) {
  return model ? model->device : nullptr;
}

// The text belongs to the device record, so unlike the arch text it outlives the model.
const char* transcribe_model_backend(const transcribe_model* model) {
  return model && model->device ? model->device->backend.c_str() : nullptr;
}

void transcribe_model_free(transcribe_model* model) {
  if (!model) return;
  // The runner gets its release call while it is still whole; delete destroys it afterwards. Free
  // the model's sessions first, as they point to it.
  if (model->runner) model->runner->release();
  delete model;
}

void transcribe_session_params_init(transcribe_session_params* params) {
  if (!params) return;
  std::memset(params, 0, sizeof(*params));
  params->struct_size = sizeof(*params);
}

transcribe_status transcribe_session_init(transcribe_model* model,
                                          const transcribe_session_params* params,
                                          transcribe_session** out_session) {
  if (!out_session) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out_session = nullptr;
  if (!model || !params || params->struct_size != sizeof(*params))
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  transcribe_impl::SessionOptions options;
  options.n_threads = params->n_threads;
  std::unique_ptr<transcribe_impl::SessionRunner> runner;
  transcribe_status st = TRANSCRIBE_ERR_SESSION_FAILED;
  try {
    // Sessions come from the model's runner, so the model's format decides which kind of session
    // runner is made.
    st = model->runner->create_session(options, runner);
  } catch (const std::exception& e) {
    log_line(TRANSCRIBE_LOG_ERROR, std::string("session: ") + e.what());
    st = TRANSCRIBE_ERR_SESSION_FAILED;
  }
  if (st != TRANSCRIBE_OK) return st;
  if (!runner) return TRANSCRIBE_ERR_SESSION_FAILED;
  auto* session = new (std::nothrow) transcribe_session;
  if (!session) return TRANSCRIBE_ERR_SESSION_FAILED;
  session->model = model;
  session->runner = std::move(runner);
  *out_session = session;
  return TRANSCRIBE_OK;
}

// The fields are written without a lock and read on the run's thread, so change them only between
// runs. A null callback means that runs are not aborted.
void transcribe_set_abort_callback(transcribe_session* session, transcribe_abort_callback callback,
                                   void* user_data) {
  if (!session) return;
  session->abort_callback = callback;
  session->abort_data = user_data;
}

void transcribe_session_limits_init(transcribe_session_limits* limits) {
  if (!limits) return;
  std::memset(limits, 0, sizeof(*limits));
  limits->struct_size = sizeof(*limits);
}

transcribe_status transcribe_session_get_limits(const transcribe_session* session,
                                                transcribe_session_limits* limits) {
  if (!session || !limits || limits->struct_size != sizeof(*limits))
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Has to succeed before the two limits are read; on failure the caller's record is left
  // untouched.
  transcribe_status st = session->model->runner->read_limits();
  if (st != TRANSCRIBE_OK) return st;
  limits->max_audio_ms = session->model->runner->max_audio_ms();
  limits->max_text_tokens = session->model->runner->max_text_tokens();
  // In hertz, and the source of the 16 samples per millisecond that transcribe_run counts with.
  limits->sample_rate = 16000;
  return TRANSCRIBE_OK;
}

// Leaves the model and the abort data alone, as both belong to the caller. Null is accepted.
void transcribe_session_free(transcribe_session* session) { delete session; }

// Zeroed fields mean no translation and a null language, which is detected; the three fields set
// below are the ones whose default is not zero.
void transcribe_run_params_init(transcribe_run_params* params) {
  if (!params) return;
  std::memset(params, 0, sizeof(*params));
  params->struct_size = sizeof(*params);
  params->n_candidates = 1;
  params->timestamps = 1;
  params->max_new_tokens = -1;
}

transcribe_status transcribe_run(transcribe_session* session, const float* samples,
                                 int32_t sample_count, const transcribe_run_params* params,
                                 transcribe_result** out_result) {
  if (!out_result) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out_result = nullptr;
  // Zero samples pass, even with a null pointer; whether an empty input is acceptable is left to
  // the runner.
  if (!session || !params || params->struct_size != sizeof(*params) || sample_count < 0 ||
      (sample_count > 0 && !samples))
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const std::int64_t max_ms = session->model->runner->max_audio_ms();
  // At 16 samples per millisecond, a limit of 30000 ms allows 480000 samples and refuses 480001. A
  // limit of 0 or less turns the check off. The arithmetic is 64-bit, as the product could exceed
  // 32 bits.
  if (max_ms > 0 && static_cast<std::int64_t>(sample_count) > max_ms * 16)
    return TRANSCRIBE_ERR_INPUT_TOO_LONG;
  transcribe_impl::RunRequest request;
  // The samples and the language are borrowed, not copied here, so the caller keeps them alive
  // until the call returns.
  request.samples = samples;
  request.count = sample_count;
  request.language = params->language;
  request.translate = params->translate != 0;
  request.timestamps = params->timestamps != 0;
  request.max_new_tokens = params->max_new_tokens;
  // Looks up the callback at each poll and answers false when none is set, so runners need no null
  // check of their own.
  auto aborted = [session] {
    return session->abort_callback && session->abort_callback(session->abort_data);
  };
  log_line(TRANSCRIBE_LOG_DEBUG, "run started samples=" + std::to_string(sample_count));
  transcribe_impl::RunOutput out;
  // A steady clock, so a change of the system time during a run cannot distort the duration.
  const auto started = std::chrono::steady_clock::now();
  transcribe_status st = TRANSCRIBE_ERR_RUN_FAILED;
  try {
    st = session->runner->run(request, aborted, out);
  } catch (const std::exception& e) {
    log_line(TRANSCRIBE_LOG_ERROR, std::string("run: ") + e.what());
    st = TRANSCRIBE_ERR_RUN_FAILED;
  }
  const double total_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  // Comes before the emptiness test below on purpose: a partial text that cleaning reduces to
  // nothing must not be delivered as a result.
  if (st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_REPETITION) make_texts_utf8(out);
  // A successful run gives a result even when its text is empty, whereas a repeating one gives a
  // result only when some text is left.
  if (st == TRANSCRIBE_OK || (st == TRANSCRIBE_ERR_REPETITION && !out.text.empty())) {
    auto* result = new (std::nothrow) transcribe_result;
    if (!result) return TRANSCRIBE_ERR_RUN_FAILED;
    result->text = std::move(out.text);
    result->language = std::move(out.language);
    result->segments = std::move(out.segments);
    result->total_ms = total_ms;
    *out_result = result;
  }
  // Can be TRANSCRIBE_ERR_REPETITION with a result set, so callers must look at the result
  // pointer, not just the status, to know what to free.
  return st;
}

const char* transcribe_full_text(const transcribe_result* result) {
  return result ? result->text.c_str() : nullptr;
}

const char* transcribe_result_language(const transcribe_result* result) {
  // An empty language is answered as null, so callers can tell "not known" from a name;
  // transcribe_full_text, by contrast, returns an empty text as it is.
  return result && !result->language.empty() ? result->language.c_str() : nullptr;
}

size_t transcribe_segment_count(const transcribe_result* result) {
  return result ? result->segments.size() : 0;
}

const char* transcribe_segment_text(const transcribe_result* result, size_t index) {
  return result && index < result->segments.size() ? result->segments[index].text.c_str() : nullptr;
}

int64_t transcribe_segment_start_ms(const transcribe_result* result, size_t index) {
  // An index out of range gives 0, which a real first segment can also have; check
  // transcribe_segment_count first.
  return result && index < result->segments.size() ? result->segments[index].start_ms : 0;
}

int64_t transcribe_segment_end_ms(const transcribe_result* result, size_t index) {
  return result && index < result->segments.size() ? result->segments[index].end_ms : 0;
}

transcribe_status transcribe_result_timings(const transcribe_result* result,
                                            transcribe_timings* timings) {
  if (!result || !timings) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The run is timed as a whole, so no share is given to encoding: a run of 840 ms reads as encode
  // 0, decode 840 and total 840.
  timings->encode_ms = 0;
  timings->decode_ms = result->total_ms;
  timings->total_ms = result->total_ms;
  return TRANSCRIBE_OK;
}

// Ends every text pointer obtained from this result; null is accepted.
void transcribe_result_free(transcribe_result* result) { delete result; }

#ifdef TRANSCRIBE_SCRIPTED_MODELS
// Test build only: the back-end mask of the last successful initialisation.
TRANSCRIBE_API uint32_t transcribe_test_backend_mask(void) {
  std::lock_guard lock(g_mu);
  return g_backend_mask;
}
#endif

}  // extern "C"
