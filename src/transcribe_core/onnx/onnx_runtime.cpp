/*
 * Loads the ONNX Runtime shared library at run time and wraps its C API in owning C++ types that
 * report failures as OnnxError values. load_runtime opens and checks the library, and
 * install_runtime publishes the result for sessions created without an explicit environment. The
 * runtime's own environment is made later, by the first session that passes its file check.
 * Session::run wraps the caller's buffers as input values, runs the model and returns Outputs,
 * whose tensors point into memory the runtime allocated. Lifetimes form a chain: a session holds
 * its environment, and Outputs holds the values behind its tensors.
 */
#include "transcribe_core/onnx/onnx_runtime.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <onnxruntime_c_api.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#include "base/log.h"

namespace kv::onnx {
namespace {

constexpr const char* kTarget = "kestrovale_lib::transcribe_core::onnx";
constexpr const char* kTelemetryOffVariable = "ORT_DISABLE_TELEMETRY";

OnnxError make_error(OnnxError::Kind kind, std::string message, std::string subject = {}) {
  return OnnxError{kind, std::move(message), std::move(subject)};
}

// Reads and releases a status; empty text on success. `code` receives its code.
std::string take_status(const OrtApi* api, OrtStatus* status, OrtErrorCode* code = nullptr) {
  if (code) *code = ORT_OK;
  if (status == nullptr) return {};
  const OrtErrorCode c = api->GetErrorCode(status);
  if (code) *code = c;
  // The message belongs to the status, so it is copied before the release below.
  std::string text = api->GetErrorMessage(status);
  // Callers read empty text as success, so a failure without a message must still produce some
  // text.
  if (text.empty()) text = fmt::format("error code {}", static_cast<int>(c));
  api->ReleaseStatus(status);
  return text;
}

// The codes with which the runtime refuses the model file's content or its
// absence; the others (a generic failure, a caught exception such as a failed
// allocation, a provider's failure) say nothing about the file.
bool refuses_model_file(OrtErrorCode code) {
  return code == ORT_NO_SUCHFILE || code == ORT_NO_MODEL || code == ORT_INVALID_PROTOBUF ||
         code == ORT_INVALID_GRAPH;
}

// Callback handed to the runtime when its environment is created. Runtime errors are logged as
// warnings, runtime warnings as debug messages, and anything milder is dropped.
void log_from_runtime(void*, OrtLoggingLevel severity, const char* category, const char*,
                      const char*, const char* message) {
  if (severity >= ORT_LOGGING_LEVEL_ERROR) {
    KV_WARN(kTarget, "[onnx][runtime] error category={} message={}", category, log::cut(message));
  } else if (severity >= ORT_LOGGING_LEVEL_WARNING) {
    KV_DEBUG(kTarget, "[onnx][runtime] warning category={} message={}", category,
             log::cut(message));
  }
}

ONNXTensorElementDataType to_ort(ElementType t) {
  switch (t) {
    case ElementType::Float32:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    case ElementType::Int32:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
    case ElementType::Int64:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    case ElementType::Other:
      break;
  }
  // Session::run refuses ElementType::Other before converting, so this value does not reach tensor
  // creation from there.
  return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
}

ElementType from_ort(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return ElementType::Float32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      return ElementType::Int32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return ElementType::Int64;
    default:
      return ElementType::Other;
  }
}

// Bytes per element, used to turn an element count into the byte length that tensor creation
// expects.
std::size_t element_size(ElementType t) {
  switch (t) {
    case ElementType::Float32:
      return 4;
    case ElementType::Int32:
      return 4;
    case ElementType::Int64:
      return 8;
    case ElementType::Other:
      break;
  }
  return 0;
}

// "1.30.0" -> {1, 30}; false when it does not start with two numbers.
bool parse_version(const std::string& text, int& major, int& minor) {
  // Text after the second number is ignored, so "1.30.0-dev" also gives 1 and 30.
  return std::sscanf(text.c_str(), "%d.%d", &major, &minor) == 2;
}

std::string join_shape(const std::vector<std::int64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

}  // namespace

// ------------------------------------------------------------------ tensors

std::string_view element_type_name(ElementType t) {
  switch (t) {
    case ElementType::Float32:
      return "f32";
    case ElementType::Int32:
      return "i32";
    case ElementType::Int64:
      return "i64";
    case ElementType::Other:
      break;
  }
  return "other";
}

// These three factories borrow the values and own just the shape. The buffer must outlive the
// view, and nothing is compared here: Session::run checks that the shape matches the element
// count.
TensorView TensorView::f32(std::span<const float> v, std::vector<std::int64_t> shape) {
  return {ElementType::Float32, v.data(), v.size(), std::move(shape)};
}
TensorView TensorView::i32(std::span<const std::int32_t> v, std::vector<std::int64_t> shape) {
  return {ElementType::Int32, v.data(), v.size(), std::move(shape)};
}
TensorView TensorView::i64(std::span<const std::int64_t> v, std::vector<std::int64_t> shape) {
  return {ElementType::Int64, v.data(), v.size(), std::move(shape)};
}

// Stores the pointer without copying the values. For model outputs the memory belongs to an
// OrtValue kept by the enclosing Outputs, so a Tensor copied out must not outlive it.
Tensor::Tensor(std::string name, ElementType type, std::vector<std::int64_t> shape,
               const void* data, std::size_t element_count)
    : name_(std::move(name)),
      type_(type),
      shape_(std::move(shape)),
      data_(data),
      count_(element_count) {}

std::string Tensor::shape_text() const { return join_shape(shape_); }

namespace {
// Shared body of the typed accessors. A different element type is an error, never a conversion,
// because the stored bytes would otherwise be read as the wrong type.
template <class T>
Result<std::span<const T>, OnnxError> typed(const std::string& name, ElementType have,
                                            ElementType want, const void* data, std::size_t count) {
  if (have != want) {
    return make_error(OnnxError::Kind::Output,
                      fmt::format("output \"{}\" holds {} values, not {}", name,
                                  element_type_name(have), element_type_name(want)),
                      name);
  }
  return std::span<const T>(static_cast<const T*>(data), count);
}
}  // namespace

Result<std::span<const float>, OnnxError> Tensor::f32() const {
  return typed<float>(name_, type_, ElementType::Float32, data_, count_);
}
Result<std::span<const std::int32_t>, OnnxError> Tensor::i32() const {
  return typed<std::int32_t>(name_, type_, ElementType::Int32, data_, count_);
}
Result<std::span<const std::int64_t>, OnnxError> Tensor::i64() const {
  return typed<std::int64_t>(name_, type_, ElementType::Int64, data_, count_);
}

// Linear search that returns the first match. The pointer refers to an element of tensors_, so it
// is valid only as long as that storage is.
Result<const Tensor*, OnnxError> Outputs::get(std::string_view name) const {
  for (const auto& t : tensors_) {
    if (t.name() == name) return &t;
  }
  return make_error(OnnxError::Kind::Output, fmt::format("the model has no output \"{}\"", name),
                    std::string(name));
}

// Owns the runtime's output values, which the tensors of the same Outputs point into. Entries can
// be null after a failed run, hence the test before each release.
struct Outputs::Values {
  const OrtApi* api = nullptr;
  std::vector<OrtValue*> values;
  ~Values() {
    for (OrtValue* v : values) {
      if (v) api->ReleaseValue(v);
    }
  }
};

// The special members are defined here, where Values is a complete type, as the unique_ptr needs
// for destroying it.
Outputs::Outputs() = default;
Outputs::Outputs(Outputs&&) noexcept = default;
Outputs& Outputs::operator=(Outputs&&) noexcept = default;
Outputs::~Outputs() = default;
Outputs::Outputs(std::vector<Tensor> tensors, std::unique_ptr<Values> values)
    : tensors_(std::move(tensors)), values_(std::move(values)) {}

// -------------------------------------------------------------- environment

struct Environment::Impl {
  std::filesystem::path path;
  void* handle = nullptr;
  const OrtApi* api = nullptr;
  std::string version;
  // Made by the first session: creating the runtime's environment registers
  // every operator schema it knows (about 15 MB), which a program that loads
  // no model never needs.
  std::once_flag made;
  // Written inside the call_once below and read after it. A failure therefore lasts as long as
  // this object: later sessions get the same text and no second attempt is made.
  std::string failure;  // why the environment could not be made
  OrtEnv* env = nullptr;
  OrtMemoryInfo* memory = nullptr;
  OrtAllocator* allocator = nullptr;

