// Decoding of imported media over the ffmpeg executable: a probe that lists the
// audio streams, a scan that measures the duration, and the decoding run that
// writes 16 kHz mono 32-bit float samples to its standard output. Several
// streams, or streams that start late, are mixed into one by a filter graph.
// Running ffmpeg in a child process keeps a codec crash out of the program: a
// crashed or killed ffmpeg is a DecodeFailed naming its signal.
//
//   auto audio = kv::decode_media("/home/me/talk.m4a", sender);   // blocking
//
// Every input is handed to ffmpeg as "file:" + its absolute path with
// "-protocol_whitelist file", so no path is read as another protocol and no
// playlist inside a file reaches the network. All functions block; the worker
// runs decode_media on the blocking pool. Logs go to kFfmpegTarget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "task/media_decoder/media_decoder.h"
#include "transcribe_core/audio.h"

namespace kv {

inline constexpr const char* kFfmpegTarget = "kestrovale_lib::task::media_decoder::ffmpeg";
// The environment variable naming the ffmpeg executable.
inline constexpr const char* kFfmpegEnv = "KESTROVALE_FFMPEG";
// Debian's ffmpeg, used when neither the variable nor a program beside ours names one.
inline constexpr const char* kSystemFfmpeg = "/usr/bin/ffmpeg";

struct ProbedAudioStream {
  std::uint64_t stream_index = 0;  // the stream's number within input 0
  double start_delay_s = 0;        // how much later than the container it starts, >= 0

  friend bool operator==(const ProbedAudioStream&, const ProbedAudioStream&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ProbedAudioStream& s) {
    return os << "{" << s.stream_index << " +" << s.start_delay_s << "s}";
  }
};

// KESTROVALE_FFMPEG when set (to anything, even ""), else "ffmpeg" beside the
// running executable, else Debian's /usr/bin/ffmpeg; PATH is never searched. The
// candidate must be a regular file: "path=" + the candidate otherwise.
DecodeResult<std::filesystem::path> locate_ffmpeg();

// Asked about every 250 ms while a probe or a scan waits for ffmpeg (a file
// on a stalled mount or a pipe nobody writes to keeps it waiting for ever);
// false kills ffmpeg and ends the run with Cancelled. None: wait as long as
// ffmpeg runs.
using FfmpegWatch = std::function<bool()>;

// Every audio stream of input 0 in ffmpeg's order; NoAudioTrack when there are
// streams but none is audio; DecodeFailed (the stderr summary) when ffmpeg
// lists no stream at all.
DecodeResult<std::vector<ProbedAudioStream>> probe_media_streams(
    const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
    const FfmpegWatch& go_on = {});

// The audio duration in seconds from a stream copy to the null muxer.
DecodeResult<double> scan_media_duration(const std::filesystem::path& ffmpeg,
                                         const std::filesystem::path& file,
                                         const FfmpegWatch& go_on = {});

// The mixing graph, or none when the only stream needs no treatment:
// [0:2]adelay=500.000:all=1[a2];[0:1][a2]amix=inputs=2:normalize=0:duration=longest
std::optional<std::string> build_amix_filter(const std::vector<ProbedAudioStream>& streams);

// The whole file as 16000 Hz mono samples. Reports 0, then rising percentages
// below 100 (repeating the last one at least every 250 ms while it waits for
// the probe, the scan or the samples, to notice a receiver that went away),
// then 100 after a complete decoding. Ends with Cancelled at the first report
// that finds no receiver, or once `options.stop` is requested, killing the
// ffmpeg that runs. A file whose decoded samples would take more than half of
// the memory available is refused before the decoding run when the scan
// tells its length, and stopped when its samples reach that bound otherwise:
// DecodeFailed with "the file is too long for this machine's memory: …".
// `progress` is dropped before the call returns.
DecodeResult<AudioBuffer> decode_media(const std::filesystem::path& file,
                                       DecodeProgressSender progress,
                                       const MediaDecoderOptions& options = {});

// The input argument: "file:" + the absolute form of `file`.
std::string ffmpeg_input_url(const std::filesystem::path& file);

// ffmpeg's standard error as quoted in details and warnings: invalid UTF-8
// replaced by U+FFFD, trimmed of white space, cut to its first 500 characters.
std::string summarize_stderr(std::string_view bytes);
// The first `n` characters (code points) of valid UTF-8 text.
std::string truncate_chars(std::string_view text, std::size_t n);
// The number right after the first `marker` in `line`, up to the next space or
// comma or the end: parse_start_value("Duration: 00:01, start: 1.5, b", ", start: ") = 1.5.
std::optional<double> parse_start_value(std::string_view line, std::string_view marker);

// Appends every whole group of four little-endian bytes of buf[0, filled) to
// `samples` as one float and moves the 0 to 3 bytes left over to the front of
// `buf`; returns how many were left over.
std::size_t append_samples(char* buf, std::size_t filled, std::vector<float>& samples);

// The decoding percentage after `bytes` of `expected` bytes: bytes * 100 /
// expected, at most 99; 0 when nothing is expected.
std::uint8_t decode_percent(std::uint64_t bytes, std::uint64_t expected);
// Bytes of 16 kHz mono floats for `seconds`: 64000 a second, negative or NaN 0,
// saturated at the largest value.
std::uint64_t expected_decode_bytes(double seconds);

// The sample buffer of a decoding is reserved from the scan's figure and grows
// only a little past it, so that a file that decodes to a few samples more
// than the scan said does not double a buffer of hours.
//
// Samples reserved beyond the scanned duration: the scan ends where the last
// packet starts, and priming, padding and the resampler add a few samples, so
// the decoding yields up to one packet more (a FLAC frame at 8 kHz is 0.6 s).
inline constexpr std::size_t kScanMarginSamples = 16000;
// At most one hour of samples is reserved before any is decoded, so that a
// crafted duration cannot make us ask for more memory than that up front.
inline constexpr std::size_t kMaxReservedSamples = std::size_t{3600} * 16000;
// The smallest growth past the scan's figure: a minute of samples.
inline constexpr std::size_t kGrowStepSamples = std::size_t{60} * 16000;

// The capacity reserved before decoding for `scanned` samples (0: the scan
// told nothing): scanned + kScanMarginSamples, at most kMaxReservedSamples and
// at most `limit`; 0 without a scan.
std::size_t initial_sample_capacity(std::size_t scanned, std::size_t limit);

// The capacity to grow to when `needed` samples do not fit in `capacity`.
// Within the scan's figure (reserved only up to an hour) the buffer doubles,
// the decoded samples vouching for as many again, and takes the rest up to
// scanned + kScanMarginSamples at once when that is at most an eighth
// further. Past it (or without a scan) it grows by an eighth, at least
// kGrowStepSamples. Never beyond `limit` unless `needed` is; `capacity` when
// `needed` fits.
std::size_t grown_sample_capacity(std::size_t capacity, std::size_t needed, std::size_t scanned,
                                  std::size_t limit);

// The "MemAvailable:" figure of a /proc/meminfo text in bytes; none without
// one that reads as a number of kB.
std::optional<std::uint64_t> parse_mem_available(std::string_view meminfo);

}  // namespace kv
