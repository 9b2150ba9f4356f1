/*
 * Switches starting at login on and off through a desktop entry in the user's XDG autostart
 * folder. enable() builds the entry's text from the options and replaces the file in one step,
 * disable() removes it, and is_enabled() reads it back and lets desktop_entry_is_on judge it. The
 * file is the only state: nothing is cached, so a change made by another program shows at the next
 * call.
 */
#include "platform/autostart.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "base/app_info.h"

namespace kv::platform {

namespace fs = std::filesystem;

XdgAutostartOptions default_xdg_autostart_options() {
  XdgAutostartOptions o;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // The base directory rules ignore a relative value.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    o.config_home = xdg;
  } else {
    const char* home = std::getenv("HOME");
    o.config_home = fs::path(home ? home : "") / ".config";
  }
  std::error_code ec;
  // A failure leaves the path empty and is not reported here; enable() then fails in
  // desktop_entry_exec with its own text.
  o.executable = fs::read_symlink("/proc/self/exe", ec);
  o.name = app_info::kProductName;
  o.identifier = app_info::kIdentifier;
  return o;
}

fs::path autostart_entry_path(const XdgAutostartOptions& options) {
  return options.config_home / "autostart" / (options.identifier + ".desktop");
}

// Applies two layers of escaping in the reverse of the order in which readers undo them. A path
// /opt/a$b becomes "/opt/a\$b" in quotes after the first and "/opt/a\\$b" after the second; a
// single backslash ends up as four.
Result<std::string, std::string> desktop_entry_exec(std::string_view path) {
  if (path.empty()) return Err(std::string("the executable path is empty"));
  // Layer 1, the quoting rule: the whole argument in double quotes, with '"',
  // '`', '$' and '\' escaped by a backslash; '%' doubled so it is no field code.
  std::string quoted = "\"";
  for (char c : path) {
    unsigned char u = static_cast<unsigned char>(c);
    // Newline, tab and carriage return pass because the second layer can write them; other control
    // characters have no escape there. Comparing the unsigned value lets UTF-8 bytes above 0x7f
    // through, which a signed char would make negative.
    if ((u < 0x20 && c != '\n' && c != '\t' && c != '\r') || u == 0x7f) {
      return Err(fmt::format("the executable path holds the control character 0x{:02x}", u));
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  // Layer 2, the string escapes of the key file, which readers undo first.
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value.push_back(c);
    }
  }
  return value;
}

namespace {

// The string escapes alone, for values such as the name that take no quoting. Do not use it on the
// result of desktop_entry_exec, which already has them.
std::string escape_string(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Writes `bytes` to a temporary file beside `target`, syncs it and renames it
// over `target`; on failure the temporary file is removed.
Result<void, std::string> write_atomically(const fs::path& target, const std::string& bytes) {
  // Appended piece by piece: `"." + string&&` trips GCC 12's false -Wrestrict.
  std::string leaf = ".";
  // The file must be in the target's folder because rename works only within one file system. The
  // name ends after ".desktop" in random characters, so a leftover does not have the extension of
  // an entry.
  leaf += target.filename().string();
  leaf += ".XXXXXX";
  std::string templ = (target.parent_path() / leaf).string();
  // mkstemp writes the chosen name into its argument, so it needs a writable buffer with a
  // terminating null.
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) return Err("cannot create a temporary file: " + errno_text(errno));
  auto fail = [&](std::string what) -> Result<void, std::string> {
    // Saved first, because close and unlink can overwrite errno.
    int err = errno;
    close(fd);
    unlink(name.data());
    return Err(what + ": " + errno_text(err));
  };
  std::size_t done = 0;
  // write may take only part of the data or be interrupted by a signal, so it goes on from `done`
  // until everything is written.
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write the autostart entry");
    }
    done += static_cast<std::size_t>(n);
  }
  // mkstemp creates the file readable by its owner only; this gives it the usual mode of a desktop
  // entry.
  if (fchmod(fd, 0644) != 0) return fail("cannot set the entry's permissions");
  // Flushed before the rename, so that a crash does not leave the final name pointing at a file
  // whose data never reached the disk.
  if (fsync(fd) != 0) return fail("cannot flush the autostart entry");
  // Does not go through `fail`, which would close the descriptor a second time.
  if (close(fd) != 0) {
    int err = errno;
    unlink(name.data());
    return Err("cannot close the autostart entry: " + errno_text(err));
  }
  // Replaces an existing entry in one step: a reader finds either the old text or the new one.
  if (rename(name.data(), target.c_str()) != 0) {
    int err = errno;
    unlink(name.data());
    return Err("cannot put the autostart entry in place: " + errno_text(err));
  }
  return {};
}

