#include "mcp/transcript_output.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>

#include "base/local_time.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "task/types.h"
#include "transcribe_core/punctuation_engine/char_props.h"

namespace kv::mcp {
namespace {

using history::TranscriptionResult;
using history::TranscriptSegment;

bool same_label(const TranscriptSegment& a, const TranscriptSegment& b) {
  return a.speaker == b.speaker && a.speaker_name == b.speaker_name;
}

void append_srt_time(std::string& out, std::uint64_t ms) {
  fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02},{:03}", ms / 3'600'000,
                 (ms / 60'000) % 60, (ms / 1'000) % 60, ms % 1'000);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A segment's text as a cue holds it, as the page's export writes it: without
// what an edit may store but ffmpeg will not read. After a NUL it reads no cue
// of the file at all, and it drops a whole cue holding U+FFFE ("Invalid UTF-8
// in decoded subtitles text"); the other control characters and noncharacters,
// and the byte-order mark, pass through readers as they are. U+FFFE is taken
// out of what is kept, so that bytes left around a removal never join into one.
std::string cue_source(std::string_view text) {
  constexpr std::string_view kFFFE = "\xEF\xBF\xBE";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\0') continue;
    out += c;
    if (out.ends_with(kFFFE)) out.resize(out.size() - kFFFE.size());
  }
  return out;
}

// The last instant a calendar of years up to 262142 can show
// (262142-12-31 23:59:59.999 UTC).
constexpr std::uint64_t kLastCalendarMs = 8'210'266'876'799'999ULL;

}  // namespace

std::string format_transcript_text(const TranscriptionResult& result) {
  std::string out;
  const TranscriptSegment* previous = nullptr;
  for (const auto& segment : result.segments) {
    const std::string_view text = kv::text::trim(segment.text);
    if (text.empty()) continue;
    const bool new_turn = !previous || !same_label(*previous, segment);
    if (previous) out += new_turn ? "\n\n" : "\n";
    if (new_turn && segment.speaker) {
      if (segment.speaker_name)
        out += *segment.speaker_name + ":\n";
      else
        out += fmt::format("Speaker {}:\n", static_cast<unsigned>(*segment.speaker));
    }
    out += text;
    previous = &segment;
  }
  return out;
}

std::string write_srt(std::size_t index, const TranscriptSegment& segment) {
  std::string out = fmt::format("{}\r\n", index + 1);
  append_srt_time(out, segment.start_ms);
  out += " --> ";
  append_srt_time(out, segment.end_ms);
  out += "\r\n";
  // Lines split at each CR LF, CR or LF and joined by CR LF, as the page's export
  // writes them. Empty (or blank) lines are dropped: in SubRip an empty line ends
  // the cue, and a reader would take the rest for a broken cue.
  const std::string source = cue_source(segment.text);
  const std::string_view text = kv::text::trim(source);
  bool first = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (!kv::text::is_blank(line)) {
      if (!first) out += "\r\n";
      out += line;
      first = false;
    }
    start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  out += "\r\n\r\n";
  return out;
}

std::string format_transcript_srt(const TranscriptionResult& result) {
  std::string out;
  std::size_t cue = 0;
  for (const auto& segment : result.segments) {
    if (kv::text::trim(cue_source(segment.text)).empty()) continue;
    if (cue == 0) out = "\xEF\xBB\xBF";
    out += write_srt(cue++, segment);
  }
  return out;
}

Result<std::string, std::string> save_transcript_file(const std::string& output_path,
                                                      const TranscriptionResult& result) {
  if (holds_nul(output_path))
    return Err("output_path holds a NUL byte: " + escaped_path(output_path));
  if (output_path.empty() || output_path.front() != '/')
    return Err("output_path must be absolute: " + output_path);
  const auto slash = output_path.rfind('/');
  const auto ext = task::file_extension(std::string_view(output_path).substr(slash + 1));
  const bool srt = ext && ascii_iequal(*ext, "srt");
  if (!ext || !(srt || ascii_iequal(*ext, "txt") || ascii_iequal(*ext, "md")))
    return Err("output_path must end with .txt, .md or .srt: " + output_path);

  // Rendered before the disk is touched.
  std::string content = srt ? format_transcript_srt(result) : format_transcript_text(result) + "\n";

  // The folder is opened once; the file is made, written and, when that fails,
  // removed inside it. O_EXCL: nothing at the name is replaced and a link there
  // is never followed.
  const std::string folder = slash == 0 ? std::string("/") : output_path.substr(0, slash);
  const std::string name = output_path.substr(slash + 1);
  auto create_failed = [&](int err) -> Result<std::string, std::string> {
    return Err(fmt::format("cannot create file {}: {}", output_path, os_error_text(err)));
  };
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return create_failed(errno);
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    ::close(dir);
    if (err == EEXIST)
      return Err("file already exists, choose another output_path: " + output_path);
    return create_failed(err);
  }
  struct stat made {};
  const bool known = ::fstat(fd, &made) == 0;
  // A half-written file would stay at the name and refuse the agent's retry:
  // a failed save removes the file it made, and only that one (the name must
  // still be that file).
  auto write_failed = [&](int err) -> Result<std::string, std::string> {
    struct stat now {};
    if (known && ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == made.st_dev && now.st_ino == made.st_ino)
      ::unlinkat(dir, name.c_str(), 0);
    ::close(dir);
    return Err(fmt::format("cannot write file {}: {}", output_path, os_error_text(err)));
  };
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return write_failed(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return write_failed(errno);
  ::close(dir);
  return content;
}

std::string completed_at_text(std::uint64_t unix_ms) {
  if (unix_ms > kLastCalendarMs) return {};
  const CivilTime t = local_time(static_cast<std::int64_t>(unix_ms));
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute);
}

nlohmann::json mcp_list_transcripts_result(const std::vector<history::HistoryRecord>& records,
                                           std::uint64_t total, std::uint64_t offset,
                                           std::uint64_t limit) {
  const std::uint64_t clamped = limit == 0 ? 1 : (limit > 50 ? 50 : limit);
  const std::uint64_t remaining = total > offset ? total - offset : 0;
  const std::uint64_t count = std::min(clamped, remaining);
  nlohmann::json items = nlohmann::json::array();
  for (std::uint64_t i = 0; i < count && offset + i < records.size(); ++i) {
    const auto& r = records[static_cast<std::size_t>(offset + i)];
    nlohmann::json item = nlohmann::json::object();
    item["completed_at"] = completed_at_text(r.completed_at_ms);
    item["file_name"] = r.file_name;
    item["file_path"] = r.file_path;
    item["file_size"] = r.file_size ? nlohmann::json(*r.file_size) : nlohmann::json(nullptr);
    item["preview"] = r.preview;
    item["task_id"] = r.task_id;
    items.push_back(std::move(item));
  }
  nlohmann::json page = nlohmann::json::object();
  page["items"] = std::move(items);
  page["total"] = total;
  const std::uint64_t next = offset > std::numeric_limits<std::uint64_t>::max() - clamped
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : offset + clamped;
  if (next < total) page["next_offset"] = next;
  return page;
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0, i = 0;
  while (i < text.size()) {
    (void)kv::text::next_code_point(text, i);
    ++n;
  }
  return n;
}

}  // namespace kv::mcp
