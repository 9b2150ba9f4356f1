/*
 * Drives the commands that change the model root, delete a model and open the root, and checks the
 * reply, the stored setting, the folders on disk and the change events against each other. A test
 * builds a RootCore, which lays out generated models in a temporary folder, starts a core on their
 * catalogue and stores that folder as the root; it then invokes a command by name. The move tests
 * hold the command to an order: the setting changes only after the copies succeed, and the old
 * folders go only after the setting is saved, so a failure leaves the old root in use. One move
 * test skips the core and calls the migration function on a catalogue built by hand.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/path_opener.h"
#include "base/log.h"
#include "model/migration.h"
#include "model/model_service.h"
#include "model/repository_removal.h"
#include "model/validation.h"
#include "support/model_layout.h"
#include "support/temp_dir.h"
#include "support/test_core.h"

namespace kv::model {
namespace {
namespace fs = std::filesystem;
using testing::ModelLayout;
using testing::read_file;
using testing::write_file;

constexpr const char* kSenseVoiceRepo = "SenseVoiceSmall-onnx";
constexpr const char* kParaformerRepo =
    "speech_paraformer-large_asr_nat-zh-cn-16k-common-vocab8404-onnx";

// A running core whose stored model root is the layout's folder, with sensevoice-small as the
// default model. The constructor needs its order: files first, then the core with their catalogue,
// then the settings, which need the core.
struct RootCore {
  explicit RootCore(const std::function<void(ModelLayout&)>& lay_out = {},
                    std::shared_ptr<app::PathOpener> opener = nullptr) {
    // The standard models come first so that the callback can damage or add to them. The catalogue
    // is taken after both.
    layout.add_standard();
    if (lay_out) lay_out(layout);
    core = std::make_unique<testing::TestCore>([&](AppCoreOptions& o) {
      o.model_catalogue = layout.catalogue();
      o.opener = opener;
    });
    testing::set_model_settings(*core->core, layout.root(), "sensevoice-small");
  }
  // Commands here may copy and hash whole repositories, hence the limit of five minutes.
  InvokeOutcome invoke(std::string_view cmd, nlohmann::json args = nlohmann::json::object()) {
    return core->core->invoke(cmd, std::move(args), std::chrono::minutes(5));
  }
  // The count runs from the start of the core, so a test notes it before a command and compares
  // afterwards.
  std::size_t events() { return core->core->events().named("model://state-changed").size(); }
  // Read back from the settings service and not from a reply, which shows what was really stored.
  std::string stored_root() {
    return core->core->settings()->read_model_settings_blocking().model_root;
  }

  // Members are destroyed in reverse order: the core goes first, while the folders it works on
  // still exist, and the temporary folder goes last.
  testing::TempDir tmp{"kv-model-move"};
  ModelLayout layout{tmp.path() / "models"};
  std::unique_ptr<testing::TestCore> core;
};

// An empty array gives an empty vector; an element that is not a string makes get throw and fails
// the test.
std::vector<std::string> names(const nlohmann::json& list) {
  std::vector<std::string> out;
  for (const auto& n : list) out.push_back(n.get<std::string>());
  return out;
}

TEST(ModelRoot, MovesEveryIntactRepositoryThenRemovesTheOldFolders) {
  RootCore m;
  // Neither "bigger" nor "disk" exists, so the command has to create the parent folders too.
  const fs::path target = m.tmp.path() / "bigger" / "disk";
  const std::size_t before = m.events();
  auto out = m.invoke("change_model_root", {{"newRoot", target.string()}});
  ASSERT_TRUE(out.resolved) << out.value.dump();
  // fs::canonical throws for a path that does not exist, so it can be asked only once the move has
  // created the target.
  const std::string canonical = fs::canonical(target).string();
  // Comparing the dumped text fixes the order of the keys and of the moved names, not just their
  // values.
  EXPECT_EQ(
      out.value.dump(),
      nlohmann::ordered_json({{"model_root", canonical},
                              {"moved_repositories",
                               {repos::kVad, repos::kPunctuation, repos::kSpeaker, kParaformerRepo,
                                "speech_paraformer-large_asr_nat-en-16k-"
                                "common-vocab10020-onnx",
                                kSenseVoiceRepo}}})
          .dump());
  EXPECT_EQ(m.stored_root(), canonical);
  // Six repositories move, but listeners are told once, for the change as a whole.
  EXPECT_EQ(m.events(), before + 1);
  for (const auto& name : names(out.value["moved_repositories"])) {
    EXPECT_FALSE(fs::exists(m.layout.root() / name)) << name;
    // The verification record has to arrive together with the files it describes.
    EXPECT_TRUE(fs::exists(fs::path(canonical) / name / ".verified.json")) << name;
  }
  // Asked after the old folders are gone, so a ready default proves that the files are found under
  // the new root.
  auto state = m.invoke("get_model_state");
  ASSERT_TRUE(state.resolved);
  EXPECT_TRUE(state.value["default_model_ready"].get<bool>());
}

TEST(ModelRoot, TheSameRootTypedDifferentlyMovesNothing) {
  RootCore m;
  // Gives the root a second name, for the spelling that goes through a link.
  fs::create_symlink(m.layout.root(), m.tmp.path() / "link");
  const std::string canonical = fs::canonical(m.layout.root()).string();
  const fs::path cwd = fs::current_path();
  // Makes the relative spelling "models" resolve to the layout's folder. The working directory
  // belongs to the whole process, so it is put back at the end.
  fs::current_path(m.tmp.path());
  // A trailing slash, a relative path, a link and a detour through ".." name one folder. Taken for
  // different roots, the move would copy the models onto themselves and then remove the only copy.
  for (const std::string& typed :
       {m.layout.root().string() + "/", std::string("models"), (m.tmp.path() / "link").string(),
        (m.tmp.path() / "models" / ".." / "models").string()}) {
    SCOPED_TRACE(typed);
    auto out = m.invoke("change_model_root", {{"newRoot", typed}});
    ASSERT_TRUE(out.resolved) << out.value.dump();
    EXPECT_EQ(out.value["model_root"], canonical);
    EXPECT_TRUE(out.value["moved_repositories"].empty());
    // The stored text is the canonical path, whichever spelling was typed; later rounds start from
    // that.
    EXPECT_EQ(m.stored_root(), canonical);
    EXPECT_TRUE(fs::exists(m.layout.root() / kSenseVoiceRepo / "model.onnx"));
  }
  fs::current_path(cwd);
}

TEST(ModelRoot, EdgeCases) {
  struct Case {
    const char* name;
    std::function<fs::path(RootCore&)> target;  // may change the old root first
    const char* code;                           // "" for success
    std::vector<std::string> moved;
  };
  // Roots that contain one another are refused in both directions, because removing the old
  // folders could then reach the new ones. The sibling guards against a plain text comparison:
  // "models2" begins with "models" but does not lie inside it, so all six repositories move.
  const Case cases[] = {
      {"a new root inside the old one",
       [](RootCore& m) { return m.layout.root() / "inner"; },
       "411900",
       {}},
      {"the old root inside the new one", [](RootCore& m) { return m.tmp.path(); }, "411900", {}},
      {"a sibling whose name begins like the old one",
       [](RootCore& m) { return m.tmp.path() / "models2"; },
       "",
       {repos::kVad, repos::kPunctuation, repos::kSpeaker, kParaformerRepo,
        "speech_paraformer-large_asr_nat-en-16k-common-vocab10020-onnx", kSenseVoiceRepo}},
      {"an old root that does not exist",
       [](RootCore& m) {
         // With no old root there is nothing to move, yet the change must succeed with an empty
         // list.
         fs::remove_all(m.layout.root());
         return m.tmp.path() / "fresh";
       },
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A core of its own for each case, since a target function may delete the old root.
    RootCore m;
    // Read before the target function runs, so it is the root as it was set up.
    const std::string old_root = m.stored_root();
    const fs::path target = c.target(m);
    // Opened after the set-up, so the capture holds only what the command logs.
    log::ScopedCapture capture;
    auto out = m.invoke("change_model_root", {{"newRoot", target.string()}});
    // An empty code marks a case that must succeed: its first character is the terminating zero.
    if (*c.code) {
      ASSERT_TRUE(out.rejected());
      EXPECT_EQ(out.code(), c.code);
      EXPECT_EQ(m.stored_root(), old_root);
      // The code 411900 is shared with other failures, so the log line is what shows that the
      // overlap was the reason.
      EXPECT_EQ(capture->matching("[model][service] failed error=overlapping model roots").size(),
                1u);
      EXPECT_TRUE(fs::exists(fs::path(old_root) / kSenseVoiceRepo / "model.onnx"));
    } else {
      ASSERT_TRUE(out.resolved) << out.value.dump();
      EXPECT_EQ(names(out.value["moved_repositories"]), c.moved);
      // Also proves that the target folder exists, even where no repository was moved into it, as
      // fs::canonical would throw otherwise.
      EXPECT_EQ(m.stored_root(), fs::canonical(target).string());
    }
  }
}

TEST(ModelRoot, IncompleteCorruptAndForeignFolders) {
  RootCore m([](ModelLayout& l) {
    // An unfinished download: only a partial file.
    fs::create_directories(l.root() / "whisper-small-q5-1");
    write_file(l.root() / "whisper-small-q5-1" / "ggml-small-q5_1.bin.download", "part");
    // A corrupt file of the right size in an otherwise intact repository.
    auto path = l.root() / kSenseVoiceRepo / "tokens.json";
    std::string bytes = read_file(path);
    // Guarantees a changed byte: 'x' becomes 'y', anything else becomes 'x'. The length stays the
    // same, so only the digest can reveal the damage.
    bytes[0] = bytes[0] == 'x' ? 'y' : 'x';
    // Written straight to disk and not through the layout, whose record of the file stays that of
    // the original bytes.
    write_file(path, bytes);
    // No catalogue repository has this name, so the move must leave the folder alone.
    write_file(l.root() / "my-notes" / "keep.txt", "mine");
  });
  const fs::path target = m.tmp.path() / "moved";
  auto out = m.invoke("change_model_root", {{"newRoot", target.string()}});
  ASSERT_TRUE(out.resolved) << out.value.dump();
  auto moved = names(out.value["moved_repositories"]);
  // A repository counts as moved when its old folder has been dealt with, even if no file in it
  // was worth copying: the partial download is listed, its old folder is gone, and the target
  // never gets one.
  EXPECT_NE(std::find(moved.begin(), moved.end(), "whisper-small-q5-1"), moved.end());
  EXPECT_FALSE(fs::exists(target / "whisper-small-q5-1"));
  EXPECT_FALSE(fs::exists(m.layout.root() / "whisper-small-q5-1"));
  // Files are judged one by one. The intact model.onnx is carried over while the corrupt
  // tokens.json is left out, and the old folder is removed with the corrupt file in it.
  EXPECT_TRUE(fs::exists(target / kSenseVoiceRepo / "model.onnx"));
  EXPECT_FALSE(fs::exists(target / kSenseVoiceRepo / "tokens.json"));
  EXPECT_FALSE(fs::exists(m.layout.root() / kSenseVoiceRepo));
  EXPECT_EQ(read_file(m.layout.root() / "my-notes" / "keep.txt"), "mine");
  EXPECT_FALSE(fs::exists(target / "my-notes"));
}

TEST(ModelRoot, AFailedSettingsWriteKeepsTheOldRootUsable) {
  RootCore m;
  const std::string old_root = m.stored_root();
  const fs::path file = m.core->paths.data_dir / "settings.json";
  fs::remove(file);
  // A folder with something in it now stands at the path of settings.json, so no file can be
  // written or renamed into that place and the save fails.
  fs::create_directories(file / "keep");
  const std::size_t before = m.events();
  auto out = m.invoke("change_model_root", {{"newRoot", (m.tmp.path() / "other").string()}});
  ASSERT_TRUE(out.rejected());
  EXPECT_EQ(out.code(), "412002");
  EXPECT_EQ(m.stored_root(), old_root);
  EXPECT_EQ(m.events(), before);
  // The default is still ready under the old root, which shows that nothing there is removed
  // before the new root has been saved.
  auto state = m.invoke("get_model_state");
  ASSERT_TRUE(state.resolved);
  EXPECT_TRUE(state.value["default_model_ready"].get<bool>());
}

TEST(ModelRoot, AFailureMidwayCanBeRepeated) {
  RootCore m;
  const fs::path target = m.tmp.path() / "target";
  fs::create_directories(target);
  // A folder cannot be created where a file of that name stands. SenseVoice comes last in the
  // order of the move, so the other repositories are copied before this one fails.
  write_file(target / kSenseVoiceRepo, "a file where a folder must go");
  auto failed = m.invoke("change_model_root", {{"newRoot", target.string()}});
  ASSERT_TRUE(failed.rejected());
  EXPECT_EQ(failed.code(), "411900");
  // The setting still has the path as it was set up, not a canonical form of it, because the
  // change never got as far as saving.
  EXPECT_EQ(m.stored_root(), m.layout.root().string());
  EXPECT_TRUE(fs::exists(target / repos::kVad / ".verified.json"));  // copied before the failure
  // With the obstacle gone the same command must succeed on top of the copies that the failed
  // attempt left behind.
  fs::remove(target / kSenseVoiceRepo);
  const auto hashed_before = files_hashed();
  auto again = m.invoke("change_model_root", {{"newRoot", target.string()}});
  ASSERT_TRUE(again.resolved) << again.value.dump();
  // The repeat does hash files; it does not finish on the strength of what the first attempt left.
  EXPECT_GT(files_hashed(), hashed_before);
  EXPECT_EQ(m.stored_root(), fs::canonical(target).string());
}

// A file without a pinned digest reaches the new folder as the bytes it has in
// the old one: a record the new folder holds of another version (left there
// by an earlier move) neither fails the copy nor keeps that other version.
TEST(ModelRoot, AFileWithoutAPinnedDigestIsMovedAsTheOldFolderHasIt) {
  for (const bool other_version_there : {false, true}) {
    SCOPED_TRACE(other_version_there ? "the other version still there" : "its record alone");
    testing::TempDir tmp("kv-move-unpinned");
    const fs::path old_root = tmp.path() / "old", new_root = tmp.path() / "new";
    // A repository with a known size and no digest, so nothing in the catalogue can tell one
    // version of the file from another.
    RepositorySpec repo;
    repo.name = "free";
    RepoFile file;
    file.file_name = "free.bin";
    file.size = 500;
    file.mirror_url = "https://mirror.invalid/free.bin";
    repo.files = {file};
    const Catalogue catalogue({}, {repo});
    // Both versions have 500 bytes and differ only in content, so comparing sizes cannot tell them
    // apart.
    write_file(old_root / "free" / "free.bin", std::string(500, 'c'));
    write_file(new_root / "free" / "free.bin", std::string(500, 'o'));
    // Leaves a record for the 'o' version in the new folder. The result and the value in it are
    // both checked: the check ran, and it found the files valid.
    auto proven = verify_repository(new_root, repo, false);
    ASSERT_TRUE(proven && *proven);
    if (!other_version_there) fs::remove(new_root / "free" / "free.bin");

    auto moved = migrate_model_root(catalogue, old_root, fs::canonical(new_root));
    ASSERT_TRUE(moved) << moved.error().debug();
    EXPECT_EQ(*moved, std::vector<std::string>{"free"});
    EXPECT_EQ(read_file(new_root / "free" / "free.bin"), std::string(500, 'c'));
    // The record must follow the bytes: it now holds the digest of the 'c' version, not the one
    // proven above.
    EXPECT_EQ(load_verification_cache(new_root / "free").files.at("free.bin").sha256,
              testing::sha256_of_file(old_root / "free" / "free.bin"));
  }
}

TEST(DeleteModel, RefusesTheDefaultAndKeepsSharedRepositories) {
  RootCore m;
  // The default model is refused before anything is touched, so its folder is still there
  // afterwards.
  auto refused = m.invoke("delete_model", {{"modelId", "sensevoice-small"}});
  ASSERT_TRUE(refused.rejected());
  EXPECT_EQ(refused.code(), "411004");
  EXPECT_EQ(refused.value["message"], "无法删除当前所选模型，请先切换默认模型");
  EXPECT_TRUE(fs::exists(m.layout.root() / kSenseVoiceRepo));

  const std::size_t before = m.events();
  auto deleted = m.invoke("delete_model", {{"modelId", "paraformer-large-zh-cn"}});
  ASSERT_TRUE(deleted.resolved) << deleted.value.dump();
  EXPECT_FALSE(fs::exists(m.layout.root() / kParaformerRepo));
  // Other models need these three repositories as well, so deleting one model must not take them
  // along.
  for (const char* shared : {repos::kVad, repos::kPunctuation, repos::kSpeaker})
    EXPECT_TRUE(fs::exists(m.layout.root() / shared)) << shared;
  EXPECT_EQ(m.events(), before + 1);
  EXPECT_FALSE(deleted.value["models"][0]["ready"].get<bool>());
  EXPECT_TRUE(deleted.value["models"][1]["ready"].get<bool>());  // the English one

  // Deleting a model that was never downloaded succeeds and still announces a change, which makes
  // two events since the count was taken. An id the catalogue does not know is an error instead.
  auto never = m.invoke("delete_model", {{"modelId", "whisper-small-q5-1"}});
  ASSERT_TRUE(never.resolved);
  EXPECT_EQ(m.events(), before + 2);
  auto unknown = m.invoke("delete_model", {{"modelId", "nope"}});
  ASSERT_TRUE(unknown.rejected());
  EXPECT_EQ(unknown.code(), "411001");
}

TEST(DeleteModel, ALinkInsideTheRepositoryIsRemovedAsALink) {
  RootCore m;
  const fs::path outside = m.tmp.path() / "outside";
  write_file(outside / "precious.bin", "keep me");
  // Both links lead out of the repository. A removal that followed them would delete precious.bin,
  // which has to survive while the links go with their folder.
  fs::create_directory_symlink(outside, m.layout.root() / kParaformerRepo / "linked-folder");
  fs::create_symlink(outside / "precious.bin", m.layout.root() / kParaformerRepo / "linked-file");
  auto deleted = m.invoke("delete_model", {{"modelId", "paraformer-large-zh-cn"}});
  ASSERT_TRUE(deleted.resolved) << deleted.value.dump();
  EXPECT_FALSE(fs::exists(m.layout.root() / kParaformerRepo));
  EXPECT_EQ(read_file(outside / "precious.bin"), "keep me");
}

// Notes the paths; refuses them while `fail` is set.
struct FailingOpener final : app::PathOpener {
  Result<void, std::string> open_path(const std::string& path) override {
    // Noted before the refusal, so refused paths appear in the list too.
    opened.push_back(path);
    if (fail) return Err(std::string("no file manager"));
    return {};
  }
  std::vector<std::string> opened;
  bool fail = false;
};

TEST(OpenModelRoot, CreatesAMissingRootAndHandsItToTheOpener) {
  // Shared with the core, so the test can switch `fail` on and read the paths while the core uses
  // the same object.
  auto opener = std::make_shared<FailingOpener>();
  RootCore m({}, opener);
  const fs::path fresh = m.tmp.path() / "not" / "yet";
  // Stores a root whose folder and parent do not exist yet; the command has to create both before
  // it opens the root.
  testing::set_model_settings(*m.core->core, fresh);
  auto out = m.invoke("open_model_root");
  ASSERT_TRUE(out.resolved) << out.value.dump();
  EXPECT_TRUE(out.value.is_null());
  EXPECT_TRUE(fs::is_directory(fresh));
  // One call, with the path exactly as it is stored.
  EXPECT_EQ(opener->opened, std::vector<std::string>{fresh.string()});

  opener->fail = true;
  log::ScopedCapture capture;
  auto failed = m.invoke("open_model_root");
  ASSERT_TRUE(failed.rejected());
  // The caller gets the code for an internal error, while the opener's own text is looked for in
  // the log.
  EXPECT_EQ(failed.code(), "400900");
  auto errors = capture->matching("[system][error] internal source=");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, log::Level::Error);
  EXPECT_EQ(errors[0].message, "[system][error] internal source=no file manager");
}

}  // namespace
}  // namespace kv::model
