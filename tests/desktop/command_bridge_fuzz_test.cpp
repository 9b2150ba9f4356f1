// A bounded fuzz run of the page's command path: malformed, deep, huge and
// non-UTF-8 bodies, through the argument reader and the core's bridge to a
// real core, and from the real page through the window's message handler.
// Every call is answered exactly once with a writable answer, and the program
// answers a plain call afterwards. Run under the sanitizer build
// (./scripts/test --sanitize), no report may come of it.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

#include "app/application_context.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "desktop/core_bridge.h"
#include "desktop/desktop_shell.h"
#include "desktop_test_support.h"
#include "dispatcher/dispatcher.h"
#include "support/memory_credential_store.h"
#include "support/test_core.h"

namespace kv::platform {
namespace {
using namespace std::chrono_literals;
using kv::testing::ScratchDir;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::uint64_t kSeed = 0x6b76'6675'7a7a'0001;
constexpr int kCoreBodies = 1200;
constexpr int kPageCalls = 300;

// Commands left out of the run because they reach outside the test's own
// folders whatever their arguments: the audio devices (a recording), the MCP
// server's fixed ports, and the system's settings application.
const std::set<std::string> kOutside = {"start_live_recording", "list_recording_sources",
                                        "set_mcp_enabled", "open_permission_settings"};

// The argument keys the commands read, so that bodies reach the decoders.
const char* const kKeys[] = {
    "paths",      "path",       "dir",       "newRoot",      "taskId",     "modelId", "repair",
    "query",      "name",       "fileName",  "segmentIds",   "applyToAll", "edits",   "enabled",
    "uiLocale",   "uiTheme",    "language",  "source",       "selection",  "input",   "providerId",
    "startMs",    "text",       "props",     "email",        "code",       "locale",  "provider",
    "loginState", "pollSecret", "bindToken", "speakerLabel", "kind",       "device",  "id"};

class BodyMaker {
 public:
  BodyMaker(std::uint64_t seed, fs::path scratch) : rng_(seed), scratch_(std::move(scratch)) {}

  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  bool one_in(std::size_t n) { return below(n) == 0; }

  // A JSON text (or not quite one) of one of the hostile kinds.
  std::string body() {
    switch (below(9)) {
      case 0: {  // random bytes
        std::string s(below(64), '\0');
        for (char& c : s) c = static_cast<char>(below(256));
        return s;
      }
      case 1: {  // nested past, at and under the reader's limit, closed or not
        const std::size_t depths[] = {100, 511, 512, 513, 4096, 200000};
        const std::size_t d = depths[below(std::size(depths))];
        const bool objects = one_in(2), closed = one_in(2);
        std::string s = "{\"" + std::string(key()) + "\":";
        for (std::size_t i = 0; i < d; ++i) s += objects ? "{\"a\":" : "[";
        if (closed) {
          s += "1";
          for (std::size_t i = 0; i < d; ++i) s += objects ? "}" : "]";
          s += "}";
        }
        return s;
      }
      case 2: {  // huge: one long text, or a long array
        if (one_in(2))
          return "{\"" + std::string(key()) + "\":\"" +
                 std::string((1u << 20) + below(1u << 20), 'A') + "\"}";
        std::string s = "{\"" + std::string(key()) + "\":[";
        const std::size_t n = 50000 + below(150000);
        for (std::size_t i = 0; i < n; ++i) s += i ? ",7" : "7";
        return s + "]}";
      }
      case 3: {  // bytes that are not UTF-8 in a text, a key, or bare
        const char* const bad[] = {"\xb2\xe2",     "\xff",     "\xc0\xaf",
                                   "\xed\xa0\x80", "\xe4\xbc", "\xf4\x90\x80\x80"};
        const std::string b = bad[below(std::size(bad))];
        switch (below(3)) {
          case 0:
            return "{\"" + std::string(key()) + "\":\"" + scratch_.string() + "/" + b + ".wav\"}";
          case 1:
            return "{\"" + b + "\":1}";
          default:
            return "{\"" + std::string(key()) + "\":[\"a\"," + b + "]}";
        }
      }
      case 4: {  // escapes: lone surrogates, NUL, a raw control character
        const char* const texts[] = {"\\ud800",      "\\udc00x", "\\ud83d\\ude00", "\\u0000",
                                     "a\\u0000.txt", "\x01",     "\\x41",          "\\"};
        return "{\"" + std::string(key()) + "\":\"" + texts[below(std::size(texts))] + "\"}";
      }
      case 5: {  // numbers at and past the edges of the types
        const char* const numbers[] = {
            "1e999",  "-0", "18446744073709551616", "-1", "1.5", "4294967296", "NaN", "0x10",
            "1e-999", "01"};
        return "{\"" + std::string(key()) + "\":" + numbers[below(std::size(numbers))] + "}";
      }
      case 6: {  // a well-formed body that was cut, flipped or extended
        std::string s = value_object(3).dump();
        switch (below(4)) {
          case 0:
            s.resize(below(s.size() + 1));
            break;
          case 1:
            if (!s.empty()) s[below(s.size())] = static_cast<char>(below(256));
            break;
          case 2:
            s = "\xEF\xBB\xBF" + s;
            break;
          default:
            s += one_in(2) ? "}" : " garbage";
            break;
        }
        return s;
      }
      case 7: {  // duplicate keys
        const std::string k = key();
        return "{\"" + k + "\":" + value(2).dump() + ",\"" + k + "\":" + value(2).dump() + "}";
      }
      default:  // a well-formed body of the keys the commands read
        return value_object(4).dump();
    }
  }

