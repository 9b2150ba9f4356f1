// The per-user folders of the application, from the XDG base-directory
// variables (tests point them at temporary folders):
//
//   data      $XDG_DATA_HOME/<identifier>         (default ~/.local/share)
//   logs      $XDG_STATE_HOME/<identifier>/logs   (default ~/.local/state)
//   config    $XDG_CONFIG_HOME                    (default ~/.config)
//   runtime   $XDG_RUNTIME_DIR, else the private temporary folder below
//   state run state/<identifier>/run (state: $XDG_STATE_HOME, default
//             ~/.local/state): private, where the runtime folder fails
//   temp      $TMPDIR, else /tmp
//   private temp  temp/<identifier>-<uid>: ours alone (mode 0700, owned by us,
//                 not a link); made on first use
//   documents `xdg-user-dir DOCUMENTS`, else $HOME/Documents
//   resource  the folder of the running executable (/proc/self/exe)
//
// Only absolute values of the variables count (the XDG rule); a relative or
// empty one falls back to the default. Nothing here creates the data or log
// folders: their users do, with make_private_dir().
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "base/result.h"

namespace kv {

struct Paths {
  std::filesystem::path data_dir;
  std::filesystem::path log_dir;
  std::filesystem::path config_dir;
  std::filesystem::path runtime_dir;  // empty when neither source gives a private folder
  std::filesystem::path temp_dir;
  std::filesystem::path documents_dir;
  std::filesystem::path resource_dir;

  // Resolves every folder from the environment. Fails only when neither the
  // XDG variable nor HOME gives a folder.
  static Result<Paths> from_environment();
};

// Each folder on its own, from the environment at the time of the call.
Result<std::filesystem::path> user_data_dir();
Result<std::filesystem::path> user_log_dir();
Result<std::filesystem::path> user_config_dir();
std::filesystem::path temp_dir();
std::filesystem::path documents_dir();
std::filesystem::path resource_dir();

// temp/<identifier>-<uid>, created 0700 when missing. Refused (an error) when
// the name exists but is a link, not a folder, not ours, or open to others.
Result<std::filesystem::path> private_temp_dir();

// $XDG_RUNTIME_DIR when set and absolute, else private_temp_dir().
Result<std::filesystem::path> runtime_dir();

// state/<identifier>/run, created 0700 when missing and refused when it is a
// link, not a folder or not ours alone: a private place for the
// single-instance guard when the runtime folder cannot hold it (another user
// made the private temporary folder's name first, say).
Result<std::filesystem::path> private_state_run_dir();

// Creates `dir` and its missing parents with mode 0700, and closes `dir`
// itself to 0700 when it is ours and open to others: the folders of the
// database, the settings and the logs are their user's alone. Existing
// parents are left as they are. The OS error on failure, as with
// std::filesystem::create_directories.
//
//   if (std::error_code ec = make_private_dir(data_dir)) return fail(os_error_text(ec));
std::error_code make_private_dir(const std::filesystem::path& dir);

// Whether `path` is `folder` or lies inside it, each taken as the system
// resolves it now (links followed as far as the path exists). An empty
// folder holds nothing.
//
//   lies_within("/home/u/.local/share/app/kestrovale.db", data_dir)   -> true
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace kv