// The entry's text; none when there is no entry.
Result<std::optional<std::string>, std::string> read_entry(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file means that there is no entry; other failures, such as denied permission,
    // are errors and not "off".
    if (errno == ENOENT) return std::optional<std::string>();
    return Err("cannot read the autostart entry: " + errno_text(errno));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Err("cannot read the autostart entry: " + errno_text(err));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

// Also strips a carriage return at the end, so files with CRLF line ends read the same.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

class XdgAutostart final : public Autostart {
 public:
  explicit XdgAutostart(XdgAutostartOptions o) : options_(std::move(o)) {}

  Result<bool, std::string> is_enabled() override {
    auto text = read_entry(autostart_entry_path(options_));
    if (!text) return Err(text.error());
    // A missing entry is off. Only the switches in the text count; whether Exec names this program
    // is not compared.
    return *text && desktop_entry_is_on(**text);
  }

  Result<void, std::string> enable() override {
    // Built before anything is touched on disk, so an unusable path leaves the folder and any old
    // entry as they were.
    auto text = desktop_entry_text(options_);
    if (!text) return Err(text.error());
    auto path = autostart_entry_path(options_);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Err("cannot create the autostart folder: " + ec.message());
    return write_atomically(path, *text);
  }

  Result<void, std::string> disable() override {
    std::error_code ec;
    // Removing an entry that does not exist succeeds, so the call can be repeated.
    fs::remove(autostart_entry_path(options_), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Err("cannot remove the autostart entry: " + ec.message());
    }
    return {};
  }

 private:
  XdgAutostartOptions options_;
};

}  // namespace

// Reads line by line and counts only keys in the [Desktop Entry] group; if a key is repeated, the
// last one wins. Without either key the entry is on. "Hidden=true" turns it off whatever the GNOME
// key says.
bool desktop_entry_is_on(std::string_view text) {
  bool in_entry = false, hidden = false, enabled = true;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = trim_blanks(text.substr(0, eol));
    // The last line may have no newline; the rest is then consumed whole, which ends the loop.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!in_entry || eq == std::string_view::npos) continue;
    const std::string_view key = trim_blanks(line.substr(0, eq));
    const std::string_view value = trim_blanks(line.substr(eq + 1));
    // As GNOME's session reads them: a value that is not a true boolean
    // leaves the entry shown, but switches the GNOME key off.
    const bool is_true = value == "true" || value == "1";
    if (key == "Hidden") hidden = is_true;
    if (key == "X-GNOME-Autostart-enabled") enabled = is_true;
  }
  return !hidden && enabled;
}

// The only failure is a path that desktop_entry_exec refuses. The text sets no Hidden key, so
// desktop_entry_is_on answers true for it and is_enabled() agrees after enable().
Result<std::string, std::string> desktop_entry_text(const XdgAutostartOptions& options) {
  auto exec = desktop_entry_exec(options.executable.string());
  if (!exec) return Err(exec.error());
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      escape_string(options.name), *exec);
}

std::unique_ptr<Autostart> make_xdg_autostart(XdgAutostartOptions options) {
  return std::make_unique<XdgAutostart>(std::move(options));
}

}  // namespace kv::platform