  const char* key() { return kKeys[below(std::size(kKeys))]; }

  json value(int depth) {
    switch (below(depth > 0 ? 8 : 5)) {
      case 0:
        return nullptr;
      case 1:
        return one_in(2);
      case 2: {
        const json numbers[] = {0,
                                -1,
                                1,
                                255,
                                256,
                                4294967295ull,
                                18446744073709551615ull,
                                0.5,
                                -1e300,
                                9007199254740993ll};
        return numbers[below(std::size(numbers))];
      }
      case 3:
      case 4:
        return text();
      case 5:
      case 6: {
        json a = json::array();
        for (std::size_t i = 0, n = below(5); i < n; ++i) a.push_back(value(depth - 1));
        return a;
      }
      default:
        return value_object(depth - 1);
    }
  }

  json value_object(int depth) {
    json o = json::object();
    for (std::size_t i = 0, n = below(5); i < n; ++i) o[key()] = value(depth);
    return o;
  }

  // Texts that are hostile but stay inside the test's folders: every absolute
  // path is under the scratch folder, and relative ones resolve there too.
  std::string text() {
    switch (below(10)) {
      case 0:
        return "";
      case 1:
        return std::string(" \t\n", below(3) + 1);
      case 2:
        return (scratch_ / "media" / "a.wav").string();
      case 3:
        return (scratch_ / "media").string();
      case 4:
        return (scratch_ / "x").string() + std::string(1, '\0') + ".txt";
      case 5:
        return std::string(1u << (10 + below(8)), 'z');
      case 6:
        return "\xF0\x9D\x84\x9E \xE4\xBC\x9A";
      case 7:
        return "media";
      case 8:
        return "file://" + (scratch_ / "media" / "b.mp3").string();
      default:
        return std::to_string(below(1000));
    }
  }

