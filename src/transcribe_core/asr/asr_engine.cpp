/*
 * Builds the recognition engine for a requested type, after checking that the resources hold the
 * matching kind of model files. The ONNX kinds go straight to their load functions, and as_engine
 * turns each result into the common interface. TranscribeCpp instead goes through a process-wide
 * loader that another module registers, with a mutex guarding the slot.
 */
#include "transcribe_core/asr/asr_engine.h"

#include <exception>
#include <mutex>

#include "base/log.h"
#include "transcribe_core/asr/paraformer.h"
#include "transcribe_core/asr/paraformer_contextual.h"
#include "transcribe_core/asr/sensevoice.h"

namespace kv {
namespace {

constexpr const char* kTarget = "kestrovale_lib::transcribe_core::asr";

std::mutex g_loader_mutex;
TranscribeCppLoader& registered_loader() {
  static TranscribeCppLoader loader;
  return loader;
}

// Returns a copy, so the mutex is free before the slow load begins. A registration during a load
// neither waits for it nor destroys the function being run.
TranscribeCppLoader current_loader() {
  std::lock_guard lock(g_loader_mutex);
  return registered_loader();
}

template <class E>
CoreResult<std::shared_ptr<AsrEngine>> as_engine(CoreResult<std::shared_ptr<E>> loaded) {
  if (!loaded) return std::move(loaded).error();
  return std::shared_ptr<AsrEngine>(std::move(*loaded));
}

CoreResult<std::shared_ptr<AsrEngine>> load_transcribe_cpp(const SingleModelFile& file,
                                                           bool cpu_only) {
  // The loader runs here, on the caller's (blocking) thread: create is blocking.
  TranscribeCppLoader loader = current_loader();
  if (!loader) return TranscribeCoreError(kTranscribeCppUnavailable);
  std::string fault;
  try {
    auto engine = loader(file.model_path, cpu_only);
    // Passes on both a loader's own error and a real engine. Only a success holding a null pointer
    // falls through to the fault path.
    if (!engine || *engine) return engine;
    // A success without an engine would crash the first caller: a load fault.
    fault = "the loader returned no engine";
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  // The detail goes to the log only; the caller gets the fixed text below, whatever was thrown.
  KV_WARN(kTarget, "[transcribe][core] model_load_join_failed detail={}", log::cut(fault));
  return TranscribeCoreError("语音识别模型加载失败");
}

}  // namespace

void register_transcribe_cpp_loader(TranscribeCppLoader loader) {
  std::lock_guard lock(g_loader_mutex);
  registered_loader() = std::move(loader);
}

CoreResult<std::shared_ptr<AsrEngine>> DefaultAsrEngineFactory::create(AsrEngineType type,
                                                                       AsrModelResources resources,
                                                                       bool cpu_only) const {
  using K = AsrEngineType::Kind;
  // Tested before the resources, so a custom type gets the error with its name even if its
  // resources are also of the wrong kind.
  if (type.kind == K::Custom) {
    return TranscribeCoreError("DefaultAsrEngineFactory does not know custom ASR engine type: " +
                               type.custom_name);
  }
  const TranscribeCoreError mismatch("ASR engine type and model resources do not match");
  if (type.kind == K::TranscribeCpp) {
    const auto* file = std::get_if<SingleModelFile>(&resources);
    if (!file) return mismatch;
    return load_transcribe_cpp(*file, cpu_only);
  }
  const auto* files = std::get_if<OnnxModelFiles>(&resources);
  if (!files) return mismatch;
  switch (type.kind) {
    case K::ParaformerChinese:
      return as_engine(load_paraformer_chinese(*files));
    case K::ParaformerEnglish:
      return as_engine(load_paraformer_english(*files));
    case K::ParaformerContextual:
      return as_engine(load_paraformer_contextual(*files));
    case K::SenseVoice:
      return as_engine(load_sensevoice(*files));
    default:
      return mismatch;
  }
}

}  // namespace kv
