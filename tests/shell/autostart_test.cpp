/*
 * Checks a Linux autostart entry from three sides: the text written, the file on disk and the way
 * GLib reads it. Options hold a config folder, an executable, a name and an identifier. From them
 * make_xdg_autostart builds an object whose enable, disable and is_enabled work on one .desktop
 * file in the autostart folder below config_home, while desktop_entry_text and desktop_entry_exec
 * give the text to check alone. GLib acts as the independent judge: it launches an entry, undoes
 * the escaping, or says whether an entry counts as on.
 */
#include "platform/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"

namespace kv::platform {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The entry is read back by GLib, the way desktop sessions read it, and the
// program it names is really started: whatever the folder's name holds, the
// program started is exactly the executable, with no arguments.
TEST(XdgAutostart, TheExecLineStartsExactlyThisExecutable) {
  const char* folders[] = {
      "plain",
      "with space",
      "quote\"d and 'single'",
      "dollar $HOME and `date`",
      "back\\slash\\\\ end\\",
      "line\nfeed\tand tab",
      "中文 路径",
  };
  for (const char* folder : folders) {
    SCOPED_TRACE(folder);
    TempDir dir;
    auto exe_dir = dir / folder;
    auto marker = dir / "marker";
    auto exe = exe_dir / "kestrovale";
    // The script records its own path and its argument count, so an Exec line split at a space
    // shows up as a wrong path or a count above 0. The marker lies outside the oddly named folder
    // because its path stands in single quotes in the script, and a quote in the name would end
    // them.
    write_file(exe, "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$#\" > '" + marker.string() + "'\n");
    // The execute bit must be set before GLib reads the entry, since it loads an entry only if its
    // program can be run.
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);

    XdgAutostartOptions o;
    o.config_home = dir / "config";
    o.executable = exe;
    o.name = "Kestrovale";
    o.identifier = "com.kestrovale.desktop";
    auto autostart = make_xdg_autostart(o);
    ASSERT_TRUE(autostart->enable().ok());
    // The file name is the identifier plus ".desktop", so this identifier gives a doubled ending.
    auto entry = dir / "config" / "autostart" / "com.kestrovale.desktop.desktop";
    ASSERT_TRUE(std::filesystem::is_regular_file(entry));

    GError* error = nullptr;
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << "GLib reads the entry " << entry << "\n" << read_file(entry);
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error))
        << (error ? error->message : "");
    g_object_unref(info);
    std::string got;
    // The launch does not wait for the program, so the marker is polled, 500 times 10 ms at most,
    // about 5 seconds. The shell creates the marker empty before printf fills it; testing for
    // content rather than existence covers that moment.
    for (int i = 0; i < 500 && got.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      got = read_file(marker);
    }
    EXPECT_EQ(got, exe.string() + "|0");
  }
}

// A '%' must be written "%%" (else it starts a field code). GLib checks that the
// program exists before it expands field codes, so it refuses such an entry;
// the other readers follow the rule. Read back by its layers: GLib's key-file
// unescaping, the field-code rule, GLib's unquoting.
TEST(XdgAutostart, APercentSignStaysLiteral) {
  for (const char* path : {"/opt/percent %f %u %% %/kestrovale", "/opt/100%/k$e\\y"}) {
    SCOPED_TRACE(path);
    // The fields are filled by position: config home, executable, name, identifier.
    XdgAutostartOptions o{"/x", path, "Kestrovale", "com.kestrovale.desktop"};
    auto text = desktop_entry_text(o);
    ASSERT_TRUE(text.ok());
    GKeyFile* kf = g_key_file_new();
    ASSERT_TRUE(
        g_key_file_load_from_data(kf, text->c_str(), text->size(), G_KEY_FILE_NONE, nullptr));
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    ASSERT_NE(exec, nullptr);
    std::string unfielded;
    // Undoes the field-code layer: "100%%/k" becomes "100%/k". A '%' at the very end also fails
    // the test, because c[1] is then the terminating zero.
    for (const char* c = exec; *c; ++c) {
      if (c[0] == '%') {
        ASSERT_EQ(c[1], '%') << "no field code in " << exec;
        ++c;
      }
      unfielded.push_back(*c);
    }
    gchar** argv = nullptr;
    gint argc = 0;
    // The last layer removes the quotes and backslashes. One argument means that no blank in the
    // path split it.
    ASSERT_TRUE(g_shell_parse_argv(unfielded.c_str(), &argc, &argv, nullptr));
    ASSERT_EQ(argc, 1);
    EXPECT_EQ(std::string(argv[0]), path);
    g_strfreev(argv);
    g_free(exec);
    g_key_file_free(kf);
  }
}

