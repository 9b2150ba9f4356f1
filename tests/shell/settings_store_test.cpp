/*
 * Runs the settings store against real files in a temporary folder and checks what a start, a
 * change, a failure and a crash leave behind. A test prepares the data folder, calls load() as one
 * start of the app, and compares up to three views of the outcome: the manager's snapshot, the
 * file on disk and the captured log lines. Tests built on a table of cases empty the data folder
 * before each case. Failures are told apart by code, 412001 for reading and 412002 for creating or
 * writing, with the precise cause in a separate detail text. One test kills a child process in the
 * middle of its saves.
 */
#include "settings/settings_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "base/random.h"
#include "base/test_support.h"
#include "base/uuid.h"
#include "platform/child_process.h"
#include "runtime/runtime.h"
#include "settings/ai_presets.h"
#include "settings/settings_json.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The search goes on after the inserted text, so a replacement that itself contains `from` is not
// replaced again. `from` must not be empty: an empty text is found at every position and the loop
// would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
    s.replace(p, from.size(), to);
  return s;
}

// Looks at the folder itself and not below it, and throws if the folder is missing. The order is
// whatever the file system gives, so callers use just the number of names. The prefix is wider
// than the pattern the store cleans up, which catches a leftover under another ".tmp" name too.
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".tmp")) out.push_back(e.path().filename());
  return out;
}

std::size_t count(const log::CaptureSink& sink, std::string_view needle) {
  return sink.matching(needle).size();
}

// A valid file with every section, for the cases that change one thing.
std::string full_file(const std::string& general_extra = "", int schema = 6,
                      const std::string& model = "sensevoice-small", bool update_check = true) {
  return fmt::format(R"({{
  "schema_version": {},
  "general": {{
    "auto_start_enabled": false{}
  }},
  "model": {{
    "model_root": "/m",
    "default_asr_model_id": "{}"
  }},
  "mcp": {{
    "enabled": true
  }},
  "software_update": {{
    "check_on_startup_enabled": {}
  }},
  "ai": {{
    "default_model": null,
    "byok": {{
      "providers": []
    }}
  }},
  "analytics": {{
    "enabled": false,
    "install_id": "00000000-0000-4000-8000-000000000000"
  }}
}})",
                     schema, general_extra, model, update_check ? "true" : "false");
}

// Each test gets a temporary folder and a log capture of its own. The data and docs folders are
// named here but not created, so a load() with no file written before it takes the path of a new
// installation. A second load() in the same test acts as the next start on the same files.
class SettingsStore : public ::testing::Test {
 protected:
  fs::path data() const { return tmp_ / "data"; }
  fs::path docs() const { return tmp_ / "docs"; }
  fs::path file() const { return data() / "settings.json"; }
  Result<std::shared_ptr<SettingsManager>> load() { return load_settings(data(), false, docs()); }

  TempDir tmp_;
  log::ScopedCapture cap_;
};

TEST_F(SettingsStore, NewFileIsByteEqualToTheGoldenFile) {
  // The ids in a new file depend on the time, on random bits and on the UUIDv7 sequence. All three
  // are pinned before load(), which makes the ids; otherwise the file would differ on every run
  // and could not be compared byte by byte.
  clock::ScopedFixedClock fixed(1741327509000);
  random::ScopedSeededRandom seeded(20250307);
  uuid_v7_reset_sequence();
  auto m = load();
  ASSERT_TRUE(m.ok()) << m.error().debug();
  fs::path golden_path = fs::path(KV_SOURCE_DIR) / "tests/shell/golden/new_settings.json";
  // Turns the paths of this run into placeholders, the reverse of the substitution below. The
  // comparison then reads the file just written, so in a regenerating run it passes by
  // construction.
  if (getenv("KV_UPDATE_GOLDEN")) {
    // Regenerates the golden file from this run; review its diff before committing.
    std::string made = replace_all(read_file(file()), data().string(), "{DATA}");
    write_file(golden_path, replace_all(made, docs().string(), "{DOCUMENTS}"));
  }
  std::string golden = read_file(golden_path);
  ASSERT_FALSE(golden.empty());
  golden = replace_all(golden, "{DATA}", data().string());
  golden = replace_all(golden, "{DOCUMENTS}", docs().string());
  EXPECT_EQ(read_file(file()), golden);

  // Created, saved once and initialized; never "load path".
  auto records = cap_->records();
  std::vector<std::string> settings_lines;
  // Filtering by target keeps the "[model][service]" line out, which is counted by itself further
  // down. The three lines left are checked by index, so their order is part of the test: created,
  // saved, initialized.
  for (const auto& r : records)
    if (r.target == "kestrovale_lib::settings") settings_lines.push_back(r.message);
  ASSERT_EQ(settings_lines.size(), 3u);
  EXPECT_EQ(settings_lines[0], "[settings] create default model_root=" +
                                   (data() / "models").string() + " default_asr=sensevoice-small");
  EXPECT_TRUE(settings_lines[1].starts_with("[settings] saved schema=6 model_root="));
  EXPECT_EQ(settings_lines[2],
            "[settings][manager] initialized path=" + file().string() + " schema=6");
  EXPECT_EQ(count(cap_.sink(), "[settings] load path="), 0u);
  EXPECT_EQ(count(cap_.sink(), "[model][service] initial_model_selected model=sensevoice-small"),
            1u);
  EXPECT_TRUE(temp_files(data()).empty());

  // The held settings equal what a fresh read of the file gives.
  auto reread = parse_settings_json(read_file(file()), {});
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ((*m)->settings_snapshot_blocking(), *reread);
}

