// The error value of the speech stages (audio conversion, detection, recognition).
// Printing it prints the message alone; only the task pipeline's "no speech
// segments detected" sets `no_speech`. An engine's load sets `model_file_fault`
// when the failure lies in its model files (missing, unreadable, refused as
// invalid or unsupported), so the caller may check them again; a failure of
// the runtime, the device or the machine's resources leaves it unset.
#pragma once

#include <fmt/core.h>

#include <ostream>
#include <string>
#include <utility>

#include "base/result.h"

namespace kv {

struct TranscribeCoreError {
  std::string message;
  bool no_speech = false;
  bool model_file_fault = false;

  TranscribeCoreError() = default;
  explicit TranscribeCoreError(std::string msg, bool no_speech_mark = false)
      : message(std::move(msg)), no_speech(no_speech_mark) {}

  friend bool operator==(const TranscribeCoreError&, const TranscribeCoreError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const TranscribeCoreError& e) {
    return os << e.message;
  }
};

// An engine's load failure; `in_files` when it lies in its model files.
inline TranscribeCoreError load_error(std::string msg, bool in_files) {
  TranscribeCoreError e(std::move(msg));
  e.model_file_fault = in_files;
  return e;
}
inline TranscribeCoreError model_file_error(std::string msg) {
  return load_error(std::move(msg), true);
}

template <class T>
using CoreResult = Result<T, TranscribeCoreError>;
using CoreStatus = Result<void, TranscribeCoreError>;

// Loaders of model files (configuration, CMVN statistics) fail with a bare text.
template <class T>
using TextResult = Result<T, std::string>;

}  // namespace kv

template <>
struct fmt::formatter<kv::TranscribeCoreError> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const kv::TranscribeCoreError& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.message, ctx);
  }
};
