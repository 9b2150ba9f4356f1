#include "task/media_decoder/ffmpeg.h"

#include <fmt/core.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <system_error>

#include "base/log.h"
#include "base/os_error.h"
#include "platform/child_process.h"
#include "runtime/runtime.h"
#include "transcribe_core/punctuation_engine/char_props.h"

namespace kv {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBlock = 65536;
constexpr std::size_t kSummaryChars = 500;
constexpr auto kRepeatInterval = std::chrono::milliseconds(250);
// The decoding run writes into a pipe of this size (asked for; the system's
// default is 64 KiB), so ffmpeg seldom waits for us.
constexpr std::size_t kDecodePipeBytes = std::size_t{1} << 20;
// Standard error kept for the summary; the rest is read and dropped.
constexpr std::size_t kStderrLimit = std::size_t{1} << 20;

MediaDecodeError unavailable(std::string detail) {
  KV_ERROR(kFfmpegTarget, "[task][media_decoder] ffmpeg unavailable detail={}", log::cut(detail));
  return MediaDecodeError::ffmpeg_missing(std::move(detail));
}

MediaDecodeError failed(std::string_view stage, std::string detail) {
  KV_WARN(kFfmpegTarget, "[task][media_decoder] failed stage={} detail={}", stage,
          log::cut(detail));
  return MediaDecodeError::decode_failed(std::move(detail));
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Lines at "\n" with a "\r" before it dropped, each without its leading white space.
std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(text::trim_start(line));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The stream number of an audio line of input 0 ("Stream #0:1[0x2](und): Audio: aac ..."),
// or none for any other line and for digits beyond the range of u64.
std::optional<std::uint64_t> audio_stream_index(std::string_view line) {
  constexpr std::string_view kPrefix = "Stream #0:";
  if (line.find(": Audio:") == std::string_view::npos || !line.starts_with(kPrefix))
    return std::nullopt;
  line.remove_prefix(kPrefix.size());
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  std::uint64_t index = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + digits, index);
  if (ec != std::errc() || end != line.data() + digits) return std::nullopt;
  return index;
}

// A decimal number with an optional sign, digits, an optional fraction and an
// optional exponent, and nothing else.
std::optional<double> parse_decimal(std::string_view s) {
  std::size_t i = 0;
  const bool negative = i < s.size() && s[i] == '-';
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t mantissa_begin = i;
  std::size_t mantissa_digits = 0;
  auto digits = [&] {
    std::size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++n;
    return n;
  };
  mantissa_digits += digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa_digits += digits();
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double value = 0;
  // from_chars reads no leading "+" and ignores the locale.
  const auto [end, ec] = std::from_chars(s.data() + mantissa_begin, s.data() + s.size(), value);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: infinity or zero like any decimal reader.
    std::string copy(s.substr(mantissa_begin));
    value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// Asks for the reserved sample buffer to be backed by 2 MiB pages where the
// system allows it: an hour of samples is 230 MB, and faulting that in 4 KiB
// at a time costs seconds on some machines.
void advise_huge_pages(const std::vector<float>& samples) {
  const auto at = reinterpret_cast<std::uintptr_t>(samples.data());
  const std::uintptr_t begin = (at + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (at + samples.capacity() * sizeof(float)) & ~(kHugePage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Moves the samples into a buffer of `capacity`. The old buffer's pages are
// given back to the system as soon as they are copied (whole 2 MiB pages, so
// that a huge page is freed, not split), so growing hours of samples costs a
// block more than their size in resident memory, not a second copy of them.
// The old buffer is only freed afterwards and never read again, so its
// given-back pages reading as zero harms nothing.
void grow_samples(std::vector<float>& samples, std::size_t capacity) {
  std::vector<float> next;
  next.reserve(capacity);
  advise_huge_pages(next);
  constexpr std::size_t kBlock = 4 * kHugePage / sizeof(float);
  const float* from = samples.data();
  const auto at = reinterpret_cast<std::uintptr_t>(from);
  std::uintptr_t released = (at + kHugePage - 1) & ~(kHugePage - 1);
  for (std::size_t done = 0; done < samples.size();) {
    const std::size_t n = std::min(kBlock, samples.size() - done);
    next.insert(next.end(), from + done, from + done + n);
    done += n;
    const std::uintptr_t copied = (at + done * sizeof(float)) & ~(kHugePage - 1);
    if (copied > released) {
      (void)::madvise(reinterpret_cast<void*>(released), copied - released, MADV_DONTNEED);
      released = copied;
    }
  }
  samples = std::move(next);
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max()
                                                         : a + b;
}

// Spawns ffmpeg with both outputs piped; a failure to start is FfmpegMissing.
DecodeResult<ChildProcess> spawn_ffmpeg(const fs::path& ffmpeg,
                                        const std::vector<std::string>& args,
                                        std::size_t stdout_pipe_bytes = 0) {
  auto child = ChildProcess::spawn(
      ffmpeg, args,
      {.pipe_stdout = true, .pipe_stderr = true, .stdout_pipe_bytes = stdout_pipe_bytes});
  if (!child) return unavailable("spawn failed: " + child.error());
  return std::move(child).value();
}

DecodeResult<CapturedRun> run_ffmpeg(const fs::path& ffmpeg, const std::vector<std::string>& args,
                                     std::string_view stage, const FfmpegWatch& go_on) {
  auto child = spawn_ffmpeg(ffmpeg, args);
  if (!child) return std::move(child).error();
  const CaptureWatch watch{kRepeatInterval, go_on};
  auto run = capture_output(*child, kStderrLimit, go_on ? &watch : nullptr);
  if (!run) return failed(stage, std::move(run).error());
  if (run->stopped) return MediaDecodeError::cancelled();
  return std::move(run).value();
}

// The program is shutting down: the decoding ends wherever it stands.
MediaDecodeError stopped_at_shutdown() {
  KV_DEBUG(kMediaDecoderTarget, "[task][media_decoder] cancelled reason=shutdown");
  return MediaDecodeError::cancelled();
}

std::optional<std::uint64_t> memory_available(const MediaDecoderOptions& options) {
  if (options.memory_available) return options.memory_available;
  std::ifstream in("/proc/meminfo");
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_mem_available(text);
}

// What the decoded samples of one file may take. Half of the memory
// available: the speech stages' features over the whole recording take about
// as much again as its samples.
struct SampleBound {
  std::uint64_t available = 0;  // bytes
  std::uint64_t allowed = 0;    // bytes
  std::size_t samples() const { return static_cast<std::size_t>(allowed / sizeof(float)); }
};

std::optional<SampleBound> sample_bound(const MediaDecoderOptions& options) {
  const auto available = memory_available(options);
  if (!available) return std::nullopt;
  return SampleBound{*available, *available / 2};
}

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The refusal of a file too long for the bound; `seconds` when the scan told
// its length, none when the samples reached the bound while decoding.
MediaDecodeError too_long(const SampleBound& bound, std::optional<double> seconds) {
  const std::string share =
      fmt::format("the {} MiB that half of the {} MiB of memory available allows",
                  bound.allowed / kMiB, bound.available / kMiB);
  std::string detail = "the file is too long for this machine's memory: ";
  if (seconds) {
    detail += fmt::format("its {:.1f} hours of audio decode to {} MiB, more than {}",
                          *seconds / 3600.0, expected_decode_bytes(*seconds) / kMiB, share);
  } else {
    detail += "its audio decodes to more than " + share;
  }
  return failed("memory", std::move(detail));
}

// The decoding child and its standard-error reader. However the decoding
// ends, the child is killed if it still runs and reaped before the reader is
// joined, so the join never waits for ffmpeg to finish on its own.
struct DecodeRun {
  explicit DecodeRun(ChildProcess c) : child(std::move(c)) {}
  ~DecodeRun() { stop(); }
  void stop() {
    child.kill();
    (void)child.wait();
    stderr_reader.join();
  }
  ChildProcess child;
  Thread stderr_reader;
  std::string summary;
};

DecodeResult<AudioBuffer> decode_with(const fs::path& file, const DecodeProgressSender& progress,
                                      const MediaDecoderOptions& options) {
  auto ffmpeg = locate_ffmpeg();
  if (!ffmpeg) return std::move(ffmpeg).error();
  // The probe and the scan repeat the first percentage like the decoding run
  // does, so a receiver that went away is noticed while they wait.
  bool shut_down = false;
  const FfmpegWatch go_on = [&] {
    if (options.stop.stop_requested()) {
      shut_down = true;
      return false;
    }
    return static_cast<bool>(report_decode_progress(progress, 0));
  };
  auto ended = [&](MediaDecodeError e) {
    if (shut_down) return stopped_at_shutdown();
    return e;
  };
  if (options.stop.stop_requested()) return stopped_at_shutdown();
  auto streams = probe_media_streams(*ffmpeg, file, go_on);
  if (!streams) return ended(std::move(streams).error());
  auto duration = scan_media_duration(*ffmpeg, file, go_on);
  if (!duration && duration.error().kind == MediaDecodeError::Kind::Cancelled)
    return ended(std::move(duration).error());
  const std::uint64_t expected = duration ? expected_decode_bytes(*duration) : 0;
  const auto bound = sample_bound(options);
  if (bound && expected > bound->allowed) return too_long(*bound, *duration);
  const auto graph = build_amix_filter(*streams);

  std::vector<std::string> args = {
      "-hide_banner",        "-nostdin", "-loglevel", "error",
      "-protocol_whitelist", "file",     "-i",        ffmpeg_input_url(file)};
  if (graph) {
    args.insert(args.end(), {"-filter_complex", *graph});
  } else {
    args.emplace_back("-vn");
  }
  // Without "-flush_packets 0" ffmpeg writes every decoded frame (about 1.5 KB)
  // to the pipe on its own, waking us some forty times per second of audio.
  args.insert(args.end(),
              {"-ac", "1", "-ar", "16000", "-flush_packets", "0", "-f", "f32le", "pipe:1"});
  auto child = spawn_ffmpeg(*ffmpeg, args, kDecodePipeBytes);
  if (!child) return std::move(child).error();

  auto run = std::make_unique<DecodeRun>(std::move(child).value());
  try {
    const int err_fd = run->child.stderr_fd();
    std::string* summary = &run->summary;
    run->stderr_reader = Thread("ffmpeg-stderr", 0, [err_fd, summary] {
      *summary = summarize_stderr(read_to_end(err_fd, kStderrLimit));
    });
  } catch (const std::system_error& e) {
    return failed("read", fmt::format("stderr reader: {}", os_error_text(e.code())));
  }

  std::vector<float> samples;
  const std::size_t max_samples = bound ? bound->samples() : samples.max_size();
  const std::size_t scanned =
      static_cast<std::size_t>(std::min<std::uint64_t>(expected / 4, samples.max_size()));
  samples.reserve(initial_sample_capacity(scanned, max_samples));
  advise_huge_pages(samples);
  auto buf = std::make_unique<char[]>(kReadBlock);
  std::size_t pending = 0;
  std::uint64_t bytes = 0;
  std::uint8_t last_percent = 0;
  if (!report_decode_progress(progress, 0)) return MediaDecodeError::cancelled();
  auto last_report = Clock::now();

  const int out_fd = run->child.stdout_fd();
  for (;;) {
    if (options.stop.stop_requested()) return stopped_at_shutdown();
    // Waiting at most until the next repeat is due keeps a stalled ffmpeg
    // from hiding a receiver that went away.
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(last_report + kRepeatInterval - Clock::now());
    pollfd pfd{out_fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(0, wait.count())));
    if (ready < 0 && errno != EINTR) return failed("read", os_error_text(errno));
    if (ready > 0) {
      const ssize_t n = ::read(out_fd, buf.get() + pending, kReadBlock - pending);
      if (n < 0) {
        if (errno == EINTR) continue;
        return failed("read", os_error_text(errno));
      }
      if (n == 0) break;
      const std::size_t whole = (pending + static_cast<std::size_t>(n)) / 4;
      if (bound && whole > max_samples - samples.size()) return too_long(*bound, std::nullopt);
      if (samples.size() + whole > samples.capacity()) {
        grow_samples(samples, grown_sample_capacity(samples.capacity(), samples.size() + whole,
                                                    scanned, max_samples));
      }
      pending = append_samples(buf.get(), pending + static_cast<std::size_t>(n), samples);
      bytes += static_cast<std::uint64_t>(n);
      const std::uint8_t percent = decode_percent(bytes, expected);
      if (expected != 0 && percent > last_percent) {
        if (!report_decode_progress(progress, percent)) return MediaDecodeError::cancelled();
        last_percent = percent;
        last_report = Clock::now();
        continue;
      }
    }
    if (Clock::now() - last_report >= kRepeatInterval) {
      if (!report_decode_progress(progress, last_percent)) return MediaDecodeError::cancelled();
      last_report = Clock::now();
    }
  }

  auto status = run->child.wait();
  if (!status) return failed("wait", std::move(status).error());
  run->stop();
  const std::string& summary = run->summary;
  if (!exit_status_success(*status)) {
    return failed("decode", fmt::format("status={} stderr={}", exit_status_text(*status), summary));
  }
  if (samples.empty()) {
    KV_WARN(kFfmpegTarget, "[task][media_decoder] decoded audio is empty stderr={}",
            log::cut(summary));
    return MediaDecodeError::empty_audio();
  }
  if (!summary.empty())
    KV_WARN(kFfmpegTarget, "[task][media_decoder] decoded with errors stderr={}",
            log::cut(summary));
  if (!report_decode_progress(progress, 100)) return MediaDecodeError::cancelled();
  auto audio = new_audio_buffer(std::move(samples), 16000, 1);
  if (!audio) return failed("buffer", audio.error().message);
  return std::move(audio).value();
}

}  // namespace

DecodeResult<fs::path> locate_ffmpeg() {
  fs::path candidate;
  if (const char* named = std::getenv(kFfmpegEnv)) {
    candidate = named;
  } else {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return unavailable(os_error_text(ec));
    candidate = exe.parent_path() / "ffmpeg";
    if (!regular_file(candidate)) candidate = kSystemFfmpeg;
  }
  if (!regular_file(candidate)) return unavailable("path=" + candidate.string());
  return candidate;
}

std::string ffmpeg_input_url(const fs::path& file) {
  std::error_code ec;
  fs::path absolute = fs::absolute(file, ec);
  if (ec) absolute = file;
  return "file:" + absolute.string();
}

DecodeResult<std::vector<ProbedAudioStream>> probe_media_streams(const fs::path& ffmpeg,
                                                                 const fs::path& file,
                                                                 const FfmpegWatch& go_on) {
  auto run = run_ffmpeg(
      ffmpeg,
      {"-hide_banner", "-nostdin", "-protocol_whitelist", "file", "-i", ffmpeg_input_url(file)},
      "open", go_on);
  if (!run) return std::move(run).error();
  const std::string text = utf8_lossy(run->err);
  const auto lines = output_lines(text);

  double container_start = 0;
  for (std::string_view line : lines) {
    constexpr std::string_view kDuration = "Duration:";
    if (!line.starts_with(kDuration)) continue;
    container_start = parse_start_value(line.substr(kDuration.size()), ", start: ").value_or(0);
    break;
  }

  bool any_stream = false;
  std::vector<ProbedAudioStream> streams;
  std::set<std::uint64_t> seen;
  for (std::string_view line : lines) {
    if (!line.starts_with("Stream #")) continue;
    any_stream = true;
    const auto index = audio_stream_index(line);
    if (!index || !seen.insert(*index).second) continue;
    const double start = parse_start_value(line, ", start ").value_or(0);
    const double delay = start - container_start;
    streams.push_back({*index, delay > 0 ? delay : 0});
  }
  if (!any_stream) return failed("open", summarize_stderr(run->err));
  if (streams.empty()) return MediaDecodeError::no_audio_track();
  return streams;
}

DecodeResult<double> scan_media_duration(const fs::path& ffmpeg, const fs::path& file,
                                         const FfmpegWatch& go_on) {
  auto run = run_ffmpeg(ffmpeg,
                        {"-hide_banner", "-nostdin", "-loglevel", "error", "-protocol_whitelist",
                         "file", "-i", ffmpeg_input_url(file), "-map", "0:a", "-c", "copy", "-f",
                         "null", "-", "-progress", "pipe:1"},
                        "scan", go_on);
  if (!run) return std::move(run).error();
  if (!exit_status_success(run->status)) return failed("scan", summarize_stderr(run->err));
  const std::string text = utf8_lossy(run->out);
  std::optional<std::string_view> last;
  for (std::string_view line : output_lines(text)) {
    constexpr std::string_view kKey = "out_time_us=";
    if (line.starts_with(kKey)) last = line.substr(kKey.size());
  }
  const auto micros = last ? parse_i64(text::trim(*last)) : std::nullopt;
  if (!micros || *micros <= 0) return failed("scan", "missing out_time_us");
  return static_cast<double>(*micros) / 1'000'000.0;
}

std::optional<std::string> build_amix_filter(const std::vector<ProbedAudioStream>& streams) {
  if (streams.size() == 1 && streams[0].start_delay_s == 0) return std::nullopt;
  std::string chains, inputs;
  for (const auto& s : streams) {
    if (s.start_delay_s > 0) {
      chains += fmt::format("[0:{0}]adelay={1:.3f}:all=1[a{0}];", s.stream_index,
                            s.start_delay_s * 1000.0);
      inputs += fmt::format("[a{}]", s.stream_index);
    } else {
      inputs += fmt::format("[0:{}]", s.stream_index);
    }
  }
  return fmt::format("{}{}amix=inputs={}:normalize=0:duration=longest", chains, inputs,
                     streams.size());
}

DecodeResult<AudioBuffer> decode_media(const fs::path& file, DecodeProgressSender progress,
                                       const MediaDecoderOptions& options) {
  auto result = decode_with(file, progress, options);
  progress = nullptr;  // closes the channel before the caller sees the outcome
  return result;
}

std::string summarize_stderr(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  return truncate_chars(text::trim(text), kSummaryChars);
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < text.size(); ++count) text::next_code_point(text, i);
  return std::string(text.substr(0, i));
}

std::optional<double> parse_start_value(std::string_view line, std::string_view marker) {
  const std::size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + marker.size());
  rest = rest.substr(0, rest.find_first_of(" ,"));
  return parse_decimal(rest);
}

std::size_t append_samples(char* buf, std::size_t filled, std::vector<float>& samples) {
  const std::size_t whole = filled / 4;
  const std::size_t at = samples.size();
  samples.resize(at + whole);
  std::memcpy(samples.data() + at, buf, whole * 4);
  const std::size_t rest = filled - whole * 4;
  std::memmove(buf, buf + whole * 4, rest);
  return rest;
}

std::uint8_t decode_percent(std::uint64_t bytes, std::uint64_t expected) {
  if (expected == 0) return 0;
  const unsigned __int128 p = static_cast<unsigned __int128>(bytes) * 100 / expected;
  return static_cast<std::uint8_t>(std::min<unsigned __int128>(p, 99));
}

std::size_t initial_sample_capacity(std::size_t scanned, std::size_t limit) {
  if (scanned == 0) return 0;
  return std::min({saturating_add(scanned, kScanMarginSamples), kMaxReservedSamples, limit});
}

std::size_t grown_sample_capacity(std::size_t capacity, std::size_t needed, std::size_t scanned,
                                  std::size_t limit) {
  if (needed <= capacity) return capacity;
  const std::size_t target = scanned == 0 ? 0 : saturating_add(scanned, kScanMarginSamples);
  std::size_t next;
  if (needed <= target) {
    next = std::max(needed, saturating_add(capacity, capacity));
    if (saturating_add(next, next / 8) >= target) next = target;
  } else {
    next = std::max(needed, saturating_add(capacity, std::max(capacity / 8, kGrowStepSamples)));
  }
  return std::max(needed, std::min(next, limit));
}

std::optional<std::uint64_t> parse_mem_available(std::string_view meminfo) {
  for (std::string_view line : output_lines(meminfo)) {
    constexpr std::string_view kKey = "MemAvailable:";
    if (!line.starts_with(kKey)) continue;
    std::string_view rest = text::trim(line.substr(kKey.size()));
    if (!rest.ends_with("kB")) return std::nullopt;
    rest = text::trim(rest.substr(0, rest.size() - 2));
    std::uint64_t kb = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kb);
    if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty()) return std::nullopt;
    if (kb > std::numeric_limits<std::uint64_t>::max() / 1024)
      return std::numeric_limits<std::uint64_t>::max();
    return kb * 1024;
  }
  return std::nullopt;
}

std::uint64_t expected_decode_bytes(double seconds) {
  const double bytes = seconds * 64000.0;
  if (!(bytes > 0)) return 0;
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace kv