TEST_F(SettingsStore, NewFileHoldsFreshIdsAndTheBuiltInProviders) {
  auto m = load();
  ASSERT_TRUE(m.ok());
  AppSettings s = (*m)->settings_snapshot_blocking();
  EXPECT_EQ(s.analytics.install_id.size(), 36u);
  // Character 14 opens the third group of a UUID, after 8 digits, a dash, 4 digits and a dash, and
  // holds the version. The install id is version 4, random; the provider ids below are version 7,
  // which begin with the time.
  EXPECT_EQ(s.analytics.install_id[14], '4');
  ASSERT_EQ(s.ai.byok.providers.size(), 2u);
  EXPECT_EQ(s.ai.byok.providers[0].preset_id, "deepseek");
  EXPECT_EQ(s.ai.byok.providers[1].preset_id, "openai");
  EXPECT_EQ(s.ai.byok.providers[0].id[14], '7');
  // Version 7 ids compare as text in the order they were made. Both providers may be created
  // within one millisecond, so the ids have to rise even when their time parts are equal.
  EXPECT_LT(s.ai.byok.providers[0].id, s.ai.byok.providers[1].id);
  EXPECT_FALSE(s.ai.default_model.has_value());
  EXPECT_EQ(s.general.recording_dir, (docs() / "Kestrovale" / "录音").string());
  EXPECT_FALSE(fs::exists(docs()));  // only computed, never created
  // Another installation gets other ids.
  TempDir other;
  auto m2 = load_settings(other / "data", false, docs());
  ASSERT_TRUE(m2.ok());
  AppSettings s2 = (*m2)->settings_snapshot_blocking();
  EXPECT_NE(s2.analytics.install_id, s.analytics.install_id);
  EXPECT_NE(s2.ai.byok.providers[0].id, s.ai.byok.providers[0].id);
}

