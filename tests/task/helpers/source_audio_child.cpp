// Runs the set-once steps of the owned recordings folder in a process of its
// own. Usage: source_audio_child DATA_DIR [OTHER_DATA_DIR]
//   - removes DATA_DIR/recordings/early.wav before any folder is set;
//   - sets DATA_DIR, then OTHER_DATA_DIR (when given);
//   - prints the folder in force and removes DATA_DIR/recordings/late.wav.
#include <cstdio>
#include <filesystem>

#include "history/source_audio.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::filesystem::path data = argv[1];
  kv::history::remove_owned_source_audio(data / "recordings" / "early.wav");
  kv::history::set_recordings_dir(data);
  if (argc > 2) kv::history::set_recordings_dir(argv[2]);
  auto dir = kv::history::recordings_dir();
  if (!dir) return 3;
  std::printf("%s\n", dir->c_str());
  kv::history::remove_owned_source_audio(data / "recordings" / "late.wav");
  return 0;
}
