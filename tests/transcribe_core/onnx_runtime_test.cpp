// The ONNX Runtime layer on the real library and small generated models.
#include "transcribe_core/onnx/onnx_runtime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_models/test_models.h"

namespace kv::onnx {
namespace {

namespace fs = std::filesystem;
using testing::install_test_onnx_runtime;
using testing::test_model_dir;

// Takes the ONNX Runtime layer from loading the shared library, through creating sessions, to
// running small models, and checks that failures come back as error values with a kind. The
// fixture installs the runtime before each of its tests, so they can create sessions without
// passing one. Two tests stand outside the fixture: one loads libraries that must be refused, the
// other starts this same executable again in a bare environment and looks at what it leaves on
// disk.
class OnnxRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { install_test_onnx_runtime(); }
};

TEST_F(OnnxRuntimeTest, LoadsTheBundledLibraryOnceAndReportsItsVersion) {
  auto a = load_runtime(testing::onnx_library_path());
  ASSERT_TRUE(a) << a.error().message;
  auto b = load_runtime(testing::onnx_library_path());
  ASSERT_TRUE(b);
  // Comparing the pointers shows that the second load hands out the same runtime object, not an
  // equal new one.
  EXPECT_EQ(a->get(), b->get());
  // rfind with position 0 can match only at the start, so this is a prefix test: "1.20" gives 0,
  // while "21.0" gives npos.
  EXPECT_EQ((*a)->version().rfind("1.", 0), 0u) << (*a)->version();
  EXPECT_EQ(installed_runtime(), *a);
  EXPECT_EQ(testing::onnx_library_path().filename(), kLibraryFileName);
  // The application looks beside its own executable.
  fs::path beside = default_library_path();
  EXPECT_TRUE(beside.is_absolute());
  EXPECT_EQ(beside.filename(), kLibraryFileName);
  // This looks for the test executable next to the default path, not for the library itself, so it
  // proves the folder and depends on the executable's name.
  EXPECT_TRUE(fs::exists(beside.parent_path() / "speech_frontend_tests")) << beside;
}

// Every file under `dir`, relative to it.
std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  // The iterator yields folders as well as files, so even an empty folder left behind shows up in
  // the list.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(fs::relative(e.path(), dir).string());
  return out;
}

// The library's usage records (a device id and an event queue in the user's
// cache folder, a debug log and a session file in the temporary folder) are
// made when its first environment is. Engine tests of this program run in a
// child with a fresh HOME and TMPDIR and nothing else of this process's
// environment: no variable of ours, and none of the CI markers under which the
// library records nothing by itself.
TEST(OnnxRuntimeRecords, RunningTheEnginesLeavesNothingInHomeOrTheTemporaryFolder) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char templ[] = "/tmp/kv-onnx-records.XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  const fs::path scratch = templ;
  // A failed ASSERT returns from the test body at once, so the cleanup sits in a destructor, which
  // runs on that path too.
  struct Removed {
    fs::path dir;
    ~Removed() { fs::remove_all(dir); }
  } removed{scratch};
  const fs::path home = scratch / "home", temp = scratch / "tmp";
  fs::create_directories(home);
  fs::create_directories(temp);

  // The child gets exactly this list, so a variable it needs must be added here; nothing is
  // inherited by default.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                  "TMPDIR=" + temp.string()};
  // A sanitizer build's children report where the parent's do.
  for (char** e = environ; *e; ++e)
    for (const char* keep : {"ASAN_OPTIONS=", "LSAN_OPTIONS=", "UBSAN_OPTIONS="})
      if (std::strncmp(*e, keep, std::strlen(keep)) == 0) env.emplace_back(*e);
  // These pointers refer to the characters inside env, so env must be complete by now: growing it
  // later could move the strings. The list ends with a null pointer, as posix_spawn requires.
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  // The link leads to the running binary whatever the working directory or argv[0] is.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  // The colon separates two patterns, and the second names a test of another suite in the same
  // executable. Renaming either test means changing this filter; the count check on the child's
  // output catches a pattern that no longer matches.
  std::string filter =
      "--gtest_filter=OnnxRuntimeTest.RunsNamedAndPositionalInputsOfEachElementType:"
      "VadDetector.ScriptedModelsReproduceTheStateMachineCases";
  // The child's output goes beside home and tmp, not into them, or it would itself count as
  // something left behind.
  std::string out_path = (scratch / "child.txt").string();
  std::vector<char*> argv = {const_cast<char*>(exe.c_str()), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, which is why the message below
  // is made from the return value.
  const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0) << std::strerror(spawned);
  int status = 0;
  // The child must have ended before the folders are listed, since it could still write or remove
  // files until then.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::ifstream child_out(out_path);
  const std::string said((std::istreambuf_iterator<char>(child_out)), {});
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  // A googletest run whose filter matches nothing also exits with 0, so the exit status alone
  // would not show that both tests ran.
  EXPECT_NE(said.find("[  PASSED  ] 2 tests"), std::string::npos) << said;

  // Folders count too, so the child must leave both places completely empty.
  EXPECT_EQ(files_under(home), std::vector<std::string>{});
  EXPECT_EQ(files_under(temp), std::vector<std::string>{});
  // Nor in /tmp, had the library not followed TMPDIR.
  EXPECT_FALSE(fs::exists("/tmp/mat-debug-" + std::to_string(pid) + ".log"));
}