TEST_F(SettingsStore, MalformedFilesFailWithTheirTextsAndStayUntouched) {
  struct Case {
    std::string content;
    std::string detail;  // the whole detail of ReadFailed
  };
  const std::string bom = "\xEF\xBB\xBF";
  const std::string ai_prefix =
      R"({"schema_version":6,"general":{"auto_start_enabled":false},"model":{"model_root":"/m","default_asr_model_id":"x"},"mcp":{"enabled":false},"ai":)";
  // The prefix is 143 characters on one line, and the expected columns build on that. For
  // with_ai("null") the value starts at column 144; {"default_model":null} is 22 characters long,
  // so its closing brace is at 143 + 22 = 165. Any edit to the prefix shifts the columns of these
  // cases.
  auto with_ai = [&](const std::string& ai) { return ai_prefix + ai + "}"; };
  std::string deep_objects;
  // Left unclosed on purpose: the reader has to stop at its depth limit, long before it could
  // notice the missing ends. Each level is five characters, so after 129 levels (645 characters)
  // the next brace is column 646. The array case agrees: 12 characters come first, and column 141
  // is the 129th bracket, again the 130th level counting the outer object.
  for (int i = 0; i < 100000; ++i) deep_objects += "{\"a\":";
  // `config` is the whole config value of the provider, while `extra` goes into its single model
  // entry, after the name. That is why the `hint` case is answered with the keys of a model and
  // not with those of a provider.
  auto provider = [&](const std::string& config, const std::string& extra = "") {
    return with_ai(
        R"({"byok":{"providers":[{"id":"p","name":"n","protocol":"openai_chat_completions","api_base_url":"https://a","models":[{"id":"m","name":"M")" +
        extra + R"(}],"config":)" + config + "}]}}");
  };
  // The columns follow the kind of error. A wrong type or an unknown variant points at the first
  // character of the value, so null after "auto_start_enabled" is at column 27. A duplicate field
  // points at the second key. A missing field is noticed when its object closes, so
  // {"schema_version": 6} reports column 21, its last brace. A text that ends too early reports
  // the last character read, or column 0 if there was none.
  const Case cases[] = {
      {"", "解析应用设置失败: EOF while parsing a value at line 1 column 0"},
      {"{\"schema_version\": 6, \"gen",
       "解析应用设置失败: EOF while parsing a string at line 1 column 26"},
      {bom + full_file(), "解析应用设置失败: byte-order mark is not allowed at line 1 column 1"},
      {replace_all(full_file(), "\"auto_start_enabled\": false", "\"ui_locale\": \"en\""),
       "解析应用设置失败: missing field `auto_start_enabled` at line 5 column 3"},
      {R"({"schema_version": 6})", "解析应用设置失败: missing field `general` at line 1 column 21"},
      {replace_all(full_file(), "\"schema_version\": 6,",
                   "\"schema_version\": 6,\n  \"schema_version\": 6,"),
       "解析应用设置失败: duplicate field `schema_version` at line 3 column 3"},
      {replace_all(full_file(), "\"enabled\": true", "\"enabled\": true,\n    \"enabled\": false"),
       "解析应用设置失败: duplicate field `enabled` at line 12 column 5"},
      {replace_all(full_file(), "\"auto_start_enabled\": false", "\"auto_start_enabled\": null"),
       "解析应用设置失败: invalid type: null, expected a boolean at line 4 column 27"},
      {full_file(",\n    \"ui_theme\": \"Dark\""),
       "解析应用设置失败: unknown variant `Dark`, expected one of `system`, `light`, `dark` at "
       "line 5 column 17"},
      {full_file(",\n    \"transcription_language\": \"ZH\""),
       "解析应用设置失败: unknown variant `ZH`, expected one of `auto`, `zh`, `en`, `yue`, `ja`, "
       "`ko`, `ar`, `de`, `fr`, `es`, `pt`, `id`, `it`, `ru`, `th`, `vi`, `tr`, `hi`, `ms`, `nl`, "
       "`sv`, `da`, `fi`, `pl`, `cs`, `fil`, `fa`, `el`, `ro`, `hu`, `mk` at line 5 column 31"},
      {full_file(",\n    \"recording_source\": {\"kind\": \"speaker\"}"),
       "解析应用设置失败: unknown variant `speaker`, expected one of `microphone`, `systemAudio`, "
       "`microphoneAndSystemAudio` at line 5 column 34"},
      {full_file(",\n    \"recording_source\": {\"device\": \"x\"}"),
       "解析应用设置失败: missing field `kind` at line 5 column 39"},
      {full_file(",\n    \"recording_source\": {\"kind\": \"microphone\", \"device\": \"A\", "
                 "\"device\": \"B\"}"),
       "解析应用设置失败: duplicate field `device` at line 5 column 63"},
      {full_file(",\n    \"recording_source\": [\"microphone\"]"),
       "解析应用设置失败: invalid length 0, expected struct variant RecordingSource::Microphone "
       "with 1 element at line 5 column 25"},
      {full_file(",\n    \"recording_source\": {\"kind\": \"Microphone\"}"),
       "解析应用设置失败: unknown variant `Microphone`, expected one of `microphone`, "
       "`systemAudio`, "
       "`microphoneAndSystemAudio` at line 5 column 34"},
      {full_file(",\n    \"ui_locale\": 5"),
       "解析应用设置失败: invalid type: integer `5`, expected a string at line 5 column 18"},
      {full_file("", -1),
       "解析应用设置失败: invalid value: integer `-1`, expected u32 at line 2 column 21"},
      {replace_all(full_file(), "\"schema_version\": 6", "\"schema_version\": 6.5"),
       "解析应用设置失败: invalid type: floating point `6.5`, expected u32 at line 2 column 21"},
      {replace_all(full_file(), "\"schema_version\": 6", "\"schema_version\": 4294967296"),
       "解析应用设置失败: invalid value: integer `4294967296`, expected u32 at line 2 column 21"},
      {full_file() + "\n{}", "解析应用设置失败: trailing characters at line 27 column 1"},
      {with_ai("null"),
       "解析应用设置失败: invalid type: null, expected struct AiSettings at line 1 column 144"},
      {with_ai(R"({"default_model":null})"),
       "解析应用设置失败: missing field `byok` at line 1 column 165"},
      {with_ai(R"({"default_model":{"provider_id":"kestrovale"},"byok":{"providers":[]}})"),
       "解析应用设置失败: missing field `model_id` at line 1 column 188"},
      {provider(R"({"extra":1})"),
       "解析应用设置失败: unknown field `extra`, expected one of `max_output_tokens`, "
       "`output_token_parameter`, `reasoning_effort` at line 1 column 294"},
      {provider(R"({"reasoning_effort":"MAX"})"),
       "解析应用设置失败: unknown variant `MAX`, expected one of `default`, `none`, `minimal`, "
       "`low`, `medium`, `high`, `xhigh`, `max` at line 1 column 313"},
      {provider(R"({"max_output_tokens":1e3})"),
       "解析应用设置失败: invalid type: floating point `1e3`, expected u64 at line 1 column 314"},
      {provider(R"({"max_output_tokens":-1})"),
       "解析应用设置失败: invalid value: integer `-1`, expected u64 at line 1 column 314"},
      {provider("{}", R"(,"hint":"x")"),
       "解析应用设置失败: unknown field `hint`, expected one of `id`, `name` at line 1 column 282"},
      {"{\"schema_version\": 6, \"general\": \"\xff\"}",
       "读取应用设置失败: stream did not contain valid UTF-8"},
      // A folder holding a NUL byte: the system would take the text before it.
      {full_file(",\n    \"recording_dir\": \"/rec\\u0000/x\""),
       "解析应用设置失败: invalid value: a folder holding a NUL byte: /rec\\x00/x at line 5 "
       "column 22"},
      {replace_all(full_file(), "\"model_root\": \"/m\"", "\"model_root\": \"/m\\u0000.d\""),
       "解析应用设置失败: invalid value: a folder holding a NUL byte: /m\\x00.d at line 7 column "
       "19"},
      // Nesting far past the reader's limit is refused where it passes the limit.
      {"{\"general\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
       "解析应用设置失败: recursion limit exceeded at line 1 column 141"},
      {deep_objects, "解析应用设置失败: recursion limit exceeded at line 1 column 646"},
  };
  for (const auto& c : cases) {
    // Starts from an empty folder and an empty log, so that the counts below belong to this one
    // load.
    fs::remove_all(data());
    write_file(file(), c.content);
    cap_->clear();
    auto m = load();
    ASSERT_FALSE(m.ok()) << c.detail;
    EXPECT_EQ(m.error().code(), "412001");
    EXPECT_EQ(m.error().message(), "设置读取失败");
    EXPECT_EQ(settings_errors::detail_of(m.error()), c.detail);
    // A refused file has to stay byte for byte as it was: writing the defaults over it would cost
    // users all their settings because of one bad key.
    EXPECT_EQ(read_file(file()), c.content) << c.detail;
    EXPECT_TRUE(temp_files(data()).empty());
    auto warn = cap_->matching("[settings][repository] read_failed error=");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, log::Level::Warn);
    EXPECT_EQ(warn[0].target, "kestrovale_lib::settings::error");
    EXPECT_EQ(warn[0].message, "[settings][repository] read_failed error=" + c.detail);
    EXPECT_EQ(count(cap_.sink(), "[settings] saved"), 0u);
  }
}

