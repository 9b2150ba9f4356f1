// The live recogniser: one task per recording that turns the recorder's cut
// speech ranges into transcript lines on the board. For each job it uses the
// cached pipeline (acquiring it again from the slot when none is cached or the
// recogniser asks for a reload), recognises the range as imported files are,
// keeps the lines that hold a letter or a number, normalises their numbers and
// completes the range on the board, exactly once per job. A failure skips the
// range and marks the transcription failed; the recording goes on.
//
//   runtime.spawn(run_live_recognizer(board, std::move(handle), slot, options, std::move(jobs)));
//
// Ends once the job channel is closed and drained, dropping its handle; it
// never releases the model itself.
#pragma once

#include <memory>
#include <optional>

#include "live_recording/board.h"
#include "live_recording/recorder.h"
#include "model/transcriber_slot.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "transcribe_core/speech_ranges.h"

namespace kv::live_recording {

inline constexpr const char* kRecognizerLogTarget = "kestrovale_lib::live_recording::recognizer";

Task<void> run_live_recognizer(std::shared_ptr<LiveRecordingBoard> board,
                               std::optional<model::TranscriberHandle> cached,
                               std::shared_ptr<model::TranscriberSlot> slot,
                               RecognizeOptions options, Receiver<RecognizerJob> jobs);

}  // namespace kv::live_recording
