/*
 * Maps progress kinds to fixed names and keeps the last reported kind under a mutex, so one thread
 * can record while another reads. A value outside the enum yields "Unknown", and the no-op
 * reporter succeeds at once.
 */
#include "transcribe_core/progress.h"

namespace kv {

std::string_view progress_kind_name(ProgressKind kind) {
  switch (kind) {
    case ProgressKind::SpeechDetection:
      return "SpeechDetection";
    case ProgressKind::Diarization:
      return "Diarization";
    case ProgressKind::SpeakerOrganisation:
      return "SpeakerOrganisation";
    case ProgressKind::Recognition:
      return "Recognition";
  }
  return "Unknown";
}

Task<CoreStatus> NoopProgressReporter::report(StageProgress) { co_return CoreStatus{}; }

void StageTracker::record(ProgressKind kind) {
  std::lock_guard lock(mutex_);
  last_ = kind;
}

std::optional<ProgressKind> StageTracker::last_kind() const {
  std::lock_guard lock(mutex_);
  return last_;
}

}  // namespace kv