TEST_F(SettingsStore, EntriesThatAreNotReadableFilesAreNeverReplacedByDefaults) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& file);
    const char* detail;
  };
  // In each case something stands at the path although it can't be read as a file. The dangling
  // link is the subtle one: opening it gives the same error as a missing file, yet it must not be
  // taken for a new installation.
  const Case cases[] = {
      {"a folder", [](const fs::path& f) { fs::create_directories(f / "inner"); },
       "读取应用设置失败: Is a directory (os error 21)"},
      {"a dangling link",
       [](const fs::path& f) { fs::create_symlink(f.parent_path() / "gone.json", f); },
       "读取应用设置失败: No such file or directory (os error 2)"},
      {"a link to itself", [](const fs::path& f) { fs::create_symlink(f, f); },
       "读取应用设置失败: Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    fs::remove_all(data());
    // Creating a symbolic link doesn't create its parent folders, so the data folder has to be
    // there first.
    fs::create_directories(data());
    c.prepare(file());
    auto m = load();
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().code(), "412001") << c.name;
    EXPECT_EQ(settings_errors::detail_of(m.error()), c.detail) << c.name;
    // symlink_status looks at the link itself. A plain exists() would follow it and report the
    // dangling link as absent even when it is still in place.
    EXPECT_TRUE(fs::exists(fs::symlink_status(file()))) << c.name;
    EXPECT_TRUE(temp_files(data()).empty()) << c.name;
  }
}

TEST_F(SettingsStore, DataFolderThatCannotBeMadeIsAWriteFailure) {
  // A regular file stands where a parent folder is needed, so creating the data folder fails for
  // root too, which a folder with reduced permissions would not ensure.
  write_file(tmp_ / "blocker", "x");
  auto m = load_settings(tmp_ / "blocker" / "data", false, docs());
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().code(), "412002");
  EXPECT_EQ(settings_errors::detail_of(m.error()),
            "创建应用数据目录失败: Not a directory (os error 20)");
}

TEST_F(SettingsStore, UpgradesAtLoadSaveAsOftenAsTheyMust) {
  struct Case {
    const char* name;
    int schema;
    const char* model;
    bool update_check;
    std::size_t saves;
    std::uint32_t held_schema;
    const char* held_model;
  };
  // The schema and the hidden model are upgraded together in one save, and turning the update
  // check back on takes a save of its own. So schema 4 with the hidden model saves once, while
  // schema 4 with the check off saves twice. A schema newer than 6 is kept as it is and not
  // lowered, which leaves version 9 with no save.
  const Case cases[] = {
      {"old schema and the hidden model", 4, "paraformer-large-zh-cn-contextual", true, 1, 6,
       "sensevoice-small"},
      {"current schema and the hidden model", 6, "paraformer-large-zh-cn-contextual", true, 1, 6,
       "sensevoice-small"},
      // Only the hidden model gives way: every model users may choose stays.
      {"Qwen3-ASR 0.6B stays", 6, "qwen3-asr-0.6b-q6-k", true, 0, 6, "qwen3-asr-0.6b-q6-k"},
      {"Qwen3-ASR 1.7B stays", 6, "qwen3-asr-1.7b-q5-k-m", true, 0, 6, "qwen3-asr-1.7b-q5-k-m"},
      {"old schema and Qwen3-ASR 1.7B", 4, "qwen3-asr-1.7b-q5-k-m", true, 1, 6,
       "qwen3-asr-1.7b-q5-k-m"},
      {"a Whisper model stays", 6, "whisper-small-q5-1", true, 0, 6, "whisper-small-q5-1"},
      {"newer schema", 9, "whisper-small", true, 0, 9, "whisper-small"},
      {"nothing to upgrade", 6, "whisper-small", true, 0, 6, "whisper-small"},
      {"update check off", 6, "whisper-small", false, 1, 6, "whisper-small"},
      {"old schema and update check off", 4, "whisper-small", false, 2, 6, "whisper-small"},
  };
  for (const auto& c : cases) {
    fs::remove_all(data());
    write_file(file(), full_file("", c.schema, c.model, c.update_check));
    cap_->clear();
    auto m = load();
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().debug();
    EXPECT_EQ(count(cap_.sink(), "[settings] saved"), c.saves) << c.name;
    EXPECT_EQ(count(cap_.sink(), "[settings] load path=" + file().string()), 1u) << c.name;
    AppSettings held = (*m)->settings_snapshot_blocking();
    EXPECT_EQ(held.schema_version, c.held_schema) << c.name;
    EXPECT_EQ(held.model.default_asr_model_id, c.held_model) << c.name;
    EXPECT_TRUE(held.software_update.check_on_startup_enabled) << c.name;
    auto loaded = cap_->matching("[settings] loaded ");
    ASSERT_EQ(loaded.size(), 1u);
    // The line mixes two states: schema and model already show their upgraded values, while the
    // update check still shows what the file said, though the held settings have it on by the end
    // of the load.
    EXPECT_EQ(
        loaded[0].message,
        fmt::format("[settings] loaded schema={} auto_start=false ui_locale=system model_root=/m "
                    "default_asr={} mcp_enabled=true update_check_on_startup={}",
                    c.held_schema, c.held_model, c.update_check ? "true" : "false"))
        << c.name;
    if (c.saves > 0) {
      auto on_disk = parse_settings_json(read_file(file()), {});
      ASSERT_TRUE(on_disk.ok());
      EXPECT_EQ(*on_disk, held) << c.name;
    } else {
      // With no save the file keeps its own bytes. Comparing parsed values here would miss a
      // needless rewrite in another format.
      EXPECT_EQ(read_file(file()), full_file("", c.schema, c.model, c.update_check)) << c.name;
    }
  }
}

