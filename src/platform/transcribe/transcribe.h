/* Our speech-recognition library: the C interface of libtranscribe.so.
 *
 * The program opens the library with dlopen by absolute path and looks every
 * function up by name; nothing links against it. Records are prepared by their
 * `_init` function (which sets `struct_size` and every default) before the
 * caller changes the fields it needs.
 *
 * Status convention: every call that reports a status returns TRANSCRIBE_OK (0)
 * on success; transcribe_status_string describes any other value.
 *
 * Models: Whisper GGML files ("whisper"), run by whisper.cpp 1.9.1, and
 * Qwen3-ASR GGUF pairs ("qwen3_asr"), run by llama.cpp 0.9.0 and its
 * multimodal library: the path names the text model (GGUF architecture
 * "qwen3vl"), and its audio encoder lies beside it as "mmproj-" + the same
 * file name. Both run on one ggml, on the CPU (the best of its built-in CPU
 * variants for the machine: any x86-64, AVX2/FMA, AVX-512 or AVX-512 VNNI)
 * or on a Vulkan GPU. A file is checked before whisper.cpp or llama.cpp reads
 * it, so a corrupt, truncated or mismatched one is refused with a status instead of
 * ending the process or running on garbage; other GGUF files are refused with
 * TRANSCRIBE_ERR_UNSUPPORTED_MODEL. A Qwen3-ASR run refuses fewer than 2
 * samples and any sample that is not finite.
 * A test build of the same sources also reads a small scripted test-model text
 * format (see scripted_model.h) so the engine above can be exercised for every
 * outcome.
 *
 * Devices: ggml's, in ggml's order: the CPU ("cpu" back-end) first, always;
 * then, when the back-end mask has TRANSCRIBE_BACKEND_VULKAN and the Vulkan
 * module, libvulkan.so.1 and a driver are there, every Vulkan device ggml
 * shows ("vulkan" back-end, names "Vulkan0"..., kind GPU, or IGPU for an
 * integrated one). Without any of those the library runs on the CPU alone.
 * Vulkan is set up at most once per process, at the first initialisation that
 * asks for it; a later initialisation with a narrower mask hides the Vulkan
 * devices again (their handles stay valid). A model goes to the device given
 * in its load parameters, or to the CPU when none is given or cpu_only is set;
 * a GPU whose free memory is below what the model needs is refused with
 * TRANSCRIBE_ERR_DEVICE_MEMORY before anything is allocated on it.
 *
 * Threads: functions may be called from any thread; a session runs one
 * transcribe_run at a time (the caller serialises runs). The abort callback is
 * called on the thread of the run. ggml computes with OpenMP, which keeps a
 * team of worker threads per calling thread: a caller should make every call
 * on one model (load, session, runs, free) from one thread of its own.
 */
#ifndef KV_PLATFORM_TRANSCRIBE_H
#define KV_PLATFORM_TRANSCRIBE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TRANSCRIBE_BUILDING_LIBRARY)
#define TRANSCRIBE_API __attribute__((visibility("default")))
#else
#define TRANSCRIBE_API
#endif

typedef int32_t transcribe_status;

enum {
  TRANSCRIBE_OK = 0,
  TRANSCRIBE_ERR_INVALID_ARGUMENT = 1,
  TRANSCRIBE_ERR_NOT_INITIALIZED = 2,
  TRANSCRIBE_ERR_BACKEND_UNAVAILABLE = 3,
  TRANSCRIBE_ERR_FILE_NOT_FOUND = 4,
  TRANSCRIBE_ERR_IO = 5,
  TRANSCRIBE_ERR_UNSUPPORTED_MODEL = 6,
  TRANSCRIBE_ERR_INVALID_MODEL = 7,
  TRANSCRIBE_ERR_SESSION_FAILED = 8,
  TRANSCRIBE_ERR_ABORTED = 9,
  TRANSCRIBE_ERR_RUN_FAILED = 10,
  TRANSCRIBE_ERR_REPETITION = 11, /* output began repeating; a partial result may be delivered */
  TRANSCRIBE_ERR_INPUT_TOO_LONG = 12,
  TRANSCRIBE_ERR_TRUNCATED_MODEL = 13, /* the model file ends before its layout does */
  TRANSCRIBE_ERR_DEVICE_MEMORY = 14,   /* the device has too little free memory for the model */
  TRANSCRIBE_ERR_INPUT_TOO_SHORT = 15, /* fewer samples than the model takes (Qwen3-ASR: 2) */
  TRANSCRIBE_ERR_INVALID_INPUT = 16,   /* a sample is NaN or infinite */
};

