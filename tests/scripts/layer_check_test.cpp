// scripts/check-layers: includes of src/ and tallisk/ run from upper layers to
// lower ones. The script runs for real on small trees written here, and on the
// repository itself.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using kv::testing::TempDir;
using kv::testing::write_file;

// Runs the check-layers script on small source trees and on the repository, and checks its exit
// status and messages. write_sound_tree lays out a tree whose includes are all allowed; the
// failing tests add a single file to a fresh copy, so whatever is reported comes from that file.
// check_layers starts the script and returns the status and the output together in a ScriptRun.
// The expected messages contain layer names and line numbers, which ties these tests to the
// script's wording.
struct ScriptRun {
  int status = -1;
  std::string out;
};

ScriptRun check_layers(const fs::path& root) {
  // The redirection puts error output into the same pipe, so the tests can look for a message
  // without knowing which stream it was written to. The quotes keep paths with spaces whole.
  std::string cmd = "'" KV_SOURCE_DIR "/scripts/check-layers' --root '" + root.string() + "' 2>&1";
  ScriptRun run;
  FILE* p = ::popen(cmd.c_str(), "r");
  // The status stays -1, which matches neither the 0 nor the 1 the tests expect.
  if (!p) return run;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) run.out.append(buf, n);
  int st = ::pclose(p);
  // A script ended by a signal also gives -1, so it cannot pass for a failed check.
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return run;
}

// A tree with one file in most layers, each including the one below it, and
// includes the check must leave alone (system, third-party, same folder).
void write_sound_tree(const fs::path& root) {
  write_file(root / "src/base/result.h", "#pragma once\n#include <string>\n");
  write_file(root / "src/runtime/runtime.h", "#include \"base/result.h\"\n");
  // whisper.h stands for a third-party header: it is not in the tree and must not be reported.
  write_file(root / "src/platform/child.h",
             "#include \"runtime/runtime.h\"\n#include \"whisper.h\"\n");
  write_file(root / "tallisk/normalizer.h", "#include \"base/result.h\"\n");
  write_file(root / "src/transcribe_core/vad.h",
             "#include \"platform/child.h\"\n#include \"tallisk/normalizer.h\"\n");
  write_file(root / "src/settings/store.h", "#include \"transcribe_core/vad.h\"\n");
  write_file(root / "src/task/queue.h",
             "#include \"settings/store.h\"\n#include \"history/h.h\"\n");
  // The queue and history headers include each other. That is accepted, so folders of the same
  // layer may depend on one another in both directions.
  write_file(root / "src/history/h.h", "#include \"task/queue.h\"\n");
  // A bare name is found next to the including file.
  write_file(root / "src/history/h.cpp", "#include \"h.h\"\n");
  write_file(root / "src/app_core.h", "#include \"task/queue.h\"\n");
  write_file(root / "src/desktop/window.h", "#include \"app_core.h\"\n");
  write_file(root / "src/main.cpp",
             "#include \"desktop/window.h\"\n#include \"program_hooks.h\"\n");
}

TEST(LayerCheck, ATreeWhoseIncludesRunDownwardPasses) {
  TempDir dir("kv-layers");
  write_sound_tree(dir.path());
  ScriptRun run = check_layers(dir.path());
  EXPECT_EQ(run.status, 0) << run.out;
  // The message is checked as well, so a script that exits with 0 without finishing its check does
  // not pass.
  EXPECT_NE(run.out.find("layer check passed"), std::string::npos) << run.out;
}

TEST(LayerCheck, AnUpwardIncludeFailsNamingTheFileAndLine) {
  struct Case {
    const char* file;
    const char* text;
    const char* expected;
  };
  // The first case has its include on the second line, to show that lines are counted from 1. The
  // second has blanks around the #, which is still an include. The third goes through "..", so the
  // path must be resolved from the including file's folder before its layer is known.
  const Case cases[] = {
      {"src/base/log.h", "#pragma once\n#include \"settings/store.h\"\n",
       "src/base/log.h:2: includes src/settings/store.h (settings) from a lower layer (base)"},
      {"src/dispatcher/table.cpp", "  #  include \"task/queue.h\"\n",
       "src/dispatcher/table.cpp:1: includes src/task/queue.h (modules)"},
      {"src/transcribe_core/asr.h", "#include \"../settings/store.h\"\n",
       "src/transcribe_core/asr.h:1: includes src/settings/store.h (settings)"},
      {"tallisk/rule.h", "#include \"app_core.h\"\n",
       "tallisk/rule.h:1: includes src/app_core.h (app core) from a lower layer (speech core)"},
      {"src/app_core.cpp", "#include \"desktop/window.h\"\n",
       "src/app_core.cpp:1: includes src/desktop/window.h (shell) from a lower layer (app core)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // A new tree for every round; otherwise the files of earlier cases would pile up and the count
    // of 1 below would no longer hold.
    TempDir dir("kv-layers");
    write_sound_tree(dir.path());
    write_file(dir.path() / c.file, c.text);
    ScriptRun run = check_layers(dir.path());
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find(c.expected), std::string::npos) << run.out;
    // Exactly one problem is reported, so the includes of the sound tree raise no false alarms
    // alongside it.
    EXPECT_NE(run.out.find("layer check failed: 1 of"), std::string::npos) << run.out;
  }
}

TEST(LayerCheck, AFileInNoLayerFails) {
  TempDir dir("kv-layers");
  write_sound_tree(dir.path());
  // The include itself points downward and would be allowed. The failure comes from the folder,
  // which is assigned to no layer, so a new folder under src has to be given one before the check
  // passes.
  write_file(dir.path() / "src/newthing/x.cpp", "#include \"base/result.h\"\n");
  ScriptRun run = check_layers(dir.path());
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("src/newthing/x.cpp: in no layer"), std::string::npos) << run.out;
}

TEST(LayerCheck, TheRepositoryPasses) {
  // Applies the rules to the real sources, so an upward include added anywhere the script looks
  // fails this test; its output names the place.
  ScriptRun run = check_layers(KV_SOURCE_DIR);
  EXPECT_EQ(run.status, 0) << run.out;
}

}  // namespace