  // The environment, its memory info and allocator; false (see `failure`)
  // when the runtime refused one of them.
  bool ready() {
    // Threads creating their first sessions together wait here until one of them has finished, so
    // they all see the same finished state.
    std::call_once(made, [this] {
      if (auto err = take_status(
              api, api->CreateEnvWithCustomLogger(log_from_runtime, nullptr,
                                                  ORT_LOGGING_LEVEL_WARNING, "kestrovale", &env));
          !err.empty()) {
        failure = "cannot create the ONNX Runtime environment: " + err;
        return;
      }
      // The runtime's own switch for its usage events; the variable set by
      // keep_runtime_records_off has already kept it from recording anything.
      if (auto err = take_status(api, api->DisableTelemetryEvents(env)); !err.empty())
        KV_WARN(kTarget, "[onnx][runtime] telemetry_off_refused detail={}", log::cut(err));
      // Describes the CPU memory in which Session::run wraps the caller's input buffers. If this
      // step fails, env already exists and is released by the destructor.
      if (auto err = take_status(
              api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
          !err.empty()) {
        failure = "cannot create the CPU memory info: " + err;
      } else if (auto err = take_status(api, api->GetAllocatorWithDefaultOptions(&allocator));
                 !err.empty()) {
        failure = "cannot get the default allocator: " + err;
      }
    });
    return failure.empty();
  }
};

Environment::Environment(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Environment::~Environment() {
  // The library stays loaded for the life of the process: its worker threads and
  // static state do not survive an unload.
  if (impl_ && impl_->api) {
    // Both pointers are still null when no session was ever created. The default allocator is not
    // released because it belongs to the runtime.
    if (impl_->memory) impl_->api->ReleaseMemoryInfo(impl_->memory);
    if (impl_->env) impl_->api->ReleaseEnv(impl_->env);
  }
}

const std::string& Environment::version() const { return impl_->version; }
const std::filesystem::path& Environment::library_path() const { return impl_->path; }

namespace {
// Guards both the cache of loaded libraries and g_installed.
std::mutex g_env_mutex;
// Weak pointers let an environment die with its last user while the cache still finds one that is
// in use. The key is the path as given, so two spellings of one file are separate entries.
std::map<std::filesystem::path, std::weak_ptr<Environment>>& loaded_environments() {
  static std::map<std::filesystem::path, std::weak_ptr<Environment>> m;
  return m;
}
std::shared_ptr<Environment> g_installed;
}  // namespace

// Changes the environment of the whole process, and setenv must not race with other threads
// reading it, so it belongs early in the program. When the value is already "1" nothing is
// written, which makes repeated calls harmless.
void keep_runtime_records_off() {
  const char* now = std::getenv(kTelemetryOffVariable);
  if (now == nullptr || std::strcmp(now, "1") != 0) ::setenv(kTelemetryOffVariable, "1", 1);
}

Result<std::shared_ptr<Environment>, OnnxError> load_runtime(
    const std::filesystem::path& library_path) {
  using Kind = OnnxError::Kind;
  // Must come before dlopen, so that the variable is already set when the library's own start-up
  // code runs.
  keep_runtime_records_off();
  // dlopen searches the system's library directories for a name without a slash, and a relative
  // path would depend on the working directory. Requiring an absolute path settles which file is
  // loaded.
  if (!library_path.is_absolute()) {
    return make_error(
        Kind::LibraryMissing,
        fmt::format("ONNX Runtime library path is not absolute: {}", library_path.string()));
  }
  // Held through the whole load, so two threads asking for the same path get one shared
  // Environment instead of loading it twice.
  std::lock_guard lock(g_env_mutex);
  auto& cache = loaded_environments();
  // An expired entry falls through to a fresh load, and its slot is overwritten at the end.
  if (auto it = cache.find(library_path); it != cache.end()) {
    if (auto env = it->second.lock()) return env;
  }

  std::error_code ec;
  if (!std::filesystem::is_regular_file(library_path, ec)) {
    return make_error(Kind::LibraryMissing,
                      fmt::format("ONNX Runtime library not found: {}", library_path.string()));
  }
  // RTLD_NOW resolves all symbols here, so an unresolved one becomes an error from this call
  // instead of stopping the process at a later one. RTLD_LOCAL keeps the library's symbols from
  // serving other libraries loaded afterwards.
  void* handle = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return make_error(Kind::LibraryMissing,
                      fmt::format("cannot load ONNX Runtime library {}: {}", library_path.string(),
                                  why ? why : "unknown error"));
  }
  using GetApiBaseFn = const OrtApiBase* (*)();
  // The one symbol looked up by name; everything else is reached through the function table it
  // leads to.
  auto get_base = reinterpret_cast<GetApiBaseFn>(dlsym(handle, "OrtGetApiBase"));
  const OrtApiBase* base = get_base ? get_base() : nullptr;
  // The only failure that unloads the library again, as no API table has been requested from it
  // yet.
  if (base == nullptr || base->GetApi == nullptr || base->GetVersionString == nullptr) {
    dlclose(handle);
    return make_error(
        Kind::LibraryInvalid,
        fmt::format("{} is not an ONNX Runtime library (no OrtGetApiBase)", library_path.string()));
  }
  // Read before the API table is requested, so the "too old" message can name the version found.
  const char* version_c = base->GetVersionString();
  std::string version = version_c ? version_c : "";
  int major = 0, minor = 0;
  // The runtime returns null when it does not know the API version this code was compiled against.
  const OrtApi* api = base->GetApi(ORT_API_VERSION);
  if (api == nullptr) {
    // Keep the handle: a library that answered may hold state; unloading it is
    // not worth the risk for an error path.
    return make_error(Kind::LibraryTooOld,
                      fmt::format("ONNX Runtime {} at {} is too old: it does not serve C API "
                                  "version {} (needs 1.{} or newer)",
                                  version.empty() ? "(unknown version)" : version,
                                  library_path.string(), ORT_API_VERSION, ORT_API_VERSION));
  }
  if (!parse_version(version, major, minor)) {
    return make_error(Kind::LibraryInvalid,
                      fmt::format("ONNX Runtime at {} reports an unreadable version \"{}\"",
                                  library_path.string(), version));
  }
  // The minor release number is compared with the API version. If ORT_API_VERSION were 20, then
  // 1.19.2 would be refused, 1.20.0 and 1.22.0 accepted, and 2.0.0 refused because of its major
  // number.
  if (major != 1 || minor < ORT_API_VERSION) {
    return make_error(
        Kind::LibraryTooOld,
        fmt::format("ONNX Runtime {} at {} does not match C API version {} "
                    "(needs 1.{} or a newer 1.x)",
                    version, library_path.string(), ORT_API_VERSION, ORT_API_VERSION));
  }

  // Only the table and the details of the library are recorded here; env, memory and allocator
  // stay null until a session calls ready().
  auto impl = std::make_unique<Environment::Impl>();
  impl->path = library_path;
  impl->handle = handle;
  impl->api = api;
  impl->version = version;
  KV_INFO(kTarget, "[onnx][runtime] loaded version={} path={}", version,
          log::cut(library_path.string()));
  auto env = std::make_shared<Environment>(std::move(impl));
  cache[library_path] = env;
  return env;
}

void install_runtime(std::shared_ptr<Environment> env) {
  std::lock_guard lock(g_env_mutex);
  // Existing sessions keep their own reference, so a replacement affects only sessions created
  // later. If this drops the last reference to the old environment, its destructor runs under the
  // lock and so must not take g_env_mutex.
  g_installed = std::move(env);
}

std::shared_ptr<Environment> installed_runtime() {
  std::lock_guard lock(g_env_mutex);
  return g_installed;
}

Result<std::shared_ptr<Environment>, OnnxError> load_and_install_runtime(
    const std::filesystem::path& library_path) {
  auto env = load_runtime(library_path);
  // A failed load leaves the previously installed environment in place.
  if (env) install_runtime(*env);
  return env;
}

std::filesystem::path default_library_path() {
  char buf[PATH_MAX];
  // readlink does not terminate its result, so one byte is held back for the terminator written
  // below.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  // Without a readable link the file name is returned alone, with no directory.
  if (n <= 0) return std::filesystem::path(std::string(kLibraryFileName));
  buf[n] = '\0';
  return std::filesystem::path(buf).parent_path() / std::string(kLibraryFileName);
}

// ------------------------------------------------------------------ session

struct Session::Impl {
  // Keeps the runtime's environment alive as long as the session. The destructor body runs before
  // the members are destroyed, so the session is released while its environment still exists.
  std::shared_ptr<Environment> env;
  const OrtApi* api = nullptr;
  OrtSession* session = nullptr;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  // Points into the strings of output_names, in the same order; changing that vector afterwards
  // would leave these pointers dangling.
  std::vector<const char*> output_name_ptrs;
  // Lets one run at a time through on this session; different sessions do not block each other.
  mutable std::mutex run_mutex;