TEST_F(SettingsStore, MinimalFileTakesTheDefaultsAndTheNextSaveWritesEveryKey) {
  // Unknown keys are accepted at the top level and inside "general", so a file with keys of
  // another version still loads. The model entries and the config of a provider are stricter, as
  // the malformed cases show. The device given beside systemAudio is accepted as well, but
  // dropped.
  write_file(file(), R"({"schema_version":6,"future_key":{"x":1},
    "general":{"auto_start_enabled":true,"recording_source":{"kind":"systemAudio","device":"hw:1"},"unknown":1},
    "model":{"model_root":"/m","default_asr_model_id":"sensevoice-small"},"mcp":{"enabled":false}})");
  auto m = load();
  ASSERT_TRUE(m.ok()) << m.error().debug();
  EXPECT_EQ(count(cap_.sink(), "[settings] saved"), 0u);
  AppSettings s = (*m)->settings_snapshot_blocking();
  EXPECT_TRUE(s.general.auto_start_enabled);
  EXPECT_EQ(s.general.transcription_language, TranscribeLanguage::Auto);
  EXPECT_EQ(s.general.ui_locale, "system");
  EXPECT_EQ(s.general.ui_theme, UiTheme::System);
  EXPECT_EQ(s.general.recording_source.kind, RecordingSource::Kind::SystemAudio);
  EXPECT_FALSE(s.general.recording_source.device.has_value());
  EXPECT_EQ(s.general.recording_dir, (docs() / "Kestrovale" / "录音").string());
  EXPECT_TRUE(s.software_update.check_on_startup_enabled);
  EXPECT_EQ(s.ai.byok.providers.size(), 2u);  // no "ai": the built-in providers
  EXPECT_TRUE(s.analytics.enabled);
  EXPECT_EQ(s.analytics.install_id.size(), 36u);

  // Without an analytics section every start makes another install id, until a save.
  auto again = load();
  ASSERT_TRUE(again.ok());
  EXPECT_NE((*again)->settings_snapshot_blocking().analytics.install_id, s.analytics.install_id);

  // Saves through the first manager, so its install id is the one that reaches the disk, and not
  // the one made by the second load.
  auto r = (*m)->update_settings_blocking([](AppSettings& a) { a.general.ui_locale = "ja"; });
  ASSERT_TRUE(r.ok());
  // ordered_json keeps the keys in file order. The plain json type sorts them by name, which would
  // hide the order this test is about.
  auto j = nlohmann::ordered_json::parse(read_file(file()));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "general", "model", "mcp",
                                            "software_update", "ai", "analytics"}));
  EXPECT_EQ(j["general"].size(), 7u);
  EXPECT_EQ(j["general"]["recording_source"].dump(), R"({"kind":"systemAudio"})");
  EXPECT_EQ(j["analytics"]["install_id"], s.analytics.install_id);
  // The file is written from the typed settings, so a key the reader skipped is gone after the
  // first save.
  EXPECT_FALSE(j.contains("future_key"));
}

