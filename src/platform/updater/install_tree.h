// The install tree of the running program and its replacement by a release.
//
// The tree is the folder that holds the executable. It takes updates only
// when it was installed from a release archive, which leaves the marker file
// ".kestrovale-install" at its top, and when the program may write both it and
// the folder around it; a package-managed install has neither and is refused
// with a clear text, nothing changed.
//
// Installing unpacks the release into a sibling folder ".<name>.update-XXXXXX",
// checks that the result is an install tree (marker and executable at its
// top), gives it the install folder's permission bits, writes it out to disk
// and only then swaps the two folders in one step (renameat2
// RENAME_EXCHANGE): the install path then holds the new version while the
// running program keeps the files it has open, and a power cut after the
// swap finds a whole tree. The old tree stays beside it as ".<name>.previous"
// until the next start has succeeded (finish_previous_install).
//
//   InstallTree tree{"/opt/kestrovale", "kestrovale"};
//   if (Status s = install_release(tree, "/tmp/kestrovale-update-a1b2c3"); !s) show(s.error());
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"
#include "platform/updater/release_archive.h"

namespace kv::updater {

inline constexpr const char* kInstallMarker = ".kestrovale-install";

struct InstallTree {
  std::filesystem::path dir;    // absolute
  std::string executable_name;  // the program's file name at the top of the tree
};

// Why this tree cannot take an update, or nothing. Blocking, cheap.
Status check_install_tree(const InstallTree& tree);

struct InstallOptions {
  UnpackLimits unpack;
  // Writes out to disk the filesystem that holds the folder open as `dir_fd`
  // (0, or -1 with errno set); none: syncfs(2). Called on the unpacked tree
  // before the swap, then on the install folder's parent after it. Tests
  // watch it, or make it fail, through this.
  std::function<int(int dir_fd)> sync_filesystem;
};

// Replaces the tree with the release archive at `archive` (already verified).
// Blocking. On failure nothing of the tree has changed and the staging folder
// is gone. A failure to write out the swap itself is only logged: the new
// tree is in place by then.
Status install_release(const InstallTree& tree, const std::filesystem::path& archive,
                       const InstallOptions& options = {});

// Where the replaced tree is kept.
std::filesystem::path previous_tree(const InstallTree& tree);

// After a successful start: removes the kept tree and staging folders left by
// an interrupted install. Does nothing for a tree that takes no updates.
void finish_previous_install(const InstallTree& tree);

}  // namespace kv::updater
