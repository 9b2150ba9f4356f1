// Media fixtures made at test time with espeak-ng, sox and the ffmpeg CLI, and
// the CLI's own decoding as the reference the decoder is compared with.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kv::testing {

// Runs `command` through /bin/sh; its exit status (-1 when it could not run).
inline int run_shell(const std::string& command) {
  const int rc = std::system(command.c_str());
  return rc == -1 ? -1 : WEXITSTATUS(rc);
}

// Runs `command` and returns its standard output; none when it fails.
inline std::optional<std::string> shell_output(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) return std::nullopt;
  return out;
}

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// espeak-ng speaks `text` into a WAV (22050 Hz mono).
inline std::filesystem::path speak(const std::filesystem::path& wav, const std::string& text,
                                   const std::string& voice = "en") {
  EXPECT_EQ(run_shell("espeak-ng -v " + voice + " -w " + quoted(wav) + " '" + text + "'"), 0);
  return wav;
}

// Runs the ffmpeg CLI quietly with `args` (a shell fragment); true on success.
inline bool ffmpeg_cli(const std::string& args) {
  return run_shell("ffmpeg -hide_banner -loglevel error -nostdin -y " + args) == 0;
}

// The CLI's 16 kHz mono float decoding of `file`; `mapping` replaces "-vn".
inline std::vector<float> cli_decode(const std::filesystem::path& file,
                                     const std::string& mapping = "-vn") {
  auto out = shell_output("ffmpeg -hide_banner -loglevel error -nostdin -i " + quoted(file) + " " +
                          mapping + " -ac 1 -ar 16000 -f f32le pipe:1");
  EXPECT_TRUE(out.has_value()) << file;
  std::vector<float> samples(out ? out->size() / 4 : 0);
  if (out) std::memcpy(samples.data(), out->data(), samples.size() * 4);
  return samples;
}

// Sets (or, with none, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// An executable shell script at `path`.
inline std::filesystem::path write_script(const std::filesystem::path& path,
                                          const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

}  // namespace kv::testing