TEST_F(SettingsStore, SpellingsRoundTripThroughTheFile) {
  struct Case {
    const char* general_extra;
    const char* written;  // the recording_source as written back
  };
  // The array form gives kind and device by position. A microphone needs its second element even
  // when that is null, and ["microphone"] alone is among the malformed cases; systemAudio takes no
  // second element. Whatever spelling was read, the object form is written back.
  const Case cases[] = {
      {R"(, "recording_source": {"kind": "microphone"})", R"({"kind":"microphone","device":null})"},
      {R"(, "recording_source": {"kind": "microphone", "device": null})",
       R"({"kind":"microphone","device":null})"},
      {R"(, "recording_source": {"kind": "microphone", "device": "USB Mic"})",
       R"({"kind":"microphone","device":"USB Mic"})"},
      {R"(, "recording_source": ["microphone", "USB Mic"])",
       R"({"kind":"microphone","device":"USB Mic"})"},
      {R"(, "recording_source": ["microphone", null])", R"({"kind":"microphone","device":null})"},
      {R"(, "recording_source": ["systemAudio"])", R"({"kind":"systemAudio"})"},
      {R"(, "recording_source": {"kind": "microphoneAndSystemAudio"}, "ui_theme": "dark", "transcription_language": "mk")",
       R"({"kind":"microphoneAndSystemAudio"})"},
  };
  for (const auto& c : cases) {
    fs::remove_all(data());
    write_file(file(), full_file(c.general_extra));
    auto m = load();
    ASSERT_TRUE(m.ok()) << m.error().debug();
    // A change that does nothing still saves, and this is what turns the spelling read into the
    // one written.
    ASSERT_TRUE((*m)->update_settings_blocking([](AppSettings&) {}).ok());
    auto j = nlohmann::ordered_json::parse(read_file(file()));
    EXPECT_EQ(j["general"]["recording_source"].dump(), c.written);
  }
  // Spellings are case-sensitive: "Dark" is no theme, just as it is refused in a file.
  EXPECT_EQ(parse_ui_theme("Dark"), std::nullopt);
  EXPECT_EQ(parse_ui_theme("dark"), UiTheme::Dark);
  EXPECT_EQ(parse_transcribe_language("fil"), TranscribeLanguage::Fil);
  EXPECT_EQ(transcribe_language_text(TranscribeLanguage::Mk), "mk");
}

TEST_F(SettingsStore, AFailedWriteLeavesMemoryAndDiskAsTheyWere) {
  auto m = load();
  ASSERT_TRUE(m.ok());
  AppSettings before = (*m)->settings_snapshot_blocking();
  // The target becomes a non-empty folder: the rename cannot replace it.
  fs::remove(file());
  write_file(file() / "keep.txt", "mine");
  cap_->clear();
  Runtime rt;
  // Goes through the coroutine form of the update, so the failure of the write also has to find
  // its way back to the awaiting caller.
  auto r = rt.block_on((*m)->update_settings([](AppSettings& s) { s.mcp.enabled = true; }));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "412002");
  EXPECT_EQ(r.error().message(), "设置写入失败");
  EXPECT_TRUE(settings_errors::detail_of(r.error()).starts_with("替换应用设置失败: "))
      << settings_errors::detail_of(r.error());
  // The change may reach memory only once it is on disk. If it were applied first, the snapshot
  // would now have mcp.enabled on while no file says so.
  EXPECT_EQ((*m)->settings_snapshot_blocking(), before);
  EXPECT_EQ(read_file(file() / "keep.txt"), "mine");
  EXPECT_EQ(testing::file_names(file()), std::vector<std::string>{"keep.txt"});
  EXPECT_TRUE(temp_files(data()).empty());
  EXPECT_EQ(cap_->matching("[settings][repository] write_failed error=替换应用设置失败: ").size(),
            1u);
}

