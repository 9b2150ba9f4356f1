// Removing a repository folder from the model root without ever following a
// link: a link inside the folder is removed as a link, its target stays.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "runtime/async_lock.h"
#include "runtime/task.h"
#include "transcription_models/catalogue.h"

namespace kv::model {

// Blocking. Removes `path` and everything below it; a path that does not
// exist counts as removed. Links are removed, never entered. Errors converted
// (model_error_from_io); what was not yet removed stays.
Status remove_tree_no_follow(const std::filesystem::path& path);

// Looks the repository up (UnknownModel), waits for the repository permit and
// removes model_root/<name> on the blocking pool.
Task<Status> remove_repository(std::shared_ptr<AsyncMutex> repository_lock,
                               const Catalogue& catalogue, std::filesystem::path model_root,
                               std::string name);

}  // namespace kv::model