TEST(OnnxRuntimeLoad, RefusesLibrariesItCannotUse) {
  fs::path dir = fs::temp_directory_path() / "kv_onnx_load_test";
  fs::create_directories(dir);
  // The file has the library's usual name but holds text, so the path checks pass and the refusal
  // comes from the attempt to load it.
  fs::path text_file = dir / "libonnxruntime.so.1";
  std::ofstream(text_file) << "not a shared library";

  // The kind alone does not tell the cases apart: the first three all give LibraryMissing and the
  // last two LibraryTooOld. A fragment of the message is matched as well, to show that each case
  // failed for its own reason.
  struct Case {
    const char* what;
    fs::path path;
    OnnxError::Kind kind;
    const char* in_message;
  } cases[] = {
      {"missing file", dir / "absent" / "libonnxruntime.so.1", OnnxError::Kind::LibraryMissing,
       "not found"},
      {"relative path", "libonnxruntime.so.1", OnnxError::Kind::LibraryMissing, "not absolute"},
      {"not a shared library", text_file, OnnxError::Kind::LibraryMissing, "cannot load"},
      {"no entry point", KV_FAKE_ORT_NO_ENTRY, OnnxError::Kind::LibraryInvalid, "OrtGetApiBase"},
      {"too old: GetApi gives NULL", KV_FAKE_ORT_TOO_OLD, OnnxError::Kind::LibraryTooOld, "1.2.0"},
      {"another major version", KV_FAKE_ORT_MISMATCH, OnnxError::Kind::LibraryTooOld, "2.0.0"},
  };
  for (const auto& c : cases) {
    auto r = load_runtime(c.path);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    EXPECT_NE(r.error().message.find(c.in_message), std::string::npos)
        << c.what << ": " << r.error().message;
  }
  fs::remove_all(dir);
}

