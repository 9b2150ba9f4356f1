// Progress reporting of the long speech stages (speech detection, diarization,
// speaker organisation, recognition). A stage awaits `report` after each piece
// of work and stops as soon as it returns an error, passing that error on
// unchanged; `NoopProgressReporter` accepts everything.
//
//   Task<CoreStatus> MyReporter::report(StageProgress p) {
//     if (cancelled_) co_return TranscribeCoreError("cancelled");
//     publish(p.done, p.total); co_return CoreStatus{};
//   }
//
// Reporters are shared between tasks and threads; implementations keep their
// own state behind their own locks.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string_view>

#include "runtime/runtime.h"
#include "transcribe_core/core_error.h"

namespace kv {

// The value is the kind's stable number (it crosses into task progress).
enum class ProgressKind : std::uint8_t {
  SpeechDetection = 0,      // the detection driver; units are samples
  Diarization = 1,          // speaker embeddings; the stage's own units
  SpeakerOrganisation = 2,  // after clustering; the stage's own units
  Recognition = 3,          // the task pipeline's recognition loop; its own units
};
std::string_view progress_kind_name(ProgressKind kind);

struct StageProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  ProgressKind kind = ProgressKind::SpeechDetection;

  friend bool operator==(const StageProgress&, const StageProgress&) = default;
  friend std::ostream& operator<<(std::ostream& os, const StageProgress& p) {
    return os << "{" << p.done << "/" << p.total << " " << progress_kind_name(p.kind) << "}";
  }
};

class ProgressReporter {
 public:
  virtual ~ProgressReporter() = default;
  // An error stops the reporting stage; the stage returns it unchanged.
  virtual Task<CoreStatus> report(StageProgress progress) = 0;
};

class NoopProgressReporter final : public ProgressReporter {
 public:
  Task<CoreStatus> report(StageProgress) override;
};

// The task pipeline's record of the running stage: the kind of the last report
// (none before the first). Any thread may call.
class StageTracker {
 public:
  void record(ProgressKind kind);
  std::optional<ProgressKind> last_kind() const;

 private:
  mutable std::mutex mutex_;
  std::optional<ProgressKind> last_;
};

}  // namespace kv
