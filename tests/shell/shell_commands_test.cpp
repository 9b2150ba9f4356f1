/*
 * Runs the shell's commands by name through TestCore's invoke and compares the JSON answer, the
 * contents of settings.json and the captured log lines, so a change to a command's wording, key
 * order or log level shows up here. Most tests start a full core and walk a table of cases against
 * it, which means later rows see the state that earlier rows stored. Log captures are scoped to a
 * case or a block so that counts cover just that part. Two tests hold the start back and call the
 * start steps themselves, to see how commands answer before their state is registered. The export
 * tests lend the core a pointer to a local FileScope and take it back at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app_core.h"
#include "base/log.h"
#include "desktop/services/file_scope.h"
#include "support/fake_autostart.h"
#include "support/test_core.h"

namespace kv {
namespace {

using testing::FakeAutostart;
using testing::TestCore;

// Log target used to pick out the lines of the general settings commands. Exact comparisons of
// whole line lists depend on it, because the store logs its own lines, such as the one for a save,
// during the same call.
constexpr const char* kGeneralTarget = "kestrovale_lib::general_settings::general_settings_command";
constexpr const char* kUpdateTarget =
    "kestrovale_lib::software_update_settings::software_update_settings_command";

// Reads the file from disk on each call, so a comparison shows what was really saved and not what
// the core holds in memory. Text that is not valid JSON makes parse throw, which fails the running
// test.
nlohmann::json settings_file(const TestCore& t) {
  return nlohmann::json::parse(testing::read_file(t.paths.data_dir / "settings.json"));
}

// Makes every later save fail: the rename onto settings.json meets a
// non-empty folder.
void break_settings_file(const TestCore& t) {
  // The regular file has to go first, since a folder cannot be created where a file of that name
  // stands. The child folder is what makes the rename fail: an empty folder might be replaced.
  // After this call settings_file can no longer be used, so tests must ask the getters instead.
  auto path = t.paths.data_dir / "settings.json";
  std::filesystem::remove(path);
  std::filesystem::create_directories(path / "keep");
}

// Compares dumped text and not JSON values, because equality of two JSON objects in the default
// type ignores key order. Moving a field in the answer therefore fails here even when all the
// values are right.
TEST(GeneralSettingsCommands, AnswersKeepTheFileKeyOrder) {
  TestCore t;
  auto out = t.core->invoke("get_general_settings");
  ASSERT_TRUE(out.resolved) << out.value.dump();
  // The default recording folder depends on the temporary documents folder, so it is computed and
  // then dumped as JSON. That gives it the same quoting and escaping as the answer; the non-ASCII
  // part stays as UTF-8 on both sides.
  std::string dir = (t.paths.documents_dir / "Kestrovale" / "录音").string();
  EXPECT_EQ(
      out.value.dump(),
      R"({"speaker_diarization_enabled":false,"transcription_language":"auto","auto_start_enabled":false,)"
      R"("ui_locale":"system","ui_theme":"system","recording_source":{"kind":"microphone","device":null},)"
      R"("recording_dir":)" +
          nlohmann::json(dir).dump() + "}");
  auto update = t.core->invoke("get_software_update_settings");
  EXPECT_EQ(update.value.dump(), R"({"check_on_startup_enabled":true})");
}

// Each row is checked in four places: the setter's answer, the getter's answer, the stored value
// and the log. A setter answers with the value in its stored form, which can differ from what was
// sent.
TEST(GeneralSettingsCommands, SettersStoreAnswerAndLog) {
  struct Case {
    const char* setter;
    nlohmann::json args;
    // Ordered, because answers are compared as text. The default JSON type sorts its keys and
    // would dump device before kind, while the command answers with kind first.
    nlohmann::ordered_json answer;
    const char* getter;
    const char* file_key;  // in "general"
    // The complete list in order, with levels. An extra line from this target fails the case just
    // as a missing one does.
    std::vector<std::pair<log::Level, std::string>> logs;
  };
  // The recording source rows show how input is brought to one form. A missing device becomes
  // null, the array ["microphone","USB Mic"] is read by position as kind and device, and a device
  // sent along with systemAudio is dropped from both the answer and the file. The locale rows
  // accept an empty text and an unusual tag unchanged. Theme and language are logged with a
  // capital, as Dark or Yue, but answered and stored in lower case.
  const Case cases[] = {
      {"set_ui_locale",
       {{"uiLocale", ""}},
       "",
       "get_ui_locale",
       "ui_locale",
       {{log::Level::Info, "[general_settings][command] set_ui_locale ui_locale="}}},
      {"set_ui_locale",
       {{"uiLocale", "tlh-Latn"}},
       "tlh-Latn",
       "get_ui_locale",
       "ui_locale",
       {{log::Level::Info, "[general_settings][command] set_ui_locale ui_locale=tlh-Latn"}}},
      {"set_ui_theme",
       {{"uiTheme", "dark"}},
       "dark",
       "get_ui_theme",
       "ui_theme",
       {{log::Level::Info, "[general_settings][command] set_ui_theme ui_theme=Dark"}}},
      {"set_transcription_language",
       {{"language", "yue"}},
       "yue",
       "get_transcription_language",
       "transcription_language",
       {{log::Level::Info, "[settings][command] transcription_language_updated language=Yue"}}},
      {"set_transcription_language",
       {{"language", "fil"}},
       "fil",
       "get_transcription_language",
       "transcription_language",
       {{log::Level::Info, "[settings][command] transcription_language_updated language=Fil"}}},
      {"set_recording_source",
       {{"source", {{"kind", "microphone"}}}},
       nlohmann::ordered_json{{"kind", "microphone"}, {"device", nullptr}},
       "get_recording_source",
       "recording_source",
       {{log::Level::Info, "[settings][command] recording_source_updated system_audio=false"}}},
      {"set_recording_source",
       {{"source", {{"kind", "microphone"}, {"device", "USB Mic"}}}},
       nlohmann::ordered_json{{"kind", "microphone"}, {"device", "USB Mic"}},
       "get_recording_source",
       "recording_source",
       {{log::Level::Info, "[settings][command] recording_source_updated system_audio=false"}}},
      {"set_recording_source",
       {{"source", {{"kind", "microphoneAndSystemAudio"}}}},
       nlohmann::ordered_json{{"kind", "microphoneAndSystemAudio"}},
       "get_recording_source",
       "recording_source",
       {{log::Level::Info, "[settings][command] recording_source_updated system_audio=true"}}},
      {"set_recording_source",
       {{"source", nlohmann::json::array({"microphone", "USB Mic"})}},
       nlohmann::ordered_json{{"kind", "microphone"}, {"device", "USB Mic"}},
       "get_recording_source",
       "recording_source",
       {{log::Level::Info, "[settings][command] recording_source_updated system_audio=false"}}},
      {"set_recording_source",
       {{"source", nlohmann::json::array({"systemAudio"})}},
       nlohmann::ordered_json{{"kind", "systemAudio"}},
       "get_recording_source",
       "recording_source",
       {{log::Level::Info, "[settings][command] recording_source_updated system_audio=true"}}},
      {"set_recording_source",
       {{"source", {{"kind", "systemAudio"}, {"device", "ignored"}}}},
       nlohmann::ordered_json{{"kind", "systemAudio"}},
       "get_recording_source",
       "recording_source",
       {{log::Level::Info, "[settings][command] recording_source_updated system_audio=true"}}},
      {"set_speaker_diarization_enabled",
       {{"enabled", true}},
       true,
       "get_speaker_diarization_enabled",
       "speaker_diarization_enabled",
       {{log::Level::Info, "[settings][command] speaker_diarization_updated enabled=true"}}},
      {"set_recording_dir",
       {{"dir", "/no/such/录音 dir"}},
       "/no/such/录音 dir",
       "get_recording_dir",
       "recording_dir",
       {{log::Level::Info, "[settings][command] recording_dir_updated"},
        {log::Level::Debug, "[settings][command] recording_dir_updated dir=/no/such/录音 dir"}}},
  };
  // One core serves all rows, so a row starts from what the rows before it saved.
  TestCore t;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setter) + " " + c.args.dump());
    // Created inside the loop so that the records of one row do not leak into the next.
    log::ScopedCapture capture;
    // The recording folder's path is logged at Debug and would not be captured at Info. The level
    // outlives the capture, so it is put back right after the call and before the first ASSERT,
    // which could leave the test early and keep Debug on for the tests that follow.
    log::set_max_level(log::Level::Debug);
    auto out = t.core->invoke(c.setter, c.args);
    log::set_max_level(log::Level::Info);
    ASSERT_TRUE(out.resolved) << out.value.dump();
    EXPECT_EQ(out.value.dump(), c.answer.dump());
    auto got = t.core->invoke(c.getter);
    EXPECT_EQ(got.value.dump(), c.answer.dump());
    // The expected answer is ordered JSON and the file is read as default JSON, so it goes through
    // text to get the same type. Key order does not count in this comparison, unlike in the two
    // above.
    EXPECT_EQ(settings_file(t)["general"][c.file_key], nlohmann::json::parse(c.answer.dump()));
    std::vector<std::pair<log::Level, std::string>> mine;
    for (const auto& r : capture->records()) {
      // The getter ran under the same capture, and some getters log a line with this very target.
      // Those lines are dropped here so that the rest can be compared with the setter's list; they
      // have a test of their own below.
      if (r.target == kGeneralTarget &&
          r.message.find("[general_settings][command] get_") == std::string::npos) {
        mine.emplace_back(r.level, r.message);
      }
    }
    EXPECT_EQ(mine, c.logs);
  }
  // Nothing validated beyond the type: the folder was neither checked nor made.
  EXPECT_FALSE(std::filesystem::exists("/no/such"));
}

// Pins which getters write a line and which stay silent, so that adding or removing a log call in
// a getter is a deliberate change.
TEST(GeneralSettingsCommands, GettersLogWhereTheyShould) {
  TestCore t;
  struct Case {
    const char* getter;
    const char* log;  // nullptr: none
  };
  const Case cases[] = {
      {"get_ui_locale", "[general_settings][command] get_ui_locale"},
      {"get_ui_theme", "[general_settings][command] get_ui_theme"},
      {"get_general_settings", "[general_settings][command] get_general_settings"},
      {"get_recording_dir", nullptr},
      {"get_recording_source", nullptr},
      {"get_transcription_language", nullptr},
      {"get_speaker_diarization_enabled", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.getter);
    log::ScopedCapture capture;
    ASSERT_TRUE(t.core->invoke(c.getter).resolved);
    std::vector<std::string> lines;
    for (const auto& r : capture->records())
      if (r.target == kGeneralTarget) lines.push_back(r.message);
    // Comparing whole lists covers both kinds of row: a named line must appear exactly once and
    // alone, and a null entry requires that the target wrote nothing.
    EXPECT_EQ(lines, c.log ? std::vector<std::string>{c.log} : std::vector<std::string>{});
  }
}

// Arguments are decoded before a command does its work, so a bad one must leave no trace: the
// answer is a plain text that names the argument and the command, no log line is written, and
// neither the settings file nor the tray labels change.
TEST(GeneralSettingsCommands, BadArgumentsChangeNothing) {
  TestCore t;
  auto before = settings_file(t);
  struct Case {
    const char* command;
    nlohmann::json args;
    // Null for the row whose message lists the accepted languages. That row is compared by its
    // beginning, so the list can grow without touching this test.
    const char* text;
  };
  // Names are matched with their case, so Dark, ZH and Microphone are unknown variants. In the
  // array form of a source the kind is taken off before the elements are counted: ["microphone"]
  // is reported as length 0 and ["microphone",null,"extra"] as length 2, where 1 is wanted.
  // Numbers are not turned into booleans, as the row with 0 shows, and neither is the text "true".
  const Case cases[] = {
      {"set_auto_start_enabled", nlohmann::json::object(),
       "invalid args `enabled` for command `set_auto_start_enabled`: command "
       "set_auto_start_enabled "
       "missing required key enabled"},
      {"set_speaker_diarization_enabled",
       {{"enabled", "true"}},
       "invalid args `enabled` for command `set_speaker_diarization_enabled`: invalid type: string "
       "\"true\", expected a boolean"},
      {"set_ui_theme",
       {{"uiTheme", "Dark"}},
       "invalid args `uiTheme` for command `set_ui_theme`: unknown variant `Dark`, expected one of "
       "`system`, `light`, `dark`"},
      {"set_transcription_language", {{"language", "ZH"}}, nullptr},
      {"set_recording_source",
       {{"source", {{"device", "x"}}}},
       "invalid args `source` for command `set_recording_source`: missing field `kind`"},
      {"set_recording_source",
       {{"source", {{"kind", "bluetooth"}}}},
       "invalid args `source` for command `set_recording_source`: unknown variant `bluetooth`, "
       "expected one of `microphone`, `systemAudio`, `microphoneAndSystemAudio`"},
      {"set_recording_source",
       {{"source", {{"kind", "microphone"}, {"device", 3}}}},
       "invalid args `source` for command `set_recording_source`: invalid type: integer `3`, "
       "expected a string"},
      {"set_recording_source",
       {{"source", nlohmann::json::array({"microphone"})}},
       "invalid args `source` for command `set_recording_source`: invalid length 0, expected "
       "struct variant RecordingSource::Microphone with 1 element"},
      {"set_recording_source",
       {{"source", nlohmann::json::array({"microphone", nullptr, "extra"})}},
       "invalid args `source` for command `set_recording_source`: invalid length 2, expected "
       "struct variant RecordingSource::Microphone with 1 element"},
      {"set_recording_source",
       {{"source", nlohmann::json::array({"Microphone", nullptr})}},
       "invalid args `source` for command `set_recording_source`: unknown variant `Microphone`, "
       "expected one of `microphone`, `systemAudio`, `microphoneAndSystemAudio`"},
      {"set_recording_source",
       {{"source", "microphone"}},
       "invalid args `source` for command `set_recording_source`: invalid type: string "
       "\"microphone\", expected internally tagged enum RecordingSource"},
      {"set_ui_locale",
       {{"uiLocale", nullptr}},
       "invalid args `uiLocale` for command `set_ui_locale`: invalid type: null, expected a "
       "string"},
      {"set_recording_dir",
       {{"path", "/x"}},
       "invalid args `dir` for command `set_recording_dir`: command set_recording_dir missing "
       "required key dir"},
      {"set_update_check_on_startup_enabled",
       {{"enabled", 0}},
       "invalid args `enabled` for command `set_update_check_on_startup_enabled`: invalid type: "
       "integer `0`, expected a boolean"},
      {"open_permission_settings",
       {{"permission", "Microphone"}},
       "invalid args `permission` for command `open_permission_settings`: unknown variant "
       "`Microphone`, expected `microphone` or `systemAudio`"},
      {"set_tray_menu_labels",
       {{"mainWindow", "主窗口"}},
       "invalid args `quit` for command `set_tray_menu_labels`: command set_tray_menu_labels "
       "missing "
       "required key quit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    log::ScopedCapture capture;
    auto out = t.core->invoke(c.command, c.args);
    ASSERT_TRUE(out.rejected());
    if (c.text) {
      EXPECT_EQ(out.text(), c.text);
    } else {
      // Searching backwards from position 0 can only match at the start, so a result of 0 means
      // the message begins with this text.
      EXPECT_EQ(out.text().rfind(std::string("invalid args `language` for command `") + c.command +
                                     "`: unknown variant `ZH`, expected one of `auto`, `zh`, ",
                                 0),
                0u)
          << out.text();
    }
    // The streamed part is evaluated only when the check fails, and then there is at least one
    // record, so taking the first element is in range.
    EXPECT_TRUE(capture->records().empty()) << "nothing logged: " << capture->records()[0].message;
  }
  EXPECT_EQ(settings_file(t), before);
  // The last row sent a valid mainWindow but no quit. The label is still the default, which shows
  // that nothing is applied until all arguments have been decoded.
  EXPECT_EQ(t.core->tray_menu().text("main_window"), "Main window");
}

// A setter whose save fails must answer with the write error, keep the former value for later
// reads and not log that the setting was updated.
TEST(GeneralSettingsCommands, AFailedSaveAnswers412002AndKeepsTheOldValue) {
  struct Case {
    const char* setter;
    nlohmann::json args;
    // Null for the recording folder, whose old value depends on the temporary folder and cannot
    // stand in the table. It is read before the loop and compared after it.
    const char* getter;
    nlohmann::ordered_json old_value;
    // Text of the line that reports success, which would be misleading after a failed save. Rows
    // holding zzz single out no such line.
    const char* after_line;  // must not appear
  };
  const Case cases[] = {
      {"set_speaker_diarization_enabled",
       {{"enabled", true}},
       "get_speaker_diarization_enabled",
       false,
       "speaker_diarization_updated"},
      {"set_transcription_language",
       {{"language", "en"}},
       "get_transcription_language",
       "auto",
       "transcription_language_updated"},
      {"set_recording_source",
       {{"source", {{"kind", "systemAudio"}}}},
       "get_recording_source",
       nlohmann::ordered_json{{"kind", "microphone"}, {"device", nullptr}},
       "recording_source_updated"},
      {"set_recording_dir", {{"dir", "/elsewhere"}}, nullptr, nullptr, "recording_dir_updated"},
      {"set_ui_locale", {{"uiLocale", "ja"}}, "get_ui_locale", "system", "zzz"},
      {"set_ui_theme", {{"uiTheme", "light"}}, "get_ui_theme", "system", "zzz"},
      {"set_update_check_on_startup_enabled",
       {{"enabled", false}},
       "get_software_update_settings",
       nlohmann::ordered_json{{"check_on_startup_enabled", true}},
       "zzz"},
  };
  TestCore t;
  auto dir_before = t.core->invoke("get_recording_dir").value;
  // Done after the core has started and the folder was read, so the start itself still had a
  // usable settings file.
  break_settings_file(t);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setter);
    log::ScopedCapture capture;
    log::set_max_level(log::Level::Debug);
    auto out = t.core->invoke(c.setter, c.args);
    log::set_max_level(log::Level::Info);
    ASSERT_TRUE(out.rejected());
    // The answer carries a fixed code and message. The cause of the failure is left to the log
    // line checked below.
    EXPECT_EQ(out.value.dump(), R"({"code":"412002","message":"设置写入失败"})");
    EXPECT_TRUE(capture->matching(c.after_line).empty());
    // Exactly one line, so a command that logged the same failure again on its way out would be
    // caught.
    EXPECT_EQ(capture->matching("[settings][repository] write_failed error=").size(), 1u)
        << "logged once, by the store";
    if (c.getter) {
      EXPECT_EQ(t.core->invoke(c.getter).value.dump(), c.old_value.dump());
    }
  }
  EXPECT_EQ(t.core->invoke("get_recording_dir").value, dir_before);
  // The obstacle must still be there. If a save had cleared the folder away, the cases would no
  // longer have tested a failure.
  EXPECT_TRUE(std::filesystem::is_directory(t.paths.data_dir / "settings.json" / "keep"));
}

// Turning the check off lasts for the current run: it is saved and read back as false, but after a
// restart both the answer and the file say true. The file is read too, so the return to true is
// not merely something the getter reports.
TEST(UpdateSettingsCommands, TheCheckIsOnAgainAfterARestart) {
  TestCore t;
  log::ScopedCapture capture;
  auto out = t.core->invoke("set_update_check_on_startup_enabled", {{"enabled", false}});
  ASSERT_TRUE(out.resolved);
  EXPECT_EQ(out.value.dump(), R"({"check_on_startup_enabled":false})");
  EXPECT_EQ(settings_file(t)["software_update"]["check_on_startup_enabled"], false);
  auto lines =
      capture->matching("[settings][command] set_update_check_on_startup_enabled enabled=false");
  // An ASSERT, because the next line takes the first element and an empty list must stop the test
  // before that.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, kUpdateTarget);
  EXPECT_EQ(t.core->invoke("get_software_update_settings").value.dump(),
            R"({"check_on_startup_enabled":false})");
  EXPECT_EQ(capture->matching("[settings][command] get_software_update_settings").size(), 1u);
  // Starts the core again over the same folders, so the false saved above is what the new start
  // finds.
  t.restart();
  EXPECT_EQ(t.core->invoke("get_software_update_settings").value.dump(),
            R"({"check_on_startup_enabled":true})");
  EXPECT_EQ(settings_file(t)["software_update"]["check_on_startup_enabled"], true);
}

// Both accepted names pass decoding and then get the command's own coded error. A name outside
// this pair fails earlier with a plain text, as the bad argument table shows.
TEST(PermissionCommand, AlwaysAnswersUnsupported) {
  TestCore t;
  for (const char* permission : {"microphone", "systemAudio"}) {
    log::ScopedCapture capture;
    auto out = t.core->invoke("open_permission_settings", {{"permission", permission}});
    ASSERT_TRUE(out.rejected());
    EXPECT_EQ(out.value.dump(), R"({"code":"415005","message":"当前设备暂不支持录音"})");
    EXPECT_TRUE(capture->records().empty()) << "nothing logged";
  }
}

// Asking for the general settings also looks at the real autostart entry. When that disagrees with
// the stored flag, the answer follows the entry and the flag is corrected on disk, so this getter
// can write.
TEST(AutostartCommands, TheEntryRemovedOutsideIsNoticedOnce) {
  TestCore t;  // the real XDG entry under the temporary config folder
  auto entry = t.paths.config_dir / "autostart" / "com.kestrovale.desktop.desktop";
  auto on = t.core->invoke("set_auto_start_enabled", {{"enabled", true}});
  ASSERT_TRUE(on.resolved) << on.value.dump();
  EXPECT_EQ(on.value["auto_start_enabled"], true);
  EXPECT_TRUE(std::filesystem::is_regular_file(entry));
  EXPECT_EQ(settings_file(t)["general"]["auto_start_enabled"], true);

  // Stands for a user or another program deleting the entry while the core runs; the stored flag
  // still says true at this point.
  std::filesystem::remove(entry);
  {
    // Separate blocks give the two calls separate captures, so each count of saves belongs to a
    // single call. The first call has to save once to correct the flag, and the second finds both
    // sides equal and must not write.
    log::ScopedCapture capture;
    auto first = t.core->invoke("get_general_settings");
    ASSERT_TRUE(first.resolved);
    EXPECT_EQ(first.value["auto_start_enabled"], false);
    EXPECT_EQ(settings_file(t)["general"]["auto_start_enabled"], false);
    EXPECT_EQ(capture->matching("[settings] saved").size(), 1u);
  }
  {
    log::ScopedCapture capture;
    auto second = t.core->invoke("get_general_settings");
    ASSERT_TRUE(second.resolved);
    EXPECT_EQ(second.value["auto_start_enabled"], false);
    EXPECT_TRUE(capture->matching("[settings] saved").empty()) << "the second call writes nothing";
  }
  // The entry is already gone here, so this also checks that switching off something that is off
  // succeeds and does not report a missing file.
  auto off = t.core->invoke("set_auto_start_enabled", {{"enabled", false}});
  ASSERT_TRUE(off.resolved);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

// The presence of the entry is not enough to count as on. A file that is there but marked off must
// read as off, and turning it on must rewrite its text and not stop at finding the file.
TEST(AutostartCommands, AnEntrySwitchedOffByTheDesktopReadsAsOffAndTurningOnWritesItOn) {
  TestCore t;  // the real XDG entry under the temporary config folder
  auto entry = t.paths.config_dir / "autostart" / "com.kestrovale.desktop.desktop";
  ASSERT_TRUE(t.core->invoke("set_auto_start_enabled", {{"enabled", true}}).resolved);
  // The second pass relies on the first having turned the entry on again, since it looks for the
  // same enabled line in the file.
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    SCOPED_TRACE(off);
    // The desktop's own switch keeps the entry and marks it off.
    std::string text = kv::testing::read_file(entry);
    // Includes the line break so that the full line is swapped. If the entry did not hold this
    // line, find would return npos and replace would throw, failing the test at that spot.
    const std::string on_line = "X-GNOME-Autostart-enabled=true\n";
    text.replace(text.find(on_line), on_line.size(), std::string(off) + "\n");
    kv::testing::write_file(entry, text);

    auto read = t.core->invoke("get_general_settings");
    ASSERT_TRUE(read.resolved) << read.value.dump();
    EXPECT_EQ(read.value["auto_start_enabled"], false);
    EXPECT_EQ(settings_file(t)["general"]["auto_start_enabled"], false);

    auto on = t.core->invoke("set_auto_start_enabled", {{"enabled", true}});
    ASSERT_TRUE(on.resolved) << on.value.dump();
    EXPECT_EQ(on.value["auto_start_enabled"], true);
    EXPECT_EQ(settings_file(t)["general"]["auto_start_enabled"], true);
    // Looks at the entry itself, because the answer and the stored flag could say on while the off
    // mark was still in the file.
    EXPECT_EQ(kv::testing::read_file(entry).find(off), std::string::npos) << "the entry is on again";
  }
}

// The flag that is stored is what the system reports after the change, not what was asked for. If
// switching or reading fails, the command is rejected and the stored flag keeps its last good
// value.
TEST(AutostartCommands, TheStoredFlagFollowsTheSystemAndFailuresKeepIt) {
  auto fake = std::make_shared<FakeAutostart>();
  // The callback changes the options before the core is built from them. The test keeps its own
  // pointer to the same object and can alter its behaviour while the core is running.
  TestCore t([&](AppCoreOptions& o) { o.autostart = fake; });

  // The system keeps it off: answered and stored as off, without an error.
  fake->ignore_enable = true;
  // Enabling reports no error but has no effect, so the value read back is false. That is a normal
  // answer, and the caller learns the real state from it.
  auto ignored = t.core->invoke("set_auto_start_enabled", {{"enabled", true}});
  ASSERT_TRUE(ignored.resolved);
  EXPECT_EQ(ignored.value["auto_start_enabled"], false);
  fake->ignore_enable = false;
  // Sets the starting point for the table: the stored flag is true, so a failure that wrongly
  // stored false would be seen in the check at the end of each case.
  ASSERT_TRUE(t.core->invoke("set_auto_start_enabled", {{"enabled", true}}).resolved);
  EXPECT_EQ(settings_file(t)["general"]["auto_start_enabled"], true);

  struct Case {
    const char* name;
    // Run inside the loop and not while the table is built, because the fake is shared and a
    // failure set up too early would hit the wrong case.
    std::function<void()> arrange;
    const char* command;
    nlohmann::json args;
    const char* wire;
    const char* warn;
  };
  // The last two rows give the same code by different paths. In one, a plain read fails; in the
  // other, enabling works and the read that follows it fails, which is reported as a read error
  // and not as an enable error.
  const Case cases[] = {
      {"enable fails",
       [&] { fake->enable_error = "disk on fire"; },
       "set_auto_start_enabled",
       {{"enabled", true}},
       R"({"code":"413002","message":"启用开机自启动失败"})",
       "[general_settings][command] autostart_enable_failed error=disk on fire"},
      {"disable fails",
       [&] { fake->disable_error = "no such key"; },
       "set_auto_start_enabled",
       {{"enabled", false}},
       R"({"code":"413003","message":"关闭开机自启动失败"})",
       "[general_settings][command] autostart_disable_failed error=no such key"},
      {"read fails", [&] { fake->read_error = "unreadable"; }, "get_general_settings",
       nlohmann::json::object(), R"({"code":"413001","message":"读取开机自启动状态失败"})",
       "[general_settings][command] autostart_read_failed error=unreadable"},
      {"read-back fails",
       [&] { fake->read_error = "gone"; },
       "set_auto_start_enabled",
       {{"enabled", true}},
       R"({"code":"413001","message":"读取开机自启动状态失败"})",
       "[general_settings][command] autostart_read_failed error=gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Errors stay set on the fake until they are reset. Without this, the error from the first row
    // would still make enabling fail in the last row, which would then answer 413002 in place of
    // 413001.
    fake->enable_error.reset();
    fake->disable_error.reset();
    fake->read_error.reset();
    c.arrange();
    log::ScopedCapture capture;
    auto out = t.core->invoke(c.command, c.args);
    ASSERT_TRUE(out.rejected());
    EXPECT_EQ(out.value.dump(), c.wire);
    auto warns = capture->matching(c.warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].level, log::Level::Warn);
    // The lookup above may match a part of a line. Equality makes sure that nothing comes before
    // or after the expected text.
    EXPECT_EQ(warns[0].message, c.warn);
    EXPECT_EQ(settings_file(t)["general"]["auto_start_enabled"], true) << "the stored flag stays";
  }
}

// Also covers the order of the start steps: the tray state alone does not make the label command
// usable, since the command asks for state that is registered later.
TEST(TrayMenuCommand, LabelsAreKeptAndAFailureStopsAtItsItem) {
  struct View : tray::TrayMenuView {
    Result<void, std::string> set_item_text(std::string_view id, const std::string& text) override {
      // Noted before the failure is decided, so the list shows the attempts and includes the one
      // that failed.
      seen.push_back(std::string(id) + "=" + text);
      if (fail_on == id) return Err(std::string("menu item is gone"));
      return {};
    }
    std::vector<std::string> seen;
    std::string fail_on;
  };
  auto view = std::make_shared<View>();
  // False holds back the start steps, which leaves the test free to create the tray state with its
  // own view and to try the command before the rest is in place.
  TestCore t({}, false);
  ASSERT_TRUE(t.core->create_tray_state(view).ok());
  auto early = t.core->invoke("set_tray_menu_labels", {{"mainWindow", "a"}, {"quit", "b"}});
  EXPECT_EQ(early.text(),
            "state not managed for field `state` on command `set_tray_menu_labels`. You must call "
            "`.manage()` before using this command");
  // The remaining steps in the order the start needs them; each is asserted because the later ones
  // build on it.
  ASSERT_TRUE(t.core->open_database().ok());
  ASSERT_TRUE(t.core->init_modules().ok());
  ASSERT_TRUE(t.core->register_states().ok());

  // An empty label is a value like any other: it is passed to the view and kept, and no default
  // takes its place.
  auto ok = t.core->invoke("set_tray_menu_labels", {{"mainWindow", "主窗口"}, {"quit", ""}});
  ASSERT_TRUE(ok.resolved);
  EXPECT_TRUE(ok.value.is_null());
  EXPECT_EQ(t.core->tray_menu().text("main_window"), "主窗口");
  EXPECT_EQ(t.core->tray_menu().text("quit"), "");
  // Fixes the order in which the items are set, main_window before quit. The failure case below
  // depends on it.
  EXPECT_EQ(view->seen, (std::vector<std::string>{"main_window=主窗口", "quit="}));

  // Forgets the calls of the successful run, so the list compared below holds just the failing
  // one.
  view->seen.clear();
  view->fail_on = "main_window";
  log::ScopedCapture capture;
  auto failed =
      t.core->invoke("set_tray_menu_labels", {{"mainWindow", "Fenster"}, {"quit", "Ende"}});
  ASSERT_TRUE(failed.rejected());
  EXPECT_EQ(failed.value.dump(), R"({"code":"400900","message":"系统内部错误"})");
  EXPECT_EQ(view->seen, (std::vector<std::string>{"main_window=Fenster"})) << "quit untouched";
  // Still the empty text from the successful call and not Ende, so the command stopped at the
  // first item that failed and did not go on to the next.
  EXPECT_EQ(t.core->tray_menu().text("quit"), "");
  // The page gets a general error, while the view's own message is kept in the log for whoever
  // looks into it.
  ASSERT_EQ(capture->matching("[system][error] internal source=menu item is gone").size(), 1u);
}

// The command resolves with null whether or not the event is recorded, so the page cannot tell a
// dropped event from a kept one. A missing argument is still an error.
TEST(TrackEventCommand, ResolvesNullAndRecordsOnlyKnownEvents) {
  auto recorder = std::make_shared<analytics::RecordingAnalytics>();
  TestCore t([&](AppCoreOptions& o) { o.analytics = recorder; });
  struct Case {
    nlohmann::json args;
    bool recorded;
  };
  // Names and formats must match exactly, so a capital or a space around them drops the event.
  // Null props count as present but are not accepted as an object, even for result_copy, which
  // needs no values. The last row shows that a format written as an object with a single key and a
  // null value is read as that key.
  const Case cases[] = {
      {{{"name", "result_copy"}, {"props", nlohmann::json::object()}}, true},
      {{{"name", "result_export"}, {"props", {{"format", "srt"}, {"extra", 1}}}}, true},
      {{{"name", "recording_fail"}, {"props", {{"error_code", "permission_screen"}}}}, true},
      {{{"name", "result_export"}, {"props", {{"format", "pdf"}}}}, false},
      {{{"name", "recording_fail"}, {"props", nullptr}}, false},
      {{{"name", "no_such_event"}, {"props", nlohmann::json::object()}}, false},
      {{{"name", "result_copy"}, {"props", nullptr}}, false},
      {{{"name", "Result_copy"}, {"props", nlohmann::json::object()}}, false},
      {{{"name", " result_copy "}, {"props", nlohmann::json::object()}}, false},
      {{{"name", "result_export"}, {"props", {{"format", "SRT"}}}}, false},
      {{{"name", "result_export"}, {"props", {{"format", " srt"}}}}, false},
      {{{"name", "result_export"}, {"props", {{"format", {{"docx", nullptr}}}}}}, true},
  };
  // The start's own "app_open" comes first.
  ASSERT_EQ(recorder->events().size(), 1u);
  EXPECT_EQ(recorder->events()[0].name, "app_open");
  // Starts at 1 to count the event from the start. Four of the rows are recorded, so the total
  // ends at 5.
  std::size_t expected = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto out = t.core->invoke("track_event", c.args);
    ASSERT_TRUE(out.resolved);
    EXPECT_TRUE(out.value.is_null());
    // Adds 1 for true and 0 for false, so the next line checks both that known events arrive and
    // that the others leave the count alone.
    expected += c.recorded;
    EXPECT_EQ(recorder->events().size(), expected);
  }
  // Index 0 is the start's event and 1 is result_copy, which makes 2 the first export. The extra
  // key sent with it is gone: only known properties are kept.
  EXPECT_EQ(recorder->events()[2].props.dump(), R"({"format":"srt"})");
  EXPECT_EQ(recorder->events().back().props.dump(), R"({"format":"docx"})");
  auto missing = t.core->invoke("track_event", {{"name", "result_copy"}});
  EXPECT_EQ(missing.text(),
            "invalid args `props` for command `track_event`: command track_event missing required "
            "key props");
  // The rejected call must not have recorded anything, although its event name is a known one.
  EXPECT_EQ(recorder->events().size(), expected);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// A path from the page with a NUL inside is refused before anything reads it:
// the system would take the text before the NUL, which names another file or folder.
TEST(PageCommands, APathHoldingNulIsRefusedBeforeAnyCheck) {
  namespace fs = std::filesystem;
  using namespace std::string_literals;
  testing::TestCore t;
  // The part before the NUL has to name a real file; otherwise the import could be refused simply
  // because the file is missing.
  testing::write_file(t.dir / "a.wav", "RIFF");
  log::ScopedCapture logs;
  const std::string recording_dir = t.core->invoke("get_recording_dir").value.get<std::string>();
  // The s suffix on the literals in the table is essential. "\0.mp3"s is a string of 5 characters
  // starting with the NUL, while the plain literal would be read as an empty C string and the path
  // would lose the part under test. The codes differ because each command reports the refusal as
  // its own kind of error.
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string code;
  } cases[] = {
      // "a.wav\0.mp3" has a supported extension and a.wav exists.
      {"import_media", {{"paths", {(t.dir / "a.wav").string() + "\0.mp3"s}}}, "408008"},
      {"set_recording_dir", {{"dir", (t.dir / "rec").string() + "\0/x"s}}, "412002"},
      {"change_model_root", {{"newRoot", (t.dir / "models").string() + "\0/x"s}}, "411900"},
      {"export_logs", {{"path", (t.dir / "planted.sh").string() + "\0.txt"s}}, "400001"},
  };
  for (const auto& c : cases) {
    auto r = t.core->invoke(c.command, c.args);
    ASSERT_TRUE(r.rejected()) << c.command << " " << r.value.dump();
    EXPECT_EQ(r.code(), c.code) << c.command;
  }
  // The log shows the NUL as the four visible characters \x00, so the line is not cut there and
  // the rest of the path can be read.
  EXPECT_EQ(logs->matching("[task][service] skip path holding NUL path=" +
                           (t.dir / "a.wav").string() + "\\x00.mp3")
                .size(),
            1u);
  EXPECT_EQ(t.core->invoke("list_active_tasks").value.size(), 0u);
  EXPECT_EQ(t.core->invoke("get_recording_dir").value, recording_dir);
  // These three names are what the system would have used after cutting the paths at the NUL. None
  // of them may exist, which shows that nothing was created before the refusal.
  EXPECT_FALSE(fs::exists(t.dir / "rec"));
  EXPECT_FALSE(fs::exists(t.dir / "models"));
  EXPECT_FALSE(fs::exists(t.dir / "planted.sh"));
  // Read from disk, since a value could be kept out of the getter's answer and still have been
  // saved.
  const auto file = nlohmann::json::parse(testing::read_file(t.paths.data_dir / "settings.json"));
  EXPECT_EQ(file["general"]["recording_dir"], recording_dir);
  // The model folder is compared with the cut path, because that is the value a careless
  // conversion would have stored.
  EXPECT_NE(file["model"]["model_root"], (t.dir / "models").string());
}

TEST(ExportLogsCommand, BundlesTheLogFolderIntoTheChosenFile) {
  testing::TestCore t;
  testing::write_file(t.paths.log_dir / "Kestrovale.log", "line one\n");
  testing::write_file(t.paths.log_dir / "crash.log", "--- panic ---\n");
  auto target = t.dir / "export";
  std::filesystem::create_directories(target);
  // As the page does: the save dialog chooses the file, then the export writes it.
  platform::services::FileScope chosen;
  // The core receives a plain pointer to a local. It is declared after t and so destroyed before
  // it, which is why the pointer is taken back at the end of the test.
  t.core->shell_paths().attach_save_targets(&chosen);
  auto admitted = chosen.admit_save_target(target / "logs.txt");
  ASSERT_TRUE(admitted) << admitted.error().message();
  // The command gets the path as the scope returned it, since that is the text the choice was
  // recorded for.
  auto out = t.core->invoke("export_logs", {{"path", *admitted}});
  ASSERT_TRUE(out.resolved) << out.value.dump();
  EXPECT_TRUE(out.value.is_null());
  auto text = testing::read_file(target / "logs.txt");
  // Each log file is written as a heading with its name, followed by its text. The sections are
  // searched for one by one, so their order is left open here.
  EXPECT_NE(text.find("===== Kestrovale.log =====\nline one\n"), std::string::npos) << text;
  EXPECT_NE(text.find("===== crash.log =====\n--- panic ---\n"), std::string::npos) << text;
  // A folder where the file should go: the file error.
  auto failed = t.core->invoke("export_logs", {{"path", target.string()}});
  ASSERT_TRUE(failed.rejected());
  EXPECT_EQ(failed.value.dump(), R"({"code":"400001","message":"文件读写失败"})");
  t.core->shell_paths().attach_save_targets(nullptr);
}

// The export writes only a file a save dialog chose, as a new file that takes
// its name: never one the page names on its own, never through a NUL-cut name
// or a link, never into an existing file's bytes, never into the log folder.
TEST(ExportLogsCommand, WritesOnlyAChosenTargetAndNeverIntoAnotherFile) {
  namespace fs = std::filesystem;
  using namespace std::string_literals;
  testing::TestCore t;
  testing::write_file(t.paths.log_dir / "Kestrovale.log", "line one\n");
  // The exact output for a single log file: the heading, the text with its own line break and one
  // empty line to close the section.
  const std::string bundle = "===== Kestrovale.log =====\nline one\n\n";
  const fs::path out = t.dir / "out";
  fs::create_directories(out);
  platform::services::FileScope chosen;
  t.core->shell_paths().attach_save_targets(&chosen);
  // Stands for the save dialog. ASSERT cannot be used in a lambda that returns a value, so a
  // refused choice is reported by EXPECT and an empty path is returned.
  auto choose = [&](const fs::path& p) {
    auto c = chosen.admit_save_target(p);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : std::string();
  };

  // A file another name shares (a hard link): replaced by a new file, the other name keeps its
  // bytes.
  testing::write_file(out / "kept.txt", "the user's own text");
  // Both names now lead to the same bytes. Writing into shared.txt in place would change kept.txt
  // as well, so the check on kept.txt further down shows that a new file took the name.
  fs::create_hard_link(out / "kept.txt", out / "shared.txt");
  const std::string shared = choose(out / "shared.txt");
  // A chosen file that became a link to another file afterwards.
  testing::write_file(out / "victim.txt", "not to be touched");
  // Chosen while no such file exists; the link is created afterwards. The order matters, because
  // the case is about a target that changes between the choice and the export.
  const std::string relinked = choose(out / "relinked.txt");
  fs::create_symlink(out / "victim.txt", out / "relinked.txt");
  // Chosen inside the log folder.
  const std::string in_logs = choose(t.paths.log_dir / "export.txt");

  struct Case {
    const char* what;
    std::string path;
    // True for the one row that may succeed. The others must give the same file error and log one
    // line with the cause.
    bool written;
  } cases[] = {
      {"a file no dialog chose", (out / "never chosen.txt").string(), false},
      {"a NUL in the name", (out / "planted.sh").string() + "\0.txt"s, false},
      {"a chosen file that became a link", relinked, false},
      {"a chosen file inside the log folder", in_logs, false},
      {"a chosen file with a second name", shared, true},
  };
  for (const auto& c : cases) {
    log::ScopedCapture logs;
    auto r = t.core->invoke("export_logs", {{"path", c.path}});
    if (c.written) {
      ASSERT_TRUE(r.resolved) << c.what << " " << r.value.dump();
      EXPECT_EQ(testing::read_file(c.path), bundle) << c.what;
    } else {
      ASSERT_TRUE(r.rejected()) << c.what;
      EXPECT_EQ(r.value.dump(), R"({"code":"400001","message":"文件读写失败"})") << c.what;
      EXPECT_EQ(logs->matching("[system][error] file source=").size(), 1u) << c.what;
    }
  }
  EXPECT_FALSE(fs::exists(out / "never chosen.txt"));
  EXPECT_FALSE(fs::exists(out / "planted.sh"));
  EXPECT_EQ(testing::read_file(out / "victim.txt"), "not to be touched");
  // The link itself must still be there: the export is refused, and neither follows the link nor
  // replaces it.
  EXPECT_TRUE(fs::is_symlink(out / "relinked.txt"));
  EXPECT_FALSE(fs::exists(t.paths.log_dir / "export.txt"));
  EXPECT_EQ(testing::read_file(out / "kept.txt"), "the user's own text");
  // Nothing else was left beside the targets (no half-written new file).
  std::size_t entries = 0;
  // Counts the direct children of the folder, so a temporary file left by a refused or finished
  // export would raise the number.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(out)) ++entries;
  EXPECT_EQ(entries, 4u);  // kept, shared, victim, relinked
  t.core->shell_paths().attach_save_targets(nullptr);
}

// The program's own files are never an export's target, even when a save
// dialog chose one: the database or the settings replaced by log text would
// lose the history at the next start.
TEST(ExportLogsCommand, NeverReplacesTheProgramsOwnFiles) {
  namespace fs = std::filesystem;
  testing::TestCore t;
  testing::write_file(t.paths.log_dir / "Kestrovale.log", "line one\n");
  platform::services::FileScope chosen;
  t.core->shell_paths().attach_save_targets(&chosen);
  const fs::path db = t.paths.data_dir / "kestrovale.db";
  const fs::path settings = t.paths.data_dir / "settings.json";
  // Makes sure there is a database to protect; without it the comparison at the end would say
  // nothing.
  ASSERT_TRUE(fs::exists(db));
  const std::string db_bytes = testing::read_file(db);
  const std::string settings_bytes = testing::read_file(settings);
  // The folder is created first so that the refusal of the file inside it cannot come from a
  // missing parent folder.
  fs::create_directories(t.paths.data_dir / "models");
  // The third path names a file that does not exist yet. It is refused as well, so the rule covers
  // new files in the models folder and not just the replacing of existing ones.
  for (const fs::path& p : {db, settings, t.paths.data_dir / "models" / "logs.txt"}) {
    SCOPED_TRACE(p.string());
    auto admitted = chosen.admit_save_target(p);
    // The scope accepts these paths, which places the refusal in the export command and not in the
    // choice of the target.
    ASSERT_TRUE(admitted) << admitted.error().message();
    log::ScopedCapture logs;
    auto r = t.core->invoke("export_logs", {{"path", *admitted}});
    ASSERT_TRUE(r.rejected()) << r.value.dump();
    EXPECT_EQ(r.value.dump(), R"({"code":"400001","message":"文件读写失败"})");
    // The file errors of the export share one answer, so only the log text proves that this rule
    // refused the path and not, for example, a failed write.
    EXPECT_EQ(logs->matching("[system][error] file source=the export cannot replace the "
                             "program's own files: " +
                             *admitted)
                  .size(),
              1u);
  }
  EXPECT_EQ(testing::read_file(db), db_bytes);
  EXPECT_EQ(testing::read_file(settings), settings_bytes);
  EXPECT_FALSE(fs::exists(t.paths.data_dir / "models" / "logs.txt"));
  t.core->shell_paths().attach_save_targets(nullptr);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// Checks the first start step alone: it must return an error and not throw or end the program, and
// the core must remain able to answer commands afterwards.
TEST(AppCoreSteps, ADatabaseThatCannotOpenStopsTheStart) {
  testing::TestCore t({}, false);
  // Whatever is at the data path has to be cleared before a plain file can take its place, and the
  // parent folder must exist for that file to be written. With a file there, the database folder
  // cannot be created.
  std::filesystem::remove_all(t.paths.data_dir);
  std::filesystem::create_directories(t.paths.data_dir.parent_path());
  testing::write_file(t.paths.data_dir, "a file where the data folder belongs");
  auto s = t.core->open_database();
  ASSERT_FALSE(s.ok());
  // Only the beginning is compared, because the rest is the cause of the failure and its wording
  // depends on the system.
  EXPECT_EQ(s.error().rfind("failed to initialize database: failed to create db dir: ", 0), 0u)
      << s.error();
  // Commands that need a state are refused until it is registered.
  auto out = t.core->invoke("get_ui_theme");
  // The same text as for the tray command before registration, with the command's name filled in,
  // so the refusal comes from the general handling of commands and not from this one.
  EXPECT_EQ(out.text(),
            "state not managed for field `state` on command `get_ui_theme`. You must call "
            "`.manage()` before using this command");
}

}  // namespace
}  // namespace kv