/* Log hook: level codes as below; the text may end in a line feed. */
enum {
  TRANSCRIBE_LOG_INFO = 1,
  TRANSCRIBE_LOG_WARN = 2,
  TRANSCRIBE_LOG_ERROR = 3,
  TRANSCRIBE_LOG_DEBUG = 4,
  TRANSCRIBE_LOG_CONT = 5,
};
typedef void (*transcribe_log_callback)(int32_t level, const char* text, void* user_data);

/* Back-end bits of transcribe_backend_init_params.backend_mask. */
enum { TRANSCRIBE_BACKEND_CPU = 1u, TRANSCRIBE_BACKEND_VULKAN = 2u };

/* Device kinds of transcribe_device_info.kind. */
enum {
  TRANSCRIBE_DEVICE_CPU = 0,
  TRANSCRIBE_DEVICE_GPU = 1,
  TRANSCRIBE_DEVICE_IGPU = 2,
  TRANSCRIBE_DEVICE_ACCEL = 3,
};

typedef struct transcribe_device transcribe_device;
typedef struct transcribe_model transcribe_model;
typedef struct transcribe_session transcribe_session;
typedef struct transcribe_result transcribe_result;

typedef struct transcribe_backend_init_params {
  uint32_t struct_size;   /* 0 */
  uint32_t flags;         /* 4: reserved, 0 */
  const char* plugin_dir; /* 8: folder of back-end plugins; null: none */
  uint32_t backend_mask;  /* 16: TRANSCRIBE_BACKEND_* bits to initialise */
  uint32_t reserved;      /* 20 */
} transcribe_backend_init_params;

typedef struct transcribe_device_info {
  uint32_t struct_size;    /* 0 */
  int32_t kind;            /* 4: TRANSCRIBE_DEVICE_* */
  const char* name;        /* 8 */
  const char* description; /* 16 */
  const char* backend;     /* 24: "cpu", "vulkan", ... */
  const char* device_id;   /* 32 */
  uint64_t memory_total;   /* 40: bytes */
  uint64_t memory_free;    /* 48: bytes, as free when asked */
} transcribe_device_info;

typedef struct transcribe_model_load_params {
  uint32_t struct_size;      /* 0 */
  uint32_t n_threads;        /* 4: 0 = library default */
  uint32_t cpu_only;         /* 8: 1 = place the model on no GPU */
  uint32_t reserved;         /* 12 */
  transcribe_device* device; /* 16: one of transcribe_device_get's; null = the CPU */
  uint8_t verbose;           /* 24 */
} transcribe_model_load_params;

typedef struct transcribe_session_params {
  uint32_t struct_size;     /* 0 */
  uint32_t flags;           /* 4 */
  size_t work_buffer_bytes; /* 8: 0 = library default */
  uint32_t n_threads;       /* 16: threads of a run; 0 = min(4, cores) */
  uint32_t reserved;        /* 20 */
} transcribe_session_params;

typedef struct transcribe_session_limits {
  uint32_t struct_size;    /* 0 */
  uint32_t reserved;       /* 4 */
  int64_t max_text_tokens; /* 8: 0 or less = no limit */
  int64_t max_audio_ms;    /* 16: 0 or less = no limit */
  int64_t sample_rate;     /* 24 */
} transcribe_session_limits;

/* Whisper runs use translate, timestamps (0: one segment per 30 s window, no
 * timestamp tokens), language and max_new_tokens (a limit per window); the
 * other fields have no effect on them. Qwen3-ASR runs use language (forced in
 * the model's own way; null or "auto": the model says) and max_new_tokens
 * (the reply's limit; the session's max_text_tokens when none is given), and
 * give one segment for the whole input. */
typedef struct transcribe_run_params {
  uint32_t struct_size;         /* 0 */
  uint32_t reserved0;           /* 4 */
  uint32_t translate;           /* 8 */
  uint32_t n_candidates;        /* 12 */
  uint32_t timestamps;          /* 16 */
  uint32_t word_timestamps;     /* 20 */
  uint32_t token_details;       /* 24 */
  uint32_t reserved1;           /* 28 */
  const char* language;         /* 32: null = detect */
  const char* prompt;           /* 40 */
  uint8_t detect_language_only; /* 48 */
  const void* arch_extension;   /* 56: architecture-specific record, null = none */
  int32_t max_new_tokens;       /* 64: -1 = model default */
  const char* const* hotwords;  /* 72 */
  size_t hotword_count;         /* 80 */
} transcribe_run_params;

