/*
 * Compares the command table the application builds with a list of names kept by hand. The first
 * test requires that the registered names and those still marked as not built make up exactly the
 * full list; the second looks up selected commands and checks whether they run in Sync or Async
 * mode. A command that is added, renamed or removed therefore needs a change here as well, in the
 * list and, if the number changes, in the count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app_core.h"

namespace kv {
namespace {

// Every command the frontend and the other subsystems may invoke, by owner.
const std::vector<std::string> kAllCommands = {
    // application shell
    "get_general_settings",
    "get_recording_dir",
    "set_recording_dir",
    "get_recording_source",
    "set_recording_source",
    "get_transcription_language",
    "set_transcription_language",
    "get_speaker_diarization_enabled",
    "set_speaker_diarization_enabled",
    "get_ui_locale",
    "set_ui_locale",
    "get_ui_theme",
    "set_ui_theme",
    "set_auto_start_enabled",
    "get_software_update_settings",
    "set_update_check_on_startup_enabled",
    "set_tray_menu_labels",
    "open_permission_settings",
    "export_logs",
    // speech recognition engines
    "get_transcribe_runtime_state",
    // transcription tasks
    "import_media",
    "list_active_tasks",
    "retry_task",
    "discard_task",
    // history
    "list_history",
    "search_history",
    "get_usage_stats",
    "get_transcription_result",
    "allow_source_playback",
    "rename_history_record",
    "rename_transcription_speaker",
    "update_transcription_segment_texts",
    "delete_history_record",
    // model management
    "get_model_state",
    "check_default_model",
    "select_default_model",
    "get_default_model_languages",
    "download_model",
    "get_model_download_progress",
    "delete_model",
    "change_model_root",
    "open_model_root",
    // live recording
    "list_recording_sources",
    "open_recording_dir",
    "start_live_recording",
    "pause_live_recording",
    "resume_live_recording",
    "stop_live_recording",
    "get_live_recording",
    "edit_live_recording_segment",
    // AI content
    "get_ai_content_state",
    "start_ai_generation",
    "get_ai_scene_state",
    "start_ai_scene_generation",
    "get_ai_settings",
    "set_default_ai_model",
    "save_byok_provider",
    "delete_byok_provider",
    "delete_byok_api_key",
    "reveal_byok_api_key",
    "test_byok_connection",
    "list_byok_models",
    "list_byok_presets",
    // MCP server
    "get_mcp_settings",
    "set_mcp_enabled",
    "get_mcp_server_info",
    // account
    "send_email_code",
    "email_login",
    "logout",
    "delete_account",
    "has_access_token",
    "account_avatar",
    "external_login_start",
    "external_login_poll",
    "external_login_register",
    "external_login_bind_email",
    "bind_account_email",
    "get_user_info",
    "sync_user_info",
    // analytics
    "track_event",
    "get_analytics_enabled",
    "set_analytics_enabled",
};

// Not built yet. Each module that lands registers its commands and removes
// them here; the list is empty when the application is complete.
const std::vector<std::string> kNotYetBuilt = {
};

TEST(CommandList, RegisteredAndNotYetBuiltMakeTheFullList) {
  std::set<std::string> all(kAllCommands.begin(), kAllCommands.end());
  // A set drops repeats, so a smaller set means that some name is listed twice.
  ASSERT_EQ(all.size(), kAllCommands.size()) << "no name twice";
  // The fixed count makes a change to the list deliberate: a name deleted from the list and the
  // table together would pass the other checks.
  ASSERT_EQ(all.size(), 82u);

  auto table = build_command_table();
  auto registered = table->names();
  // The final comparison would catch an unknown name too, but this loop reports it by name.
  for (const auto& name : registered)
    EXPECT_TRUE(all.count(name)) << name << " is not a known command";

  // While the not-yet list is empty, this set adds nothing and the table alone must supply all 82
  // names.
  std::set<std::string> pending(kNotYetBuilt.begin(), kNotYetBuilt.end());
  ASSERT_EQ(pending.size(), kNotYetBuilt.size());
  // A name in both lists would vanish in the union below, so the overlap has to be looked for
  // separately.
  for (const auto& name : registered) {
    EXPECT_FALSE(pending.count(name)) << name << " is registered: remove it from the not-yet list";
  }
  std::set<std::string> both(registered.begin(), registered.end());
  both.insert(pending.begin(), pending.end());
  // Works in both directions; a command that is neither registered nor pending is caught only
  // here.
  EXPECT_EQ(both, all);
}

TEST(CommandList, ModesFollowTheTable) {
  auto table = build_command_table();
  for (const char* name : {"set_tray_menu_labels", "open_permission_settings", "track_event",
                           "has_access_token", "account_avatar", "list_byok_presets"}) {
    // Stops before the next line would follow a null pointer for a name that is not registered.
    ASSERT_NE(table->find(name), nullptr) << name;
    EXPECT_EQ(table->find(name)->mode, ipc::Mode::Sync) << name;
  }
  // Only the names in these two loops have their mode checked; a new command is not covered until
  // it is added to one of them.
  for (const char* name :
       {"get_general_settings", "set_ui_theme", "get_software_update_settings", "send_email_code",
        "email_login", "logout", "delete_account", "external_login_start", "external_login_poll",
        "external_login_register", "external_login_bind_email", "bind_account_email",
        "get_user_info", "sync_user_info",
        "get_ai_settings", "save_byok_provider", "test_byok_connection", "list_byok_models"}) {
    ASSERT_NE(table->find(name), nullptr) << name;
    EXPECT_EQ(table->find(name)->mode, ipc::Mode::Async) << name;
  }
}

}  // namespace
}  // namespace kv