TEST_F(OnnxRuntimeTest, SessionCreationErrorsAreValues) {
  // Each row breaks one thing. The zero-thread row uses a model that other tests load
  // successfully, so only the thread count can be the cause. A folder exists as a path and
  // therefore fails as LoadModel, while an absent file gives ModelFile.
  struct Case {
    const char* what;
    fs::path model;
    int threads;
    OnnxError::Kind kind;
  } cases[] = {
      {"not an ONNX file", test_model_dir("not_onnx") / "model.onnx", 1,
       OnnxError::Kind::LoadModel},
      {"missing file", test_model_dir("not_onnx") / "absent.onnx", 1, OnnxError::Kind::ModelFile},
      {"folder instead of a model", test_model_dir("not_onnx"), 1, OnnxError::Kind::LoadModel},
      {"zero threads", test_model_dir("onnx_echo") / "model.onnx", 0,
       OnnxError::Kind::IntraOpThreads},
  };
  for (const auto& c : cases) {
    auto s = Session::create(c.model, {.intra_op_threads = c.threads});
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().kind, c.kind) << c.what << ": " << s.error().message;
    EXPECT_FALSE(s.error().message.empty()) << c.what;
  }
  // This overload takes the runtime explicitly. A null one gives NotLoaded even though the fixture
  // has installed a runtime, so there is no silent fallback to the installed one.
  auto no_env = Session::create(nullptr, test_model_dir("onnx_echo") / "model.onnx");
  ASSERT_FALSE(no_env);
  EXPECT_EQ(no_env.error().kind, OnnxError::Kind::NotLoaded);
}

TEST_F(OnnxRuntimeTest, ReadsNamesFromTheSession) {
  auto s = Session::create(test_model_dir("vad_scripted_speech") / "model.onnx",
                           {.intra_op_threads = 2});
  ASSERT_TRUE(s) << s.error().message;
  // Vectors compare element by element, so the same names in another order would fail.
  EXPECT_EQ((*s)->input_names(), (std::vector<std::string>{"speech", "in_cache0", "in_cache1",
                                                           "in_cache2", "in_cache3"}));
  EXPECT_EQ((*s)->output_names(), (std::vector<std::string>{"logits", "out_cache0", "out_cache1",
                                                            "out_cache2", "out_cache3"}));
}

TEST_F(OnnxRuntimeTest, RunsNamedAndPositionalInputsOfEachElementType) {
  auto s = Session::create(test_model_dir("onnx_echo") / "model.onnx");
  ASSERT_TRUE(s) << s.error().message;
  // The model adds 1 to a, doubles b and subtracts 1 from c: 1.5 becomes 2.5, -3 becomes -6 and 10
  // becomes 9. With a different operation for each input, a mix-up of tensors changes the results.
  std::vector<float> a{1.5f, -2.0f, 0.0f};
  std::vector<std::int32_t> b{1, 2, -3};
  // 1 << 40 does not fit in 32 bits, so a narrowing of the 64-bit values on the way in or out
  // would show.
  std::vector<std::int64_t> c{10, 1LL << 40, -5};

  // Shared by the named and the positional run, which must give the same three outputs. An ASSERT
  // in here leaves only the lambda, and the test goes on after it.
  auto check = [&](const Outputs& out) {
    ASSERT_EQ(out.size(), 3u);
    auto a_out = out.get("a_out");
    ASSERT_TRUE(a_out);
    EXPECT_EQ((*a_out)->shape(), (std::vector<std::int64_t>{3}));
    EXPECT_EQ(std::vector<float>((*a_out)->f32()->begin(), (*a_out)->f32()->end()),
              (std::vector<float>{2.5f, -1.0f, 1.0f}));
    auto b_out = out.get("b_out");
    ASSERT_TRUE(b_out);
    EXPECT_EQ(std::vector<std::int32_t>((*b_out)->i32()->begin(), (*b_out)->i32()->end()),
              (std::vector<std::int32_t>{2, 4, -6}));
    auto c_out = out.get("c_out");
    ASSERT_TRUE(c_out);
    EXPECT_EQ(std::vector<std::int64_t>((*c_out)->i64()->begin(), (*c_out)->i64()->end()),
              (std::vector<std::int64_t>{9, (1LL << 40) - 1, -6}));
    // The wrong element type is an error naming the output.
    auto wrong = (*a_out)->i32();
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, OnnxError::Kind::Output);
    EXPECT_EQ(wrong.error().subject, "a_out");
  };

  // The order c, a, b differs from the positional order below, so this run succeeds only if inputs
  // are matched by name.
  NamedInput named[] = {{"c", TensorView::i64(c, {3})},
                        {"a", TensorView::f32(a, {3})},
                        {"b", TensorView::i32(b, {3})}};
  auto out = (*s)->run(named);
  ASSERT_TRUE(out) << out.error().message;
  check(*out);

  TensorView positional[] = {TensorView::f32(a, {3}), TensorView::i32(b, {3}),
                             TensorView::i64(c, {3})};
  auto out2 = (*s)->run_positional(positional);
  ASSERT_TRUE(out2) << out2.error().message;
  check(*out2);

  // Asking for one output limits the result to it. Looking up a_out afterwards is an Output error,
  // although the full run above returned it.
  std::string only[] = {"b_out"};
  auto out3 = (*s)->run(named, only);
  ASSERT_TRUE(out3) << out3.error().message;
  ASSERT_EQ(out3->size(), 1u);
  EXPECT_EQ(out3->at(0).name(), "b_out");
  auto missing = out3->get("a_out");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, OnnxError::Kind::Output);
}

