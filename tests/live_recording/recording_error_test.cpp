/*
 * Checks the recording errors as a user and a log reader meet them. One table pins code, message
 * and debug text for each variant, and a second runs the constructors that also write a log
 * record. Log captures are scoped, so a count covers what was logged since that capture began.
 * Together the tests separate three places for a detail: it is kept in the error and its debug
 * text, written to the log by some constructors, and kept out of the message.
 */
#include "live_recording/recording_error.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/log.h"

namespace kv {
namespace {

namespace errs = recording_errors;

TEST(RecordingError, EveryVariantHasItsCodeMessageAndDebugForm) {
  struct Row {
    CodedError error;
    const char* code;
    const char* message;
    const char* debug;
  };
  // The order of the rows matters: the loop derives the expected code from the position, so the
  // fourth row must be 415001 + 3 = 415004. A new variant goes where its code puts it.
  const Row rows[] = {
      {errs::no_microphone(), "415001", "没有可用的麦克风", "NoMicrophone"},
      {errs::microphone_unavailable("a"), "415002", "无法打开麦克风，请检查麦克风权限",
       "MicrophoneUnavailable { detail: \"a\" }"},
      {errs::microphone_disconnected("b"), "415003", "麦克风已断开，录音已停止",
       "MicrophoneDisconnected { detail: \"b\" }"},
      {errs::write_failed_unlogged("c"), "415004", "录音文件写入失败",
       "WriteFailed { detail: \"c\" }"},
      {errs::unsupported(), "415005", "当前设备暂不支持录音", "Unsupported"},
      {errs::no_speech(), "415006", "没有识别到语音", "NoSpeech"},
      {errs::already_active(), "415007", "已有录音正在进行", "AlreadyActive"},
      {errs::not_active(), "415008", "没有正在进行的录音", "NotActive"},
      {errs::system_audio_unavailable("d"), "415009", "无法录制电脑播放的声音",
       "SystemAudioUnavailable { detail: \"d\" }"},
      {errs::system_audio_disconnected("e"), "415010", "播放设备已断开，录音已停止",
       "SystemAudioDisconnected { detail: \"e\" }"},
      {errs::no_sound(), "415011", "没有收到声音", "NoSound"},
      {errs::microphone_permission_refused(), "415012", "没有麦克风权限",
       "MicrophonePermissionRefused"},
      {errs::system_audio_permission_refused(), "415013", "没有录制系统声音的权限",
       "SystemAudioPermissionRefused"},
      {errs::transcription_failed(), "415014", "部分内容未能转写，录音会保留",
       "TranscriptionFailed"},
  };
  int index = 0;
  for (const auto& r : rows) {
    EXPECT_EQ(r.error.code(), r.code) << r.debug;
    // Compared with the position as well as the literal, so a gap, a swap or a duplicate in the
    // table shows up.
    EXPECT_EQ(r.error.code(), std::to_string(415001 + index)) << "code = 415001 + index";
    EXPECT_EQ(r.error.message(), r.message) << r.debug;
    EXPECT_EQ(r.error.debug(), r.debug);
    ++index;
  }
}

TEST(RecordingError, LoggingConstructorsLogOnceAndKeepTheDetail) {
  struct Row {
    // A std::function lets the constructors, which differ in name alone, share one loop.
    std::function<CodedError(std::string)> make;
    const char* code;
    const char* prefix;
  };
  const Row rows[] = {
      {errs::open_failed, "415002", "[recording][capture] open_failed detail="},
      {errs::stream_failed, "415003", "[recording][capture] stream_failed detail="},
      {errs::system_audio_open_failed, "415009",
       "[recording][capture] system_audio_open_failed detail="},
      {errs::system_audio_stream_failed, "415010",
       "[recording][capture] system_audio_stream_failed detail="},
      {errs::write_failed, "415004", "[recording][wav] write_failed detail="},
  };
  for (const auto& r : rows) {
    // The empty text checks that a record is still written, ending right after "detail=".
    for (std::string text : {"thread exited", ""}) {
      // A fresh capture per round, so the count of one below belongs to this constructor call.
      log::ScopedCapture logs;
      CodedError e = r.make(text);
      EXPECT_EQ(e.code(), r.code);
      EXPECT_EQ(errs::detail_of(e), text);
      // Searching for an empty string finds it at position 0, so the check makes sense for real
      // text only.
      if (!text.empty()) {
        EXPECT_EQ(e.message().find(text), std::string::npos) << "the detail is never shown";
      }
      auto records = logs->records();
      ASSERT_EQ(records.size(), 1u) << r.prefix;
      EXPECT_EQ(records[0].level, log::Level::Error);
      EXPECT_EQ(records[0].target, "kestrovale_lib::recording::error");
      // Compared in full, so nothing may follow the detail.
      EXPECT_EQ(records[0].message, std::string(r.prefix) + text);
    }
  }
  log::ScopedCapture logs;
  auto e = errs::open_failed("thread exited");
  EXPECT_EQ(e.message(), "无法打开麦克风，请检查麦克风权限");
  EXPECT_EQ(e.debug(), "MicrophoneUnavailable { detail: \"thread exited\" }");
  // A copy is the same error and writes nothing more.
  CodedError copy = e;
  EXPECT_EQ(copy.debug(), e.debug());
  // Logging happens in the constructor function, not in the error object, so copies can be passed
  // around freely.
  EXPECT_EQ(logs->records().size(), 1u);
  EXPECT_EQ(errs::system_audio_disconnected("x").message(), "播放设备已断开，录音已停止");
}

// microphone_unavailable does carry a detail; it is here because building it directly logs
// nothing, unlike open_failed, which gives the same variant.
TEST(RecordingError, VariantsWithoutDetailLogNothing) {
  log::ScopedCapture logs;
  (void)errs::no_microphone();
  (void)errs::not_active();
  (void)errs::microphone_unavailable("copy");
  EXPECT_TRUE(logs->records().empty());
  // A variant without a detail yields an empty string, the same answer as one built with an empty
  // detail.
  EXPECT_EQ(errs::detail_of(errs::no_sound()), "");
}

}  // namespace
}  // namespace kv