 private:
  std::mt19937_64 rng_;
  fs::path scratch_;
};

// Command names: the table's, less those reaching outside, and a few that are not there.
std::vector<std::string> fuzzed_names(const ipc::CommandTable& table) {
  std::vector<std::string> names;
  for (const std::string& n : table.names())
    if (!kOutside.count(n)) names.push_back(n);
  for (const char* other :
       {"", "Get_Ui_Theme", "get_ui_theme ", "plugin:fs|write_file", "__ready__x", "\xb2\xe2"})
    names.emplace_back(other);
  names.push_back(std::string("x\0y", 3));
  names.push_back(std::string(10000, 'c'));
  return names;
}

class CommandBridgeFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [k, v] : dirs_.env()) setenv(k.c_str(), v.c_str(), 1);
    fs::create_directories(dirs_.home.path / "cache");
    setenv("NO_AT_BRIDGE", "1", 1);
    fs::create_directories(scratch_.path / "media");
    std::ofstream(scratch_.path / "media" / "a.wav") << "RIFF";
    std::ofstream(scratch_.path / "media" / "b.mp3") << "ID3";
    // Relative paths in the bodies resolve in the scratch folder.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
    ASSERT_EQ(::chdir(scratch_.path.c_str()), 0);
    // The vendor's service is the loopback fake; keys stay in memory, off any keyring.
    core_.emplace([&](AppCoreOptions& o) {
      o.api_base_url = dirs_.vendor.base_url();
      o.credential_store = std::make_shared<kv::testing::MemoryCredentialStore>();
    });
    commands_.emplace(*core_->core);
  }
  void TearDown() override {
    shell_.reset();
    commands_.reset();
    core_.reset();
    (void)::chdir(cwd_.c_str());
  }

  kv::testing::UserDirs dirs_;
  ScratchDir scratch_;
  std::string cwd_;
  std::optional<kv::testing::TestCore> core_;
  std::optional<CoreCommands> commands_;
  std::unique_ptr<DesktopShell> shell_;
};

// The bodies as the window hands them on (the argument text, read with the
// nesting limit), then the core's bridge: each answered once, writably.
TEST_F(CommandBridgeFuzz, HostileBodiesThroughTheReaderAndTheBridgeAreEachAnsweredOnce) {
  const std::vector<std::string> names = fuzzed_names(core_->core->dispatcher().table());
  BodyMaker make(kSeed, scratch_.path);
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0, twice = 0, unwritable = 0, read_refused = 0;
  for (int i = 0; i < kCoreBodies; ++i) {
    const std::string& name = names[make.below(names.size())];
    const std::string body = make.body();
    auto args = ipc::read_invoke_args(name, body);
    if (!args) {
      ++read_refused;
      std::lock_guard lock(mu);
      ++answered;
      continue;
    }
    auto once = std::make_shared<std::atomic<bool>>(false);
    commands_->invoke(name, std::move(std::get<0>(args->value)), [&, once](CommandReply r) {
      std::lock_guard lock(mu);
      if (once->exchange(true)) ++twice;
      try {
        (void)json{{"ok", r.ok}, {"value", r.value}}.dump();
      } catch (const std::exception&) {
        ++unwritable;
      }
      ++answered;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 300s, [&] { return answered == kCoreBodies; }))
        << answered << " of " << kCoreBodies << " answered";
  }
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(unwritable, 0);
  EXPECT_GT(read_refused, 0);
  EXPECT_LT(read_refused, kCoreBodies);  // some reached the commands
  // The program is up and answers as before.
  const InvokeOutcome theme = core_->core->invoke("get_ui_theme");
  ASSERT_TRUE(theme.resolved) << theme.value.dump();
  EXPECT_TRUE(theme.value.is_string());
}