TEST_F(OnnxRuntimeTest, RunFailuresAreValuesAndLeaveTheSessionUsable) {
  auto s = Session::create(test_model_dir("onnx_echo") / "model.onnx");
  ASSERT_TRUE(s);
  // Two elements each: shape {3} claims more data than there is, and {-2} has the right magnitude
  // but a negative sign.
  std::vector<float> a{1.0f, 2.0f};
  std::vector<std::int32_t> b{1, 2};
  std::vector<std::int64_t> c{1, 2};

  // A failure while building a tensor names the input in subject. The rows that fail in the run
  // itself leave subject empty, so there only the kind and a non-empty message are checked.
  struct Case {
    const char* what;
    std::vector<NamedInput> inputs;
    std::vector<std::string> outputs;
    OnnxError::Kind kind;
    std::string subject;
  } cases[] = {
      {"shape does not match the data",
       {{"a", TensorView::f32(a, {3})},
        {"b", TensorView::i32(b, {2})},
        {"c", TensorView::i64(c, {2})}},
       {},
       OnnxError::Kind::CreateTensor,
       "a"},
      {"negative dimension",
       {{"a", TensorView::f32(a, {-2})},
        {"b", TensorView::i32(b, {2})},
        {"c", TensorView::i64(c, {2})}},
       {},
       OnnxError::Kind::CreateTensor,
       "a"},
      {"wrong element type",
       {{"a", TensorView::i32(b, {2})},
        {"b", TensorView::i32(b, {2})},
        {"c", TensorView::i64(c, {2})}},
       {},
       OnnxError::Kind::Run,
       ""},
      {"unknown input name",
       {{"zz", TensorView::f32(a, {2})},
        {"b", TensorView::i32(b, {2})},
        {"c", TensorView::i64(c, {2})}},
       {},
       OnnxError::Kind::Run,
       ""},
      {"missing input", {{"a", TensorView::f32(a, {2})}}, {}, OnnxError::Kind::Run, ""},
      {"unknown output name",
       {{"a", TensorView::f32(a, {2})},
        {"b", TensorView::i32(b, {2})},
        {"c", TensorView::i64(c, {2})}},
       {"nope"},
       OnnxError::Kind::Run,
       ""},
  };
  for (const auto& c2 : cases) {
    // An empty list in the table stands for the overload without an output selection, not for a
    // request for zero outputs.
    auto out = c2.outputs.empty() ? (*s)->run(c2.inputs) : (*s)->run(c2.inputs, c2.outputs);
    ASSERT_FALSE(out) << c2.what;
    EXPECT_EQ(out.error().kind, c2.kind) << c2.what << ": " << out.error().message;
    EXPECT_EQ(out.error().subject, c2.subject) << c2.what;
    EXPECT_FALSE(out.error().message.empty()) << c2.what;
  }
  // Run on the session that has just failed for every row above, to show that a failed run leaves
  // no lasting state in it.
  NamedInput good[] = {{"a", TensorView::f32(a, {2})},
                       {"b", TensorView::i32(b, {2})},
                       {"c", TensorView::i64(c, {2})}};
  EXPECT_TRUE((*s)->run(good));
}

