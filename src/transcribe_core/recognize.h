// Per-range recognition: the audio of one speech range to transcript lines. The
// only place where a recognition engine, the punctuation engine and the line
// builder meet.
//
//   auto lines = co_await kv::recognize_range(pipeline.asr, pipeline.punctuation,
//                                             std::move(range_audio), range, speaker,
//                                             segments, options, index);
//   if (!lines) return lines.error();   // the first failure not skipped, unchanged
//
// The audio is converted to the engine's spec and cut into chunks the engine
// accepts (absolute times). A timed engine (SenseVoice) gives tokens whose lines
// come from build_timed_lines (range speaker as given); any other engine gives one
// line per chunk, its text punctuated, its speaker the range speaker or the one
// that overlaps the whole range most. The options' flags skip failed chunks
// (continue_on_asr_error) and keep the raw text when punctuation fails
// (keep_raw_text_on_punctuation_error). Records "[transcribe_core][segment] ..."
// under kRecognizeLogTarget.
//
// A coroutine on the runtime: conversion, recognition and punctuation run on the
// blocking pool, one after the other (nothing runs concurrently inside a call).
// The engines are shared, so a call dropped while a blocking job runs leaves the
// job with live engines and audio. `segments` and `options` are borrowed until
// the call ends.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "runtime/task.h"
#include "transcribe_core/asr/asr_engine.h"
#include "transcribe_core/audio.h"
#include "transcribe_core/core_error.h"
#include "transcribe_core/punctuation_engine/punctuation_engine.h"
#include "transcribe_core/speaker_segment.h"
#include "transcribe_core/speech_range.h"
#include "transcribe_core/speech_ranges.h"
#include "transcribe_core/timeline/lines.h"

namespace kv {

inline constexpr const char* kRecognizeLogTarget = "kestrovale_lib::transcribe_core::recognize";

// `asr` and `punctuation` are the loaded pipeline's engines. `range_index` is the
// range's 0-based position in the caller's list (logs print it plus one).
Task<CoreResult<std::vector<TimedLine>>> recognize_range(
    std::shared_ptr<const AsrEngine> asr, std::shared_ptr<const PunctuationEngine> punctuation,
    AudioBuffer range_audio, SpeechRange range, std::optional<std::size_t> range_speaker,
    std::span<const SpeakerSegment> segments, const RecognizeOptions& options,
    std::size_t range_index);

}  // namespace kv
