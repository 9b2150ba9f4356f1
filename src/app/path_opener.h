// The desktop shell's opener as the core sees it: shows a path (a folder) in
// the system's file manager. The desktop entry registers the shell's opener
// among the app handle's services; a headless core keeps the recording one,
// which only notes the paths.
//
//   auto* opener = app.services().get<app::PathOpener>();
//   if (auto r = opener->open_path(dir); !r) return internal_error(r.error());
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"

namespace kv::app {

class PathOpener {
 public:
  virtual ~PathOpener() = default;
  // An error text on failure (the caller logs it).
  virtual Result<void, std::string> open_path(const std::string& path) = 0;
};

// Opens nothing; keeps every path it was asked to show.
class RecordingPathOpener final : public PathOpener {
 public:
  Result<void, std::string> open_path(const std::string& path) override {
    std::lock_guard lock(mu_);
    paths_.push_back(path);
    return {};
  }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
};

}  // namespace kv::app
