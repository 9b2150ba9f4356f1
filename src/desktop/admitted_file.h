// A local file the page may read (the scope admits its path), opened once for
// an answer: the media route's and the shell's local-file scheme's alike.
//
// The scope's check of the name comes first, then the one open (a link at the
// end refused; no waiting on a FIFO put there), then the check of what was
// opened: a regular file whose own path is the admitted one, so no link
// anywhere on the way. Answers read from that descriptor alone: a name swapped
// between the check and the open serves nothing of another file.
//
//   AdmittedFile f = open_admitted_file(scope, raw);
//   if (!f.file) return refuse(f.status, f.refusal);
//   f.file->read_at(buf, len, offset);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "app/path_scope.h"

namespace kv::platform {

// One open file, closed with the last answer that reads it.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }
  // Up to `len` bytes from `offset` on; the count read, 0 at the end, -1 on an error.
  long read_at(char* dst, std::size_t len, std::uint64_t offset) const;

 private:
  int fd_;
};

struct AdmittedFile {
  std::shared_ptr<OpenFile> file;  // none when nothing is served
  std::uint64_t size = 0;
  int status = 200;  // 403 or 404 when no file is served
  std::string refusal;
};

AdmittedFile open_admitted_file(const app::PathScope& scope, const std::string& raw);

}  // namespace kv::platform
