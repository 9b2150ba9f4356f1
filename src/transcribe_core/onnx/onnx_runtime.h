// ONNX Runtime behind a small C++ layer: the library is loaded at run time with
// dlopen from an absolute path (never linked, never looked up by bare name), and
// inference sessions run CPU-only with named or positional tensors.
//
//   auto env = kv::onnx::load_runtime(resource_dir / kv::onnx::kLibraryFileName);
//   if (!env) return fail(env.error().message);           // missing / too old
//   auto session = kv::onnx::Session::create(model_path, {.intra_op_threads = 2});
//   std::vector<float> feats(1 * t * d);
//   kv::onnx::NamedInput in[] = {{"speech", kv::onnx::TensorView::f32(feats, {1, t, d})}};
//   auto out = (*session)->run(in);                       // blocking: call it on the
//   auto logits = out->get("logits");                     // blocking pool
//   std::span<const float> v = *(*logits)->f32();  (*logits)->shape() == {1, t, c}
//
// Errors are values (`OnnxError`): its `kind` tells which step failed, so each
// engine can put its own prefix before `message`, the runtime's own text.
//
// Threads: a `Session` may be shared by any number of threads; its runs are
// serialised by the session's own mutex, held from tensor creation until the
// outputs are in hand. The outputs belong to the caller (no lock is needed to
// read them). Runs block: callers hand them to the blocking pool
// (`kv::spawn_blocking`), never run them on the executor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kv::onnx {

// The library file that the build copies beside the executable.
inline constexpr std::string_view kLibraryFileName = "libonnxruntime.so.1";

struct OnnxError {
  enum class Kind {
    LibraryMissing,  // dlopen failed (no such file, not a shared library), or a relative path
    LibraryInvalid,  // no OrtGetApiBase, or a version string that cannot be read
    LibraryTooOld,   // GetApi(our API version) gave NULL, or the version is below it
    NotLoaded,       // no runtime installed for the process
    SessionOptions,  // creating the session options failed
    IntraOpThreads,  // the intra-op thread count was refused
    ModelFile,       // the model file is missing
    LoadModel,       // the session could not be created (not ONNX, unsupported, ...)
    CreateTensor,    // an input tensor could not be made; `subject` is the input name
    Run,             // the run itself failed
    Output,          // an output is missing, not a tensor, or of another element type;
                     // `subject` is the output name
  };
  Kind kind = Kind::Run;
  std::string message;  // the runtime's description, or ours for the checks of this layer
  std::string subject;  // the input or output name, when the error concerns one
  // The model file itself was refused: missing, or rejected by the runtime as
  // no model (unreadable, not a protobuf, an invalid graph), as opposed to the
  // runtime, its options or the machine's resources failing.
  bool model_file_refused = false;
};

enum class ElementType { Float32, Int32, Int64, Other };
std::string_view element_type_name(ElementType t);

// A borrowed input tensor: the data must outlive the run. Row-major.
struct TensorView {
  ElementType type = ElementType::Float32;
  const void* data = nullptr;
  std::size_t element_count = 0;
  std::vector<std::int64_t> shape;

  static TensorView f32(std::span<const float> v, std::vector<std::int64_t> shape);
  static TensorView i32(std::span<const std::int32_t> v, std::vector<std::int64_t> shape);
  static TensorView i64(std::span<const std::int64_t> v, std::vector<std::int64_t> shape);
};

struct NamedInput {
  std::string name;
  TensorView tensor;
};

// An output tensor of one run: a view of the runtime's own buffer with its
// shape, valid while the `Outputs` that holds it lives (copy what you keep).
class Tensor {
 public:
  Tensor() = default;
  Tensor(std::string name, ElementType type, std::vector<std::int64_t> shape, const void* data,
         std::size_t element_count);

  const std::string& name() const { return name_; }
  ElementType type() const { return type_; }
  const std::vector<std::int64_t>& shape() const { return shape_; }
  std::size_t rank() const { return shape_.size(); }
  std::size_t element_count() const { return count_; }
  // The shape as "[1, 20, 248]".
  std::string shape_text() const;

