// One running instance per user. The first process holds a lock file and listens
// on a Unix socket in the user's runtime folder; a later launch finds the lock
// taken, connects, checks that the listener is the same user (SO_PEERCRED), asks
// it to come forward and ends. The listener checks its peers the same way.
//
//   auto g = SingleInstance::acquire(kv::runtime_dir().value(), "com.x.app");
//   if (g->is_secondary()) return g->notify_primary() ? 0 : 1;
//   g->listen([] { show_main_window(); });   // callback runs on the guard's thread
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace kv::platform {

class SingleInstance {
 public:
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the lock in `dir` (files "<id>.lock" and "<id>.sock").
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& dir,
                                                        const std::string& id);

  bool is_secondary() const { return secondary_; }
  // Secondary only: asks the running instance to show its window. False when it
  // could not be reached or is not the same user.
  bool notify_primary();
  // Primary only: serves second launches on a thread of its own until destroyed.
  Status listen(std::function<void()> on_second_instance);

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  SingleInstance() = default;
  void serve();

  bool secondary_ = false;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::function<void()> callback_;
  struct ThreadBox;
  std::unique_ptr<ThreadBox> thread_;
};

// True when the peer of connected Unix socket `fd` runs as this process's user.
bool peer_is_same_user(int fd);

}  // namespace kv::platform
