// A voice-activity detector whose ranges a test scripts: each range is handed
// out by the push that brings the stream to `after_samples` samples, the rest
// by finish_stream. Pushes and finishes can be made to fail.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "transcribe_core/vad_engine/vad_engine.h"

namespace kv::testing {

struct ScriptedRange {
  std::size_t after_samples;
  SpeechRange range;
};

struct VadScript {
  std::vector<ScriptedRange> ranges;
  bool fail_pushes = false;
  bool fail_finish = false;
  bool fail_create = false;
};

class ScriptedVad final : public VadEngine {
 public:
  explicit ScriptedVad(VadScript script) : script_(std::move(script)) {}
  AudioSpec audio_spec() const override { return AudioSpec{16000, 1}; }
  CoreResult<std::unique_ptr<VadStream>> create_stream() const override {
    ++streams_created;
    if (script_.fail_create) return TranscribeCoreError("no detector session");
    return std::unique_ptr<VadStream>(std::make_unique<Stream>(script_));
  }
  mutable std::atomic<int> streams_created{0};

 private:
  class Stream final : public VadStream {
   public:
    explicit Stream(VadScript s) : s_(std::move(s)) {}
    Task<CoreResult<std::vector<SpeechRange>>> push_audio(std::span<const float> samples) override {
      if (s_.fail_pushes) co_return TranscribeCoreError("detector run failed");
      received_ += samples.size();
      std::vector<SpeechRange> out;
      while (next_ < s_.ranges.size() && s_.ranges[next_].after_samples <= received_)
        out.push_back(s_.ranges[next_++].range);
      co_return out;
    }
    Task<CoreResult<std::vector<SpeechRange>>> finish_stream() override {
      if (s_.fail_finish) co_return TranscribeCoreError("detector flush failed");
      std::vector<SpeechRange> out;
      while (next_ < s_.ranges.size()) out.push_back(s_.ranges[next_++].range);
      co_return out;
    }

   private:
    VadScript s_;
    std::size_t received_ = 0;
    std::size_t next_ = 0;
  };
  VadScript script_;
};

}  // namespace kv::testing