// From the real page: hostile values as the page's own calls, and messages
// to the window's handler that no bridge would post. Every call settles.
TEST_F(CommandBridgeFuzz, HostileCallsFromThePageAllSettle) {
  auto table = kv::testing::placeholder_table();
  app::ApplicationContext ctx = app::generated_context(table->table());
  DesktopShellOptions o;
  o.context = &ctx;
  o.commands = &*commands_;
  auto built = DesktopShell::create(std::move(o));
  ASSERT_TRUE(built) << built.error().message();
  shell_ = std::move(*built);
  ASSERT_TRUE(shell_->pump_until([&] { return shell_->page_ready(); }, 20s));
  auto page = [&](const std::string& body, std::chrono::milliseconds wait) {
    std::optional<std::string> out;
    shell_->run_page_script(
        body, [&](Result<std::string> r) { out = r ? *r : "error: " + r.error().message(); });
    EXPECT_TRUE(shell_->pump_until([&] { return out.has_value(); }, wait)) << body.substr(0, 200);
    return out.value_or("timeout");
  };

  // The page's texts are UTF-8; the shell's own services ("plugin:") would open dialogs.
  json names = json::array();
  for (const std::string& n : fuzzed_names(core_->core->dispatcher().table()))
    if (n.rfind("plugin:", 0) != 0 && is_valid_utf8(n) && !holds_nul(n)) names.push_back(n);
  const std::string scratch = scratch_.path.string();
  const std::string script = fmt::format(
      R"JS(
    const names = {};
    const scratch = {};
    let seed = 0x2545F491;
    const rnd = (n) => {{ seed ^= seed << 13; seed ^= seed >>> 17; seed ^= seed << 5; return (seed >>> 0) % n; }};
    const keys = {};
    const deep = (d, leaf) => {{ let v = leaf; for (let i = 0; i < d; i++) v = rnd(2) ? [v] : {{a: v}}; return v; }};
    const hostile = () => {{
      switch (rnd(14)) {{
        case 0: return '\ud800';
        case 1: return 'a\u0000.txt';
        case 2: return 'A'.repeat(1 << (10 + rnd(11)));
        case 3: return deep([100, 511, 513, 5000][rnd(4)], 1);
        case 4: return rnd(2) ? NaN : -Infinity;
        case 5: return 1e308 * 10;
        case 6: return 18446744073709551616;
        case 7: return scratch + '/media/a.wav';
        case 8: return ['', ' ', '\udfff\ud800', scratch + '/x\u0000y'];
        case 9: {{ const o = {{}}; o.self = o; return o; }}
        case 10: return undefined;
        case 11: return new Date(0);
        case 12: return Array.from({{length: 2000}}, (_, i) => i);
        default: return {{ nested: deep(rnd(20), 'x'), n: -0 }};
      }}
    }};
    const calls = [];
    for (let i = 0; i < {}; i++) {{
      const cmd = names[rnd(names.length)];
      const args = {{}};
      for (let k = rnd(4); k > 0; k--) args[keys[rnd(keys.length)]] = hostile();
      const kind = rnd(10);
      let p;
      try {{
        if (kind === 0) p = window.__KV__.invoke(cmd, hostile());
        else if (kind === 1) p = window.webkit.messageHandlers.kestrovale.postMessage(
            rnd(2) ? {{cmd, args}} : {{key: 7, cmd, args}});
        else if (kind === 2) p = window.webkit.messageHandlers.kestrovale.postMessage(
            {{key: window.__KV_BRIDGE_KEY__, cmd: rnd(2) ? 5 : null, args}});
        else p = window.__KV__.invoke(cmd, args);
      }} catch (e) {{
        p = Promise.reject(e);  // refused before it was posted (no JSON form)
      }}
      calls.push(Promise.resolve(p));
    }}
    const settled = await Promise.allSettled(calls);
    return settled.length;
  )JS",
      names.dump(), json(scratch).dump(),
      json(std::vector<std::string>(std::begin(kKeys), std::end(kKeys))).dump(), kPageCalls);
  EXPECT_EQ(page(script, 300s), std::to_string(kPageCalls));
  // The program is up: the page's plain call is answered as before.
  EXPECT_EQ(page("return await window.__KV__.invoke('get_ui_theme', {})", 10s), "\"system\"");
  EXPECT_TRUE(shell_->page_ready());
}

}  // namespace
}  // namespace kv::platform
