// The loopback route that feeds the web view's media player, spoken to over real HTTP.
#include "desktop/local_file_route.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include "desktop_test_support.h"

namespace kv::platform {
namespace {
using kv::testing::ScratchDir;

class LocalFileRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Byte 0 is 'a' and the alphabet repeats every 26 bytes, so the range 10-19 must read
    // "klmnopqrst"; the refusal test looks for the opening "abcdefghij".
    for (int i = 0; i < 1000; ++i) small_ += static_cast<char>('a' + i % 26);
    std::ofstream(dir_.path / "clip one.wav", std::ios::binary) << small_;
    // Longer than one answer of the local-file scheme, to see the route does not cut it.
    for (std::size_t i = 0; i < (5u << 20); ++i) big_ += static_cast<char>(i * 7 % 251);
    std::ofstream(dir_.path / "big #1.wav", std::ios::binary) << big_;
    ASSERT_TRUE(scope_.admit(dir_.path / "clip one.wav"));
    ASSERT_TRUE(scope_.admit(dir_.path / "big #1.wav"));
    // The token's eight characters are counted on elsewhere: the 10 below, path_of's prefix, and
    // the replace and substr in the refusal test.
    auto r = LocalFileRoute::start(scope_, "0123abcd");
    ASSERT_TRUE(r) << r.error().message();
    route_ = std::move(*r);
    const std::string& base = route_->base_url();  // http://127.0.0.1:<port>/<token>/
    ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;
    ASSERT_EQ(base.substr(base.size() - 10), "/0123abcd/") << base;
    host_ = base.substr(7, base.size() - 7 - 10);
    port_ = std::stoi(host_.substr(host_.find(':') + 1));
  }
  httplib::Result get(const std::string& target, httplib::Headers headers = {}) {
    httplib::Client c("127.0.0.1", port_);
    // Added only when the caller gave none, so a test can send a foreign Host without a second one
    // beside it.
    if (!headers.count("Host")) headers.emplace("Host", host_);
    return c.Get(target.c_str(), headers);
  }
  // Escapes every byte, slashes too, so "/tmp" becomes "%2F%74%6D%70". The unsigned char matters:
  // a signed byte above 7F would format as a negative number.
  std::string path_of(const std::string& name) {
    std::string p = (dir_.path / name).string(), out;
    for (unsigned char ch : p) out += fmt::format("%{:02X}", ch);
    return "/0123abcd/" + out;
  }

  ScratchDir dir_;
  app::PathScope scope_;
  // Declared after dir_ and scope_ so that it is destroyed before them.
  std::unique_ptr<LocalFileRoute> route_;
  std::string small_, big_, host_;
  int port_ = 0;
};

TEST_F(LocalFileRouteTest, AnswersAdmittedFilesWithRanges) {
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  } cases[] = {
      {"", 200, "", small_},
      {"bytes=10-19", 206, "bytes 10-19/1000", small_.substr(10, 10)},
      {"bytes=-5", 206, "bytes 995-999/1000", small_.substr(995)},
      {"bytes=990-5000", 206, "bytes 990-999/1000", small_.substr(990)},
      {"bytes=2000-", 416, "bytes */1000", ""},
  };
  for (const auto& c : cases) {
    httplib::Headers h;
    if (!c.range.empty()) h.emplace("Range", c.range);
    auto r = get(path_of("clip one.wav"), h);
    ASSERT_TRUE(r) << c.range;
    EXPECT_EQ(r->status, c.status) << c.range;
    // A header that is absent reads as "", which is what the row without a range expects.
    EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(r->body, c.body) << c.range;
      EXPECT_EQ(r->get_header_value("Content-Type"), "audio/wav");
      EXPECT_EQ(r->get_header_value("Accept-Ranges"), "bytes");
    }
  }
}

TEST_F(LocalFileRouteTest, AnOpenRangeRunsToTheEndOfALongFile) {
  // The media player takes an answer's length for the rest of the file.
  auto r = get(path_of("big #1.wav"), {{"Range", "bytes=100-"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->get_header_value("Content-Range"),
            fmt::format("bytes 100-{}/{}", big_.size() - 1, big_.size()));
  // Compared inside EXPECT_TRUE so that a failure prints the size received and not megabytes of
  // content.
  EXPECT_TRUE(r->body == big_.substr(100)) << r->body.size();
  auto whole = get(path_of("big #1.wav"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body.size(), big_.size());
}

// The request's path is decoded once: a name that itself holds percent signs
// is served as the file it names, not as the name its escapes would spell.
TEST_F(LocalFileRouteTest, NamesHoldingPercentSignsAreServed) {
  // path_of sends each '%' as "%25", so one decoding gives the name back. A second would turn
  // "Meeting%20notes.m4a" into "Meeting notes.m4a" and "%2e%2e%2fup.wav" into "../up.wav".
  for (const std::string name : {"Meeting%20notes.m4a", "%E4%BC%9A.wav", "100%25 sure.wav",
                                 "plus+sign%2B.mp3", "%2e%2e%2fup.wav"}) {
    const std::string body = "bytes of " + name;
    std::ofstream(dir_.path / name, std::ios::binary) << body;
    ASSERT_TRUE(scope_.admit(dir_.path / name)) << name;
    auto r = get(path_of(name));
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status, 200) << name << " " << r->body;
    EXPECT_EQ(r->body, body) << name;
  }
  // The name its escapes spell is another file, not admitted.
  std::ofstream(dir_.path / "Meeting notes.m4a", std::ios::binary) << "the other file";
  auto other = get(path_of("Meeting notes.m4a"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 403);
}

TEST_F(LocalFileRouteTest, RefusesOtherTokensHostsAndFiles) {
  std::ofstream(dir_.path / "other.wav", std::ios::binary) << "RIFF";
  std::filesystem::path gone = dir_.path / "gone.wav";
  std::ofstream(gone, std::ios::binary) << "RIFF";
  ASSERT_TRUE(scope_.admit(gone));
  std::filesystem::remove(gone);
  std::string other_token = path_of("clip one.wav");
  // Same length, with only the last character changed from 'd' to 'e'.
  other_token.replace(1, 8, "0123abce");
  struct Case {
    const char* what;
    std::string target;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"another token", other_token, {}, 403},
      {"another host", path_of("clip one.wav"), {{"Host", "evil.example:80"}}, 403},
      {"localhost by name",
       path_of("clip one.wav"),
       {{"Host", "localhost:" + std::to_string(port_)}},
       403},
      {"not admitted", path_of("other.wav"), {}, 403},
      {"a dot-dot way to an admitted file", path_of("x/../clip one.wav"), {}, 403},
      {"admitted but gone", path_of("gone.wav"), {}, 403},
      {"no token", "/" + path_of("clip one.wav").substr(10), {}, 404},
  };
  for (const auto& c : cases) {
    auto r = get(c.target, c.headers);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    // A refusal must not carry the start of small_ in its body, whatever its status.
    EXPECT_EQ(r->body.find("abcdefghij"), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace kv::platform