  // The values, or an Output error when the element type differs.
  Result<std::span<const float>, OnnxError> f32() const;
  Result<std::span<const std::int32_t>, OnnxError> i32() const;
  Result<std::span<const std::int64_t>, OnnxError> i64() const;

 private:
  std::string name_;
  ElementType type_ = ElementType::Other;
  std::vector<std::int64_t> shape_;
  const void* data_ = nullptr;
  std::size_t count_ = 0;
};

// The outputs of one run, in the order they were requested. Owns the runtime's
// output buffers; move-only.
class Outputs {
 public:
  Outputs();
  Outputs(Outputs&&) noexcept;
  Outputs& operator=(Outputs&&) noexcept;
  ~Outputs();

  std::size_t size() const { return tensors_.size(); }
  const Tensor& at(std::size_t i) const { return tensors_.at(i); }
  // The output of that name, or an Output error naming it.
  Result<const Tensor*, OnnxError> get(std::string_view name) const;

  struct Values;
  Outputs(std::vector<Tensor> tensors, std::unique_ptr<Values> values);

 private:
  std::vector<Tensor> tensors_;
  std::unique_ptr<Values> values_;
};

// One loaded runtime library with its process environment. Never unloaded.
class Environment {
 public:
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // The library's version string, e.g. "1.30.0".
  const std::string& version() const;
  const std::filesystem::path& library_path() const;

  struct Impl;
  Impl& impl() const { return *impl_; }
  explicit Environment(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// ONNX Runtime keeps usage records of its own unless told not to: when its first
// environment is made it writes a device id and a queue of usage events under
// $XDG_CACHE_HOME (else ~/.cache)/Microsoft/DeveloperTools/.onnxruntime/, a debug
// log and a session file in $TMPDIR (else /tmp), and uploads the queue to its
// maker's collector when it can reach it. The library reads the variable
// ORT_DISABLE_TELEMETRY once, at that first environment; this sets it to "1" for
// the process (a value of the user's is replaced). setenv is unsafe beside other
// threads' getenv: the program calls this first in main(); load_runtime calls it
// as well for programs that did not, and then writes only when it is not "1" yet.
void keep_runtime_records_off();

// Loads the library at `library_path` (absolute) and checks that it serves this
// build's C API version. The runtime's own environment is created with the first
// session (a failure then is that session's LibraryInvalid error). Loading the
// same path again returns the same environment.
Result<std::shared_ptr<Environment>, OnnxError> load_runtime(
    const std::filesystem::path& library_path);

// The runtime that sessions use when none is given: set once at start (or by tests).
void install_runtime(std::shared_ptr<Environment> env);
std::shared_ptr<Environment> installed_runtime();
// load_runtime + install_runtime.
Result<std::shared_ptr<Environment>, OnnxError> load_and_install_runtime(
    const std::filesystem::path& library_path);
// The library path beside the running executable (the resource directory).
std::filesystem::path default_library_path();

struct SessionOptions {
  int intra_op_threads = 1;  // 1..64
};

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Creates a CPU session from `model_path` on `env` (or the installed runtime).
  static Result<std::shared_ptr<Session>, OnnxError> create(std::shared_ptr<Environment> env,
                                                            const std::filesystem::path& model_path,
                                                            SessionOptions options = {});
  static Result<std::shared_ptr<Session>, OnnxError> create(const std::filesystem::path& model_path,
                                                            SessionOptions options = {});

  // The model's input and output names, in the model's order.
  const std::vector<std::string>& input_names() const;
  const std::vector<std::string>& output_names() const;

  // Runs with the inputs given by name and returns every output of the model
  // (in the model's order). Blocking and serialised per session.
  Result<Outputs, OnnxError> run(std::span<const NamedInput> inputs) const;
  // The same, returning only the outputs named (a name the model lacks fails the run).
  Result<Outputs, OnnxError> run(std::span<const NamedInput> inputs,
                                 std::span<const std::string> output_names) const;
  // Inputs by position: inputs[i] goes to input_names()[i].
  Result<Outputs, OnnxError> run_positional(std::span<const TensorView> inputs) const;

  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::onnx