// The steps share one folder and build on each other: a full on and off cycle first, then two
// obstacles on disk. Moving a step changes what the later ones find.
TEST(XdgAutostart, EnableDisableAndWhatFails) {
  TempDir dir;
  XdgAutostartOptions o;
  o.config_home = dir / "config";
  o.executable = "/opt/Kestrovale/kestrovale";
  o.name = "Kestrovale";
  o.identifier = "com.kestrovale.desktop";
  auto autostart = make_xdg_autostart(o);
  auto entry = autostart_entry_path(o);

  EXPECT_EQ(*autostart->is_enabled(), false);
  EXPECT_TRUE(autostart->disable().ok()) << "nothing to remove is fine";
  ASSERT_TRUE(autostart->enable().ok());
  EXPECT_EQ(*autostart->is_enabled(), true);
  EXPECT_EQ(
      read_file(entry),
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Kestrovale\n"
      "Exec=\"/opt/Kestrovale/kestrovale\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  ASSERT_TRUE(autostart->enable().ok()) << "enabling again replaces the entry";
  std::size_t files = 0;
  // Only the entry itself may be counted; a leftover temporary file would make it 2.
  for (auto& e : std::filesystem::directory_iterator(entry.parent_path())) files += e.exists();
  EXPECT_EQ(files, 1u) << "no temporary file left behind";
  ASSERT_TRUE(autostart->disable().ok());
  EXPECT_EQ(*autostart->is_enabled(), false);

  // A file where the autostart folder should be: nothing can be read or written.
  std::filesystem::remove_all(dir / "config" / "autostart");
  write_file(dir / "config" / "autostart", "not a folder");
  EXPECT_FALSE(autostart->is_enabled().ok());
  auto enable = autostart->enable();
  ASSERT_FALSE(enable.ok());
  // rfind with position 0 tests for a prefix, so the detail after the colon is left open.
  EXPECT_EQ(enable.error().rfind("cannot create the autostart folder: ", 0), 0u) << enable.error();
  std::filesystem::remove(dir / "config" / "autostart");

  // A non-empty folder in place of the entry: it can be neither replaced nor removed.
  std::filesystem::create_directories(entry / "x");
  // The folder can be written to this time, so enable gets as far as its last step and fails
  // there, with another message than above.
  auto over = autostart->enable();
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().rfind("cannot put the autostart entry in place: ", 0), 0u) << over.error();
  EXPECT_FALSE(autostart->disable().ok());
  files = 0;
  // The one item counted is the folder standing at the entry's path; the iterator does not descend
  // to "x".
  for (auto& e : std::filesystem::directory_iterator(entry.parent_path())) files += e.exists();
  EXPECT_EQ(files, 1u) << "the failed write removed its temporary file";
}

// How GNOME's session reads an entry: GLib loads it, Hidden hides it, and
// X-GNOME-Autostart-enabled, when present, must be true.
bool glib_starts_it(const std::filesystem::path& entry) {
  // GLib gives null for a file it cannot load, which counts as not started.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) return false;
  // The key's presence is tested first because GLib reads a missing boolean as false, and an entry
  // without the switch would then seem to be off.
  const bool on = !g_desktop_app_info_get_is_hidden(info) &&
                  (!g_desktop_app_info_has_key(info, "X-GNOME-Autostart-enabled") ||
                   g_desktop_app_info_get_boolean(info, "X-GNOME-Autostart-enabled"));
  g_object_unref(info);
  return on;
}

TEST(XdgAutostart, AnEntryTheDesktopSwitchedOffReadsAsOffUntilTurnedOnAgain) {
  TempDir dir;
  XdgAutostartOptions o;
  o.config_home = dir / "config";
  o.executable = "/bin/sh";  // GLib loads only entries whose program exists
  o.name = "Kestrovale";
  o.identifier = "com.kestrovale.desktop";
  auto autostart = make_xdg_autostart(o);
  const auto entry = autostart_entry_path(o);
  const std::string base = "[Desktop Entry]\nType=Application\nName=Kestrovale\nExec=/bin/sh\n";
  struct Case {
    const char* what;
    std::string text;
    bool on;
  };
  // "yes" is no boolean to GLib and reads as false, which works in opposite directions: Hidden=yes
  // leaves the entry on, while the GNOME switch set to yes turns it off. When a key appears twice,
  // the last one counts.
  const Case cases[] = {
      {"no switch", base, true},
      {"Hidden=true", base + "Hidden=true\n", false},
      {"Hidden = true, blanks around the sign", base + "Hidden = true\n", false},
      {"Hidden=1", base + "Hidden=1\n", false},
      {"Hidden=false", base + "Hidden=false\n", true},
      {"Hidden=yes is no boolean", base + "Hidden=yes\n", true},
      {"GNOME switch off", base + "X-GNOME-Autostart-enabled=false\n", false},
      {"GNOME switch 0", base + "X-GNOME-Autostart-enabled=0\n", false},
      {"GNOME switch yes is not true", base + "X-GNOME-Autostart-enabled=yes\n", false},
      {"GNOME switch on", base + "X-GNOME-Autostart-enabled=true\n", true},
      {"GNOME switch on, then off",
       base + "X-GNOME-Autostart-enabled=true\nX-GNOME-Autostart-enabled=false\n", false},
      {"a comment", base + "#Hidden=true\n", true},
      {"another group",
       base + "Actions=quit;\n\n[Desktop Action quit]\nName=Quit\nExec=/bin/sh\nHidden=true\n", true},
      {"CRLF line ends", "[Desktop Entry]\r\nType=Application\r\nName=K\r\nExec=/bin/sh\r\nHidden=true\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(entry, c.text);
    auto read = autostart->is_enabled();
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, c.on);
    EXPECT_EQ(glib_starts_it(entry), c.on) << "the reference reading differs: fix the case";

    // Turning the switch on writes an entry that is on.
    ASSERT_TRUE(autostart->enable().ok());
    EXPECT_EQ(*autostart->is_enabled(), true);
    EXPECT_TRUE(glib_starts_it(entry));
    std::filesystem::remove(entry);
  }
}

TEST(XdgAutostart, ControlCharactersCannotBeWritten) {
  // The literal is in two pieces because a hex escape takes all hex digits that follow: "\x01b"
  // would be the single character 0x1b.
  auto r = desktop_entry_exec(
      "/opt/a\x01"
      "b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the executable path holds the control character 0x01");
  EXPECT_FALSE(desktop_entry_exec("").ok());
  // Quoting and key-file escaping add up: one backslash becomes two, then four; a quote or dollar
  // sign gets one backslash, which is then doubled. The percent sign is only doubled.
  EXPECT_EQ(*desktop_entry_exec("/a b/c%d\\e\"f$g"), "\"/a b/c%%d\\\\\\\\e\\\\\"f\\\\$g\"");
}

}  // namespace
}  // namespace kv::platform