TEST_F(OnnxRuntimeTest, OneSessionServesManyThreads) {
  auto s = Session::create(test_model_dir("onnx_echo") / "model.onnx");
  ASSERT_TRUE(s);
  std::shared_ptr<Session> session = *s;
  constexpr int kThreads = 4, kRuns = 50;
  // Each thread writes only its own element, and the main thread reads them after the joins, so no
  // lock is needed. Distinct elements of a vector of int may be written concurrently; those of a
  // vector of bool may not.
  std::vector<int> good(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        // The value is unique to the thread and the run, as i stays below 1000: thread 2 in run 7
        // sends 2007 and expects 2008. A result that belongs to another thread would not match.
        std::vector<float> a(16, static_cast<float>(t * 1000 + i));
        std::vector<std::int32_t> b(16, t);
        std::vector<std::int64_t> c(16, i);
        NamedInput in[] = {{"a", TensorView::f32(a, {16})},
                           {"b", TensorView::i32(b, {16})},
                           {"c", TensorView::i64(c, {16})}};
        auto out = session->run(in);
        // A failed run is just not counted, which leaves good[t] below kRuns and fails the check
        // after the joins.
        if (!out) continue;
        auto v = (*out->get("a_out"))->f32();
        if (v && (*v)[15] == static_cast<float>(t * 1000 + i) + 1.0f) ++good[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kRuns) << "thread " << t;
}

// The scripted detector's frame counter: each out_cacheK carries in_cacheK + T at
// element 0, which the detector's caches must feed back.
TEST_F(OnnxRuntimeTest, ScriptedDetectorCountsFramesThroughItsCaches) {
  auto s = Session::create(test_model_dir("vad_scripted_range") / "model.onnx");
  ASSERT_TRUE(s);
  // Each cache holds 128 * 19 = 2432 floats, the product of the shape {1, 128, 19, 1} given with
  // it, and starts at zero so that the frame count does too.
  std::vector<std::vector<float>> caches(4, std::vector<float>(128 * 19, 0.0f));
  std::vector<float> feats(20 * 400, 1.0f);
  std::vector<float> labels;
  // Six runs of 20 frames make 120. The count reaches 100 at the start of the last run, so the
  // speech labels appear only if the caches are carried from run to run.
  for (int run = 0; run < 6; ++run) {
    std::vector<NamedInput> in{{"speech", TensorView::f32(feats, {1, 20, 400})}};
    for (int k = 0; k < 4; ++k) {
      in.push_back({"in_cache" + std::to_string(k), TensorView::f32(caches[k], {1, 128, 19, 1})});
    }
    auto out = (*s)->run(in);
    ASSERT_TRUE(out) << out.error().message;
    auto logits = out->get("logits");
    ASSERT_TRUE(logits);
    ASSERT_EQ((*logits)->shape(), (std::vector<std::int64_t>{1, 20, 2}));
    auto v = *(*logits)->f32();
    // Each frame has two values side by side, and the second one is kept: frame 3 is read at index
    // 7.
    for (int i = 0; i < 20; ++i) labels.push_back(v[2 * i + 1]);
    for (int k = 0; k < 4; ++k) {
      auto c = *(*out->get("out_cache" + std::to_string(k)))->f32();
      // The values are copied because the outputs they are read from go away at the end of this
      // iteration.
      caches[k].assign(c.begin(), c.end());
      // The counter is 20 after the first run and 120 after the sixth, small whole numbers that a
      // float holds exactly.
      EXPECT_EQ(caches[k][0], 20.0f * (run + 1));
    }
  }
  // Frames 0-99 silence, 100-119 speech.
  for (int f = 0; f < 120; ++f) EXPECT_EQ(labels[f], f < 100 ? 0.0f : 1.0f) << "frame " << f;
}

}  // namespace
}  // namespace kv::onnx
