#include "platform/url_parser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace kv::platform {
namespace {

// The fixture: inputs with what Node 20's URL makes of them (see
// fixtures/make_http_url_cases.mjs; the rows where Node departs from the
// Standard carry the Standard's answer and "node_href").
nlohmann::json load_cases() {
  std::ifstream in(std::string(KV_SOURCE_DIR) + "/tests/platform/fixtures/http_url_cases.json");
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

TEST(HttpUrlParser, AgreesWithTheFixtureRowByRow) {
  const auto rows = load_cases();
  ASSERT_GT(rows.size(), 1000u);
  std::size_t parsed = 0, failed = 0, other = 0;
  for (const auto& row : rows) {
    const std::string input = row["input"];
    SCOPED_TRACE(nlohmann::json(input).dump());
    auto url = parse_http_url(input);
    if (row.contains("other")) {
      ++other;
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error(), UrlParseError::UnsupportedScheme);
      continue;
    }
    if (row.contains("failure")) {
      ++failed;
      ASSERT_FALSE(url) << url->href();
      EXPECT_EQ(url.error(), UrlParseError::Invalid);
      continue;
    }
    ++parsed;
    ASSERT_TRUE(url) << "refused";
    EXPECT_EQ(url->href(), row["href"].get<std::string>());
    EXPECT_EQ(url->username, row["username"].get<std::string>());
    EXPECT_EQ(url->password, row["password"].get<std::string>());
    EXPECT_EQ(url->host, row["hostname"].get<std::string>());
    EXPECT_EQ(url->port ? std::to_string(*url->port) : "", row["port"].get<std::string>());
    EXPECT_EQ(url->path, row["pathname"].get<std::string>());
  }
  // Each kind of answer is well represented.
  EXPECT_GT(parsed, 500u);
  EXPECT_GT(failed, 300u);
  EXPECT_GT(other, 50u);
}

TEST(HttpUrlParser, ComponentsOfOneUrl) {
  auto u = parse_http_url(" HTTPS://us%65r:p%40ss@[0:0::1]:8443/a/%2E%2e/b?x=1&y#top ");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "us%65r");
  EXPECT_EQ(u->password, "p%40ss");
  EXPECT_EQ(u->host, "[::1]");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/b");
  EXPECT_EQ(u->query, "x=1&y");
  EXPECT_EQ(u->fragment, "top");
  EXPECT_EQ(u->href(), "https://us%65r:p%40ss@[::1]:8443/b?x=1&y#top");

  // A bare "?" or "#" is an empty query or fragment, not none.
  auto bare = parse_http_url("http://a/?#");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->query, "");
  EXPECT_EQ(bare->fragment, "");
  auto none = parse_http_url("http://a/");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->query);
  EXPECT_FALSE(none->fragment);
}

TEST(HttpUrlParser, IllFormedUtf8ReadsAsReplacementCharacters) {
  // U+FFFD is not allowed in a domain, and is percent-encoded in a path.
  EXPECT_FALSE(
      parse_http_url("http://a\xFF"
                     "b.com/"));
  auto u = parse_http_url("http://a.com/\xC3");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "/%EF%BF%BD");
}

}  // namespace
}  // namespace kv::platform
