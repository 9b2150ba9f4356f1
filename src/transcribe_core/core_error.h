// The error value of the speech stages (audio conversion, detection, recognition).
// Printing it prints the message alone; only the task pipeline's "no speech
// segments detected" sets `no_speech`.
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

  TranscribeCoreError() = default;
  explicit TranscribeCoreError(std::string msg, bool no_speech_mark = false)
      : message(std::move(msg)), no_speech(no_speech_mark) {}

  friend bool operator==(const TranscribeCoreError&, const TranscribeCoreError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const TranscribeCoreError& e) {
    return os << e.message;
  }
};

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