  ~Impl() {
    if (session) api->ReleaseSession(session);
  }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;

const std::vector<std::string>& Session::input_names() const { return impl_->input_names; }
const std::vector<std::string>& Session::output_names() const { return impl_->output_names; }

Result<std::shared_ptr<Session>, OnnxError> Session::create(const std::filesystem::path& model_path,
                                                            SessionOptions options) {
  // Takes its own reference, so a concurrent install_runtime cannot destroy the environment while
  // the session is being made.
  auto env = installed_runtime();
  if (!env) {
    return make_error(OnnxError::Kind::NotLoaded, "ONNX Runtime has not been loaded");
  }
  return create(std::move(env), model_path, options);
}

Result<std::shared_ptr<Session>, OnnxError> Session::create(std::shared_ptr<Environment> env,
                                                            const std::filesystem::path& model_path,
                                                            SessionOptions options) {
  using Kind = OnnxError::Kind;
  if (!env) return make_error(Kind::NotLoaded, "ONNX Runtime has not been loaded");
  auto& e = env->impl();
  const OrtApi* api = e.api;
  std::error_code ec;
  // Tested before ready(), so a missing file is reported without paying for the runtime's
  // environment. The error_code overload keeps file-system errors from throwing.
  if (!std::filesystem::exists(model_path, ec)) {
    OnnxError missing = make_error(Kind::ModelFile,
                                   fmt::format("model file not found: {}", model_path.string()));
    missing.model_file_refused = true;
    return missing;
  }
  if (!e.ready()) return make_error(Kind::LibraryInvalid, e.failure);

  OrtSessionOptions* so = nullptr;
  if (auto err = take_status(api, api->CreateSessionOptions(&so)); !err.empty()) {
    return make_error(Kind::SessionOptions, err);
  }
  // Releases the options on every path out of the function, including success: the runtime needs
  // them only while it creates the session.
  struct OptionsGuard {
    const OrtApi* api;
    OrtSessionOptions* so;
    ~OptionsGuard() { api->ReleaseSessionOptions(so); }
  } guard{api, so};
  // Zero is refused as well, although the runtime would take it as a request to choose the number
  // itself.
  if (options.intra_op_threads < 1 || options.intra_op_threads > 64) {
    return make_error(Kind::IntraOpThreads, fmt::format("intra-op thread count {} is outside 1..64",
                                                        options.intra_op_threads));
  }
  if (auto err = take_status(api, api->SetIntraOpNumThreads(so, options.intra_op_threads));
      !err.empty()) {
    return make_error(Kind::IntraOpThreads, err);
  }

  auto impl = std::make_unique<Session::Impl>();
  impl->env = env;
  impl->api = api;
  OrtErrorCode code = ORT_OK;
  if (auto err = take_status(
          api, api->CreateSession(e.env, model_path.c_str(), so, &impl->session), &code);
      !err.empty()) {
    // Makes sure the destructor of impl has no session to release after a failed creation.
    impl->session = nullptr;
    OnnxError refused = make_error(Kind::LoadModel, err);
    // Tells the caller whether the file itself was refused. A corrupt model sets the flag; a
    // generic failure while loading leaves it false.
    refused.model_file_refused = refuses_model_file(code);
    return refused;
  }

  // Fills one name list, for inputs or outputs, and returns empty text on success. On an error the
  // list may be partly filled, but the callers then discard the whole session.
  auto read_names = [&](bool inputs, std::vector<std::string>& names) -> std::string {
    std::size_t count = 0;
    auto err = take_status(api, inputs ? api->SessionGetInputCount(impl->session, &count)
                                       : api->SessionGetOutputCount(impl->session, &count));
    if (!err.empty()) return err;
    for (std::size_t i = 0; i < count; ++i) {
      char* name = nullptr;
      err = take_status(api, inputs
                                 ? api->SessionGetInputName(impl->session, i, e.allocator, &name)
                                 : api->SessionGetOutputName(impl->session, i, e.allocator, &name));
      if (!err.empty()) return err;
      // Copied first, because the runtime allocated the name and it must go back to the same
      // allocator. The status of that release is taken so that it is freed too, but its text is
      // ignored.
      names.emplace_back(name);
      take_status(api, api->AllocatorFree(e.allocator, name));
    }
    return {};
  };
  if (auto err = read_names(true, impl->input_names); !err.empty()) {
    return make_error(Kind::LoadModel, err);
  }
  if (auto err = read_names(false, impl->output_names); !err.empty()) {
    return make_error(Kind::LoadModel, err);
  }
  // Done only once output_names is complete: a vector that grows moves its strings, and short
  // strings hold their characters inside the object, so earlier pointers would break.
  for (const auto& n : impl->output_names) impl->output_name_ptrs.push_back(n.c_str());
  return std::make_shared<Session>(std::move(impl));
}

namespace {

// Releases the input values on every return from Session::run. They merely wrap the caller's
// buffers, which stay untouched by the release.
struct ValueList {
  const OrtApi* api;
  std::vector<OrtValue*> values;
  ~ValueList() {
    for (OrtValue* v : values) {
      if (v) api->ReleaseValue(v);
    }
  }
};

// Describes one output without taking it over: the value stays with the caller, and the returned
// Tensor points into its memory.
Result<Tensor, OnnxError> view_output(const OrtApi* api, OrtValue* value, const std::string& name) {
  using Kind = OnnxError::Kind;
  int is_tensor = 0;
  if (auto err = take_status(api, api->IsTensor(value, &is_tensor)); !err.empty()) {
    return make_error(Kind::Output, err, name);
  }
  if (!is_tensor) {
    return make_error(Kind::Output, fmt::format("output \"{}\" is not a tensor", name), name);
  }
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto err = take_status(api, api->GetTensorTypeAndShape(value, &info)); !err.empty()) {
    return make_error(Kind::Output, err, name);
  }
  ONNXTensorElementDataType type{};
  std::size_t rank = 0, count = 0;
  // Each later query runs only if the earlier ones succeeded, so the first error is kept and info
  // is released once for all outcomes.
  std::string err = take_status(api, api->GetTensorElementType(info, &type));
  if (err.empty()) err = take_status(api, api->GetDimensionsCount(info, &rank));
  std::vector<std::int64_t> shape(rank);
  // A scalar has rank 0: the call is skipped, the shape stays empty and the element count is 1.
  if (err.empty() && rank) err = take_status(api, api->GetDimensions(info, shape.data(), rank));
  if (err.empty()) err = take_status(api, api->GetTensorShapeElementCount(info, &count));
  api->ReleaseTensorTypeAndShapeInfo(info);
  if (!err.empty()) return make_error(Kind::Output, err, name);

