// A child process for the settings tests: loads the settings in the data folder
// it is given, then changes them without end (the MCP switch flipped each time),
// writing one '.' to standard output after every save, until it is killed.
#include <unistd.h>

#include "settings/settings_store.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  auto manager = kv::load_settings(argv[1], false, argv[2]);
  if (!manager) return 3;
  for (bool on = true;; on = !on) {
    auto saved =
        (*manager)->update_settings_blocking([on](kv::AppSettings& s) { s.mcp.enabled = on; });
    if (!saved) return 4;
    if (::write(STDOUT_FILENO, ".", 1) != 1) return 5;
  }
}