typedef bool (*transcribe_abort_callback)(void* user_data);

typedef struct transcribe_timings {
  uint32_t struct_size;
  uint32_t reserved;
  double encode_ms;
  double decode_ms;
  double total_ms;
} transcribe_timings;

TRANSCRIBE_API const char* transcribe_version(void);
TRANSCRIBE_API const char* transcribe_status_string(transcribe_status status);
TRANSCRIBE_API void transcribe_log_set(transcribe_log_callback callback, void* user_data);

TRANSCRIBE_API void transcribe_backend_init_params_init(transcribe_backend_init_params* params);
TRANSCRIBE_API transcribe_status
transcribe_init_backends_ex(const transcribe_backend_init_params* params);
TRANSCRIBE_API transcribe_status transcribe_init_backends_default(void);
/* Whether the named back-end ("cpu", "vulkan", "metal", ...) has a device among
 * those transcribe_device_get lists now. */
TRANSCRIBE_API bool transcribe_backend_available(const char* backend);

/* Devices exist once back-ends are initialised. */
TRANSCRIBE_API size_t transcribe_device_count(void);
TRANSCRIBE_API transcribe_device* transcribe_device_get(size_t index);
TRANSCRIBE_API void transcribe_device_info_init(transcribe_device_info* info);
TRANSCRIBE_API transcribe_status transcribe_device_get_info(const transcribe_device* device,
                                                            transcribe_device_info* info);

TRANSCRIBE_API void transcribe_model_load_params_init(transcribe_model_load_params* params);
TRANSCRIBE_API transcribe_status
transcribe_model_load_file(const char* path_utf8, const transcribe_model_load_params* params,
                           transcribe_model** out_model);
TRANSCRIBE_API const char* transcribe_model_arch_string(const transcribe_model* model);
TRANSCRIBE_API transcribe_device* transcribe_model_device(const transcribe_model* model);
TRANSCRIBE_API const char* transcribe_model_backend(const transcribe_model* model);
TRANSCRIBE_API void transcribe_model_free(transcribe_model* model);

TRANSCRIBE_API void transcribe_session_params_init(transcribe_session_params* params);
TRANSCRIBE_API transcribe_status transcribe_session_init(transcribe_model* model,
                                                         const transcribe_session_params* params,
                                                         transcribe_session** out_session);
TRANSCRIBE_API void transcribe_set_abort_callback(transcribe_session* session,
                                                  transcribe_abort_callback callback,
                                                  void* user_data);
TRANSCRIBE_API void transcribe_session_limits_init(transcribe_session_limits* limits);
TRANSCRIBE_API transcribe_status transcribe_session_get_limits(const transcribe_session* session,
                                                               transcribe_session_limits* limits);
TRANSCRIBE_API void transcribe_session_free(transcribe_session* session);

TRANSCRIBE_API void transcribe_run_params_init(transcribe_run_params* params);
/* On TRANSCRIBE_OK *out_result is set; on TRANSCRIBE_ERR_REPETITION it may be set
 * (the partial result up to the repetition); otherwise it is null. The caller
 * frees a set result with transcribe_result_free. */
TRANSCRIBE_API transcribe_status transcribe_run(transcribe_session* session, const float* samples,
                                                int32_t sample_count,
                                                const transcribe_run_params* params,
                                                transcribe_result** out_result);
TRANSCRIBE_API const char* transcribe_full_text(const transcribe_result* result);
TRANSCRIBE_API const char* transcribe_result_language(const transcribe_result* result);
TRANSCRIBE_API size_t transcribe_segment_count(const transcribe_result* result);
TRANSCRIBE_API const char* transcribe_segment_text(const transcribe_result* result, size_t index);
TRANSCRIBE_API int64_t transcribe_segment_start_ms(const transcribe_result* result, size_t index);
TRANSCRIBE_API int64_t transcribe_segment_end_ms(const transcribe_result* result, size_t index);
TRANSCRIBE_API transcribe_status transcribe_result_timings(const transcribe_result* result,
                                                           transcribe_timings* timings);
TRANSCRIBE_API void transcribe_result_free(transcribe_result* result);

#ifdef __cplusplus
}
#endif

#endif /* KV_PLATFORM_TRANSCRIBE_H */