TEST_F(SettingsStore, APathThatIsNotUnicodeCannotBeSaved) {
  auto m = load();
  ASSERT_TRUE(m.ok());
  std::string before = read_file(file());
  // The byte 0xFF occurs nowhere in UTF-8, and JSON text has to be UTF-8. The update therefore
  // fails while the text is being made, before the settings file is replaced.
  auto r = (*m)->update_settings_blocking([](AppSettings& s) { s.model.model_root = "/m/\xff"; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "412002");
  EXPECT_TRUE(settings_errors::detail_of(r.error()).starts_with("序列化应用设置失败: "));
  EXPECT_EQ(read_file(file()), before);
  EXPECT_TRUE(temp_files(data()).empty());
}

// The default folders come from the environment, where a name need not be
// UTF-8: the first start says which folder, escaped, and writes nothing.
TEST_F(SettingsStore, ADefaultFolderThatIsNotUnicodeIsNamedEscaped) {
  auto m = load_settings(data(), false, tmp_ / "Dokumente \xb2\xe2");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().code(), "412002");
  // Bytes that are not valid UTF-8 are shown as \x and two hex digits, while the valid 录音 in the
  // same path stays readable. The text also names the field, recording_dir, because the user never
  // typed this folder.
  EXPECT_EQ(settings_errors::detail_of(m.error()),
            "创建默认设置失败: recording_dir: the name is not valid UTF-8: " +
                tmp_.path().string() + "/Dokumente \\xb2\\xe2/Kestrovale/录音");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsStore, ConcurrentUpdatesOfDifferentFieldsAllPersist) {
  auto m = load();
  ASSERT_TRUE(m.ok());
  SettingsModuleState state(*m);
  Runtime rt(RuntimeOptions{.workers = 4, .blocking_threads = 4});
  // Each change sets a different field, so a lost update shows. If two updates started from the
  // same old settings, the later save would write the earlier one's field back to its old value.
  std::vector<SettingsChange> changes = {
      [](AppSettings& s) { s.general.ui_locale = "ko"; },
      [](AppSettings& s) { s.general.ui_theme = UiTheme::Dark; },
      [](AppSettings& s) { s.general.auto_start_enabled = true; },
      [](AppSettings& s) { s.general.speaker_diarization_enabled = true; },
      [](AppSettings& s) { s.general.transcription_language = TranscribeLanguage::Yue; },
      [](AppSettings& s) { s.general.recording_dir = "/rec"; },
      [](AppSettings& s) { s.model.model_root = "/models2"; },
      [](AppSettings& s) { s.model.default_asr_model_id = "whisper-small"; },
      [](AppSettings& s) { s.mcp.enabled = true; },
      [](AppSettings& s) { s.analytics.enabled = false; },
      [](AppSettings& s) { s.software_update.check_on_startup_enabled = false; },
      [](AppSettings& s) {
        s.general.recording_source = {RecordingSource::Kind::SystemAudio, {}};
      },
  };
  std::vector<std::future<Result<AppSettings>>> futures;
  for (auto& c : changes) futures.push_back(rt.spawn_future(state->update_settings(c)));
  // Readers run between the writers and never see a value that is not on disk.
  auto general = rt.block_on(state->read_general_settings());
  (void)general;
  for (auto& f : futures) ASSERT_TRUE(f.get().ok());
  AppSettings want = (*m)->settings_snapshot_blocking();
  // Applies all changes again to the final settings. They set fixed values, so nothing moves if
  // every one of them is already in; a lost change would make the two differ. This holds for
  // whatever order the workers ran them in.
  AppSettings expected = want;
  for (auto& c : changes) c(expected);
  EXPECT_EQ(want, expected);
  auto on_disk = parse_settings_json(read_file(file()), {});
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(*on_disk, want);
  EXPECT_EQ(want.general.ui_locale, "ko");
  EXPECT_TRUE(want.mcp.enabled);
  EXPECT_EQ(rt.block_on(state->read_model_settings()).model_root, "/models2");
  EXPECT_TRUE(temp_files(data()).empty());
}

TEST_F(SettingsStore, UpdateAiSettingsReplacesTheWholeSection) {
  auto m = load();
  ASSERT_TRUE(m.ok());
  // Starts with an empty provider list, while the loaded file has the two built-in ones. The
  // written list has to be empty too, which shows that the section is replaced and not merged.
  AiSettings ai;
  ai.default_model = ModelSelection{"kestrovale", "deepseek-pro"};
  Runtime rt;
  auto r = rt.block_on((*m)->update_ai_settings(ai));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ai, ai);
  auto j = nlohmann::ordered_json::parse(read_file(file()));
  EXPECT_EQ(
      j["ai"].dump(),
      R"({"default_model":{"provider_id":"kestrovale","model_id":"deepseek-pro"},"byok":{"providers":[]}})");
}

TEST_F(SettingsStore, LoadRemovesOnlyOurOwnLeftoverTemporaries) {
  // The first load creates the settings file, so that the second one, under test, finds an
  // existing installation with leftovers beside it.
  ASSERT_TRUE(load().ok());
  const std::string settings = read_file(file());
  // The store's own pattern is ".tmp" and exactly six letters or digits. The leftovers stand for
  // two moments of a crash: a file just created and still empty, and one cut off after 100 bytes.
  write_file(data() / ".tmpAb12Cd", "");
  write_file(data() / ".tmpZZZZZ9", settings.substr(0, 100));
  // Not ours: other names, a folder, links (followed by nothing), a file in a subfolder.
  const std::vector<std::string> kept = {".tmpAb12C",  ".tmpAb12Cd7", ".tmpAb-2Cd", "x.tmpAb12Cd",
                                         ".tmpFolder", ".tmpLinked",  ".tmpDangle", "sub"};
  // Each name misses the pattern in one way: five characters, seven characters, a dash among the
  // six, and a letter before the dot.
  for (const char* name : {".tmpAb12C", ".tmpAb12Cd7", ".tmpAb-2Cd", "x.tmpAb12Cd"})
    write_file(data() / name, "other");
  // "Folder", "Linked" and "Dangle" all have six letters, so these names do fit the pattern. They
  // have to be kept for what they are, since a leftover is a regular file.
  write_file(data() / ".tmpFolder" / "inner", "other");
  write_file(tmp_ / "outside", "other");
  fs::create_symlink(tmp_ / "outside", data() / ".tmpLinked");
  fs::create_symlink(tmp_ / "gone", data() / ".tmpDangle");
  write_file(data() / "sub" / ".tmpAb12Cd", "other");
  std::vector<std::string> expected = kept;
  expected.push_back("settings.json");
  // Giving a file to another user takes root. Without it this case is left out, and the expected
  // list stays shorter by one name.
  if (::geteuid() == 0) {
    // Another user's file of our pattern is not ours to remove.
    write_file(data() / ".tmpOthers", "other");
    ASSERT_EQ(::chown((data() / ".tmpOthers").c_str(), 65534, 65534), 0);
    expected.push_back(".tmpOthers");
  }
  std::sort(expected.begin(), expected.end());
  cap_->clear();

  auto m = load();
  ASSERT_TRUE(m.ok()) << m.error().debug();
  EXPECT_EQ(testing::file_names(data()), expected);
  EXPECT_EQ(read_file(file()), settings);
  EXPECT_EQ(read_file(tmp_ / "outside"), "other");
  EXPECT_EQ(read_file(data() / "sub" / ".tmpAb12Cd"), "other");
  EXPECT_EQ(cap_->matching("[settings] leftover_temporaries_removed").size(), 1u);
  // The count names both leftovers and nothing else: everything in `kept` was passed over without
  // being counted.
  EXPECT_EQ(count(cap_.sink(), "[settings] leftover_temporaries_removed count=2"), 1u);

  // Nothing left to remove: no line.
  cap_->clear();
  ASSERT_TRUE(load().ok());
  EXPECT_EQ(count(cap_.sink(), "leftover_temporaries_removed"), 0u);
}

