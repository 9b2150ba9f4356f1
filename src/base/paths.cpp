/*
 * Works out the application's per-user folders from the environment, and creates the private ones
 * on request. The XDG lookups share one helper that fails only when HOME is no help either;
 * from_environment passes such errors on for data, logs and config, but leaves the runtime folder
 * empty on failure. Private folders are created first and inspected afterwards, so one that
 * already existed must meet the same rules as a new one. Nothing is cached, so a changed variable
 * takes effect at the next call.
 */
#include "base/paths.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <system_error>

#include "base/app_info.h"

namespace kv {

namespace fs = std::filesystem;

namespace {
CodedError path_error(std::string text) { return plain_error(std::move(text)); }

// An XDG variable counts only when it is set to an absolute path.
bool absolute_env(const char* name, fs::path& out) {
  const char* v = std::getenv(name);
  // An empty value fails here too, its first character being the terminator. `out` is untouched on
  // failure.
  if (!v || v[0] != '/') return false;
  out = v;
  return true;
}

Result<fs::path> home_dir() {
  fs::path home;
  if (absolute_env("HOME", home)) return home;
  return path_error("HOME is not set to an absolute folder");
}

// With XDG_STATE_HOME unset or relative and HOME=/home/u, the state base becomes
// /home/u/.local/state.
Result<fs::path> xdg_base(const char* var, const char* home_relative) {
  fs::path p;
  if (absolute_env(var, p)) return p;
  auto home = home_dir();
  if (!home) return home.error();
  return *home / home_relative;
}
}  // namespace

Result<fs::path> user_data_dir() {
  auto base = xdg_base("XDG_DATA_HOME", ".local/share");
  if (!base) return base.error();
  return *base / app_info::kIdentifier;
}

Result<fs::path> user_log_dir() {
  auto base = xdg_base("XDG_STATE_HOME", ".local/state");
  if (!base) return base.error();
  return *base / app_info::kIdentifier / "logs";
}

// Unlike the data and log folders, this is the bare base, without the application's identifier.
Result<fs::path> user_config_dir() { return xdg_base("XDG_CONFIG_HOME", ".config"); }

fs::path temp_dir() {
  fs::path p;
  if (absolute_env("TMPDIR", p)) return p;
  return "/tmp";
}

fs::path documents_dir() {
  // xdg-user-dir answers $HOME itself for a folder that is not configured;
  // that is not a Documents folder.
  fs::path home;
  bool have_home = absolute_env("HOME", home);
  if (FILE* f = popen("xdg-user-dir DOCUMENTS 2>/dev/null", "r")) {
    std::string out;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // Zero means the command ran and succeeded. A missing tool makes the shell exit with 127,
    // which leads to the fallback below.
    int rc = pclose(f);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // Compares by text alone. Normalizing keeps a trailing slash, so "/home/u/" and "/home/u"
    // match only once it is stripped; the size test preserves the root "/".
    auto same_folder = [](const fs::path& a, const fs::path& b) {
      std::string x = a.lexically_normal().string(), y = b.lexically_normal().string();
      while (x.size() > 1 && x.back() == '/') x.pop_back();
      while (y.size() > 1 && y.back() == '/') y.pop_back();
      return x == y;
    };
    if (rc == 0 && !out.empty() && out[0] == '/' && !(have_home && same_folder(out, home)))
      return fs::path(out);
  }
  if (have_home) return home / "Documents";
  return "Documents";
}

fs::path resource_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return fs::current_path(ec);
  return exe.parent_path();
}

Result<fs::path> private_temp_dir() {
  fs::path dir = temp_dir() / (std::string(app_info::kIdentifier) + "-" + std::to_string(getuid()));
  // Creating without looking first leaves no gap between a check and the mkdir. An existing name
  // goes on to the inspection below.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return path_error(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
  struct stat st {};
  // lstat does not follow links, so a link to a folder shows up as a link and is refused by the
  // S_ISDIR test.
  if (lstat(dir.c_str(), &st) != 0)
    return path_error(fmt::format("cannot inspect {}: {}", dir.string(), std::strerror(errno)));
  // 077 covers the group and other bits: mode 0750 leaves 050 and is refused, 0700 leaves 0.
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
    return path_error(fmt::format("{} is not a private folder of this user", dir.string()));
  return dir;
}

std::error_code make_private_dir(const fs::path& dir) {
  if (dir.empty()) return {};
  fs::path prefix;
  // For "/a/b/" the parts are "/", "a", "b" and an empty one, so mkdir is called for "/a" and then
  // "/a/b".
  for (const auto& part : dir) {
    if (part.empty()) continue;  // a trailing separator
    prefix /= part;
    if (part == prefix.root_path()) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      return {errno, std::system_category()};
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return {errno, std::system_category()};
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  // A folder of another user is left alone and still counts as success, and stat above accepts a
  // link. Callers that need more must check for themselves, as private_state_run_dir does.
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return {errno, std::system_category()};
  return {};
}

Result<fs::path> private_state_run_dir() {
  auto base = xdg_base("XDG_STATE_HOME", ".local/state");
  if (!base) return base.error();
  const fs::path dir = *base / app_info::kIdentifier / "run";
  if (std::error_code ec = make_private_dir(dir))
    return path_error(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0)
    return path_error(fmt::format("cannot inspect {}: {}", dir.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
    return path_error(fmt::format("{} is not a private folder of this user", dir.string()));
  return dir;
}

Result<fs::path> runtime_dir() {
  fs::path p;
  if (absolute_env("XDG_RUNTIME_DIR", p)) return p;
  return private_temp_dir();
}

Result<Paths> Paths::from_environment() {
  Paths p;
  auto data = user_data_dir();
  if (!data) return data.error();
  auto logs = user_log_dir();
  if (!logs) return logs.error();
  auto config = user_config_dir();
  if (!config) return config.error();
  p.data_dir = *data;
  p.log_dir = *logs;
  p.config_dir = *config;
  // The one folder whose failure is tolerated; callers must expect an empty path.
  if (auto rt = kv::runtime_dir()) p.runtime_dir = *rt;
  p.temp_dir = kv::temp_dir();
  p.documents_dir = kv::documents_dir();
  p.resource_dir = kv::resource_dir();
  return p;
}

bool lies_within(const fs::path& path, const fs::path& folder) {
  if (folder.empty()) return false;
  std::error_code ec;
  const fs::path inner = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path outer = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  auto i = inner.begin();
  // Comparing whole components keeps "/data/app2" out of "/data/app", which a plain string prefix
  // would let in.
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing "/"
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace kv