  ElementType et = from_ort(type);
  void* data = nullptr;
  // Outputs without elements and those of an unsupported type keep a null pointer and a count of
  // 0, but their name and shape are still reported.
  if (et != ElementType::Other && count > 0) {
    if (auto e2 = take_status(api, api->GetTensorMutableData(value, &data)); !e2.empty()) {
      return make_error(Kind::Output, e2, name);
    }
  }
  return Tensor(name, et, std::move(shape), data, et == ElementType::Other ? 0 : count);
}

}  // namespace

Result<Outputs, OnnxError> Session::run(std::span<const NamedInput> inputs) const {
  return run(inputs, impl_->output_names);
}

Result<Outputs, OnnxError> Session::run_positional(std::span<const TensorView> inputs) const {
  // Inputs are matched to the model's names by position, so a surplus would index past the name
  // list. Fewer are let through, and the runtime judges whether the missing ones are required.
  if (inputs.size() > impl_->input_names.size()) {
    return make_error(
        OnnxError::Kind::CreateTensor,
        fmt::format("{} inputs given, the model has {}", inputs.size(), impl_->input_names.size()));
  }
  std::vector<NamedInput> named;
  named.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    named.push_back({impl_->input_names[i], inputs[i]});
  }
  return run(named, impl_->output_names);
}

Result<Outputs, OnnxError> Session::run(std::span<const NamedInput> inputs,
                                        std::span<const std::string> output_names) const {
  using Kind = OnnxError::Kind;
  const OrtApi* api = impl_->api;
  const auto& env = impl_->env->impl();
  // Held until the outputs have been wrapped, so a second caller on this session waits for the
  // complete run.
  std::lock_guard lock(impl_->run_mutex);

  ValueList in{api, {}};
  in.values.reserve(inputs.size());
  std::vector<const char*> in_names;
  in_names.reserve(inputs.size());
  for (const auto& input : inputs) {
    const TensorView& t = input.tensor;
    // The product of the dimensions: {2, 3} gives 6, an empty shape gives 1 for a scalar, and a
    // zero dimension gives 0. A negative one counts as 0 here and is refused through its own flag.
    std::size_t expected = 1;
    bool negative = false;
    for (auto d : t.shape) {
      if (d < 0) negative = true;
      expected *= static_cast<std::size_t>(d < 0 ? 0 : d);
    }
    // The shape decides how much the runtime reads, so it must agree with the number of values the
    // caller holds.
    if (negative || expected != t.element_count || t.type == ElementType::Other) {
      return make_error(
          Kind::CreateTensor,
          fmt::format("input \"{}\": {} {} values do not fill the shape {}", input.name,
                      t.element_count, element_type_name(t.type), join_shape(t.shape)),
          input.name);
    }
    OrtValue* v = nullptr;
    // The runtime does not write inputs; the C API only lacks a const overload.
    auto err = take_status(
        api, api->CreateTensorWithDataAsOrtValue(
                 env.memory, const_cast<void*>(t.data), t.element_count * element_size(t.type),
                 t.shape.data(), t.shape.size(), to_ort(t.type), &v));
    if (!err.empty()) return make_error(Kind::CreateTensor, err, input.name);
    in.values.push_back(v);
    // Borrowed from the caller's NamedInput entries, which must stay unchanged until the run has
    // returned.
    in_names.push_back(input.name.c_str());
  }

  // All outputs (the common case) use the session's own name list, uncopied.
  std::vector<const char*> chosen;
  const std::vector<const char*>* names_ptr = &impl_->output_name_ptrs;
  if (output_names.data() != impl_->output_names.data()) {
    chosen.reserve(output_names.size());
    for (const auto& n : output_names) chosen.push_back(n.c_str());
    names_ptr = &chosen;
  }
  const std::vector<const char*>& out_names = *names_ptr;
  auto out = std::make_unique<Outputs::Values>();
  out->api = api;
  // A null entry asks the runtime to allocate that output itself. It also lets the destructor skip
  // entries that a failed run did not fill.
  out->values.assign(out_names.size(), nullptr);
  if (auto err = take_status(
          api, api->Run(impl_->session, nullptr, in_names.data(), in.values.data(),
                        in.values.size(), out_names.data(), out_names.size(), out->values.data()));
      !err.empty()) {
    return make_error(Kind::Run, err);
  }
  std::vector<Tensor> tensors;
  tensors.reserve(out->values.size());
  for (std::size_t i = 0; i < out->values.size(); ++i) {
    auto t = view_output(api, out->values[i], out_names[i]);
    // Returning here destroys out, which releases all outputs of the run, including those already
    // described in tensors.
    if (!t) return std::move(t).error();
    tensors.push_back(std::move(*t));
  }
  // The tensors and the values they point into leave together, so the pointers stay valid for as
  // long as the caller keeps the Outputs.
  return Outputs(std::move(tensors), std::move(out));
}

}  // namespace kv::onnx