TEST_F(SettingsStore, KilledWritersLeaveTheOldOrTheNewFileAndNothingElse) {
  // The two contents a writer flipping the MCP switch saves.
  ASSERT_TRUE(load().ok());
  auto m = load();
  ASSERT_TRUE(m.ok());
  const std::string off = read_file(file());
  ASSERT_TRUE((*m)->update_settings_blocking([](AppSettings& s) { s.mcp.enabled = true; }).ok());
  const std::string on = read_file(file());
  ASSERT_NE(on, off);
  const std::vector<std::string> only_settings = testing::file_names(data());
  ASSERT_EQ(only_settings, std::vector<std::string>{"settings.json"});

  std::size_t removed = 0;
  // A round starts from whatever the last one left, so the file may hold the switch on or off.
  // Where a kill lands in a save is chance, and repeating it 50 times covers more of those
  // moments.
  for (int round = 0; round < 50; ++round) {
    auto child = ChildProcess::spawn(KV_SETTINGS_WRITER_CHILD, {data().string(), docs().string()},
                                     {.pipe_stdout = true});
    ASSERT_TRUE(child.ok()) << child.error();
    // Killed after one to three finished saves, somewhere in the next one.
    const int saves = 1 + round % 3;
    char dots[3];
    ssize_t got = 0;
    while (got < saves) {
      // A read may return fewer dots than asked for, so the loop asks for the rest. It returns 0
      // once the child has ended, which the assertion below turns into a failure instead of an
      // endless wait.
      ssize_t n = ::read(child->stdout_fd(), dots + got, static_cast<std::size_t>(saves - got));
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << "round " << round << ": the writer ended before saving";
      got += n;
    }
    // SIGKILL can't be caught, so the child gets no chance to clean up its temporary file. A
    // milder signal would leave room for a handler.
    ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
    // The child has to be gone before the folder is looked at; until then it could still be
    // writing. The status also tells a kill from one of the child's own error exits.
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "round " << round;

    // Counted before load(), which removes these files.
    removed += temp_files(data()).size();
    auto loaded = load();
    ASSERT_TRUE(loaded.ok()) << "round " << round << ": " << loaded.error().debug();
    EXPECT_EQ(testing::file_names(data()), only_settings) << "round " << round;
    const std::string now = read_file(file());
    // Both contents are complete files, so half a file, or a mix of the two, fails here. Either
    // one is right, since the kill may come before or after the replacement.
    EXPECT_TRUE(now == off || now == on) << "round " << round << ":\n" << now;
  }
  // Recorded but not checked: a kill that lands between two saves leaves no temporary file, so any
  // total, even 0, is valid.
  RecordProperty("leftover_temporaries_removed", static_cast<int>(removed));
}

TEST(ProviderPresets, TwoBuiltInProvidersInPresetOrder) {
  auto presets = byok::bundled_byok_presets();
  ASSERT_EQ(presets.size(), 2u);
  EXPECT_EQ(presets[0].id, "deepseek");
  EXPECT_EQ(presets[0].config.output_token_parameter, byok::OutputTokenParameter::MaxTokens);
  EXPECT_EQ(presets[1].id, "openai");
  EXPECT_TRUE(presets[1].api_base_url.ends_with("/v1"));
  EXPECT_EQ(presets[1].config.output_token_parameter,
            byok::OutputTokenParameter::MaxCompletionTokens);
  // Two calls give different ids for the same preset. A provider is therefore recognised across
  // installations by its preset id, and its own id lasts only if the list is saved.
  AiSettings a = default_ai_settings(), b = default_ai_settings();
  ASSERT_EQ(a.byok.providers.size(), 2u);
  EXPECT_NE(a.byok.providers[0].id, b.byok.providers[0].id);
  for (const auto& p : a.byok.providers) {
    EXPECT_TRUE(p.is_builtin);
    EXPECT_FALSE(p.credential_ref.has_value());
    ASSERT_EQ(p.models.size(), 1u);
  }
  EXPECT_EQ(a.byok.providers[1].models[0], (byok::ModelConfig{"gpt-6.1-sol", "GPT-6.1 Sol"}));
}

}  // namespace
}  // namespace kv
