/*
 * Checks an incremental parser for server-sent events, which takes a stream in pieces and hands
 * complete events to a callback whose result says whether to go on. run() feeds pieces to a fresh
 * parser and gathers the events, the last status and the error into an Outcome. A table of streams
 * with expected outcomes is replayed whole, byte by byte and cut at one or two places, so the
 * result must not depend on how bytes arrive. Separate tests cover the state after a stop or
 * failure, the size limit and the UTF-8 check.
 */
#include "ai_content/event_stream/event_stream_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/os_error.h"

namespace kv::sse {
namespace {

// Owned copies of an event's fields, so they can be compared after the callback has returned.
struct Seen {
  std::string type, data, id;
  bool operator==(const Seen&) const = default;
};

// The quotes make empty fields and surrounding spaces visible in a failure message.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{type=\"" << s.type << "\" data=\"" << s.data << "\" id=\"" << s.id << "\"}";
}

// Equality covers the status and the error as well as the events, so a split run that finds the
// right events but ends differently still fails.
struct Outcome {
  std::vector<Seen> events;
  FeedStatus last = FeedStatus::More;
  StreamError error = StreamError::None;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "{events=[";
  for (const auto& e : o.events) os << e << " ";
  return os << "] last=" << static_cast<int>(o.last) << " error=" << static_cast<int>(o.error)
            << "}";
}

// Feeds `pieces` in order, stopping after `stop_after` events (0: never).
Outcome run(const std::vector<std::string>& pieces, std::size_t stop_after = 0,
            std::size_t max_event = EventStreamParser::kDefaultMaxEventBytes) {
  EventStreamParser parser(max_event);
  Outcome out;
  for (const auto& piece : pieces) {
    // The callback counts after storing: with stop_after at 1 the first event makes the size 1, 1
    // < 1 is false, and the parser is told to stop with that event kept.
    out.last = parser.feed(piece, [&](const Event& e) {
      out.events.push_back({std::string(e.type), std::string(e.data), std::string(e.id)});
      return stop_after == 0 || out.events.size() < stop_after;
    });
    // After Stopped or Failed the remaining pieces are not fed, so `last` keeps the status that
    // ended the run.
    if (out.last != FeedStatus::More) break;
  }
  out.error = parser.error();
  return out;
}

// Rows that leave out the trailing fields expect a healthy stream: status More, no error and no
// early stop. There is no end-of-input call here, so an unfinished event just leaves the status at
// More.
struct StreamCase {
  const char* name;
  std::string stream;
  std::vector<Seen> events;
  FeedStatus last = FeedStatus::More;
  StreamError error = StreamError::None;
  std::size_t stop_after = 0;
};

// Some rows pin state kept between events. An id carries over to later events until another
// replaces it, while the event name applies to one event: after "delta" with id 7, the next has an
// empty type and still id 7. A data line without a value adds an empty line, so "one", "two" and
// an empty one give "one\ntwo\n".
std::vector<StreamCase> stream_cases() {
  using S = std::string;
  // The NUL row passes its length, 32, because a string built from the bare literal would end at
  // the NUL. Literals are split after \xBF because a hex escape takes in the hex digits that
  // follow, and "da" would be read as part of it. In the second-BOM row the extra mark becomes
  // part of the field name, so the line is an unknown field and gives no event.
  return {
      {"lf", "data: a\n\ndata: b\n\n", {{"", "a", ""}, {"", "b", ""}}},
      {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {{"", "a", ""}, {"", "b", ""}}},
      {"cr", "data: a\r\rdata: b\r\r", {{"", "a", ""}, {"", "b", ""}}},
      {"mixed line ends", "data: a\r\ndata: b\rdata: c\n\r\n", {{"", "a\nb\nc", ""}}},
      {"data lines joined by lf", "data: one\ndata: two\ndata:\n\n", {{"", "one\ntwo\n", ""}}},
      {"one leading space stripped",
       "data:  two spaces\ndata:none\n\n",
       {{"", " two spaces\nnone", ""}}},
      {"field without colon", "data\n\ndata\ndata\n\n", {{"", "", ""}, {"", "\n", ""}}},
      {"comments ignored", ": keep-alive\n:\ndata: x\n: between\n\n", {{"", "x", ""}}},
      {"event name and id",
       "event: delta\nid: 7\ndata: x\n\ndata: y\n\n",
       {{"delta", "x", "7"}, {"", "y", "7"}}},
      {"id with nul ignored",
       S("id: 1\ndata: a\n\nid: 2\0x\ndata: b\n\n", 32),
       {{"", "a", "1"}, {"", "b", "1"}}},
      {"retry and unknown fields ignored", "retry: 10\nfoo: bar\ndata: z\n\n", {{"", "z", ""}}},
      {"event without data is none", "event: ping\n\ndata: a\n\n", {{"", "a", ""}}},
      {"blank lines alone", "\n\n\r\n\rdata: a\n\n", {{"", "a", ""}}},
      {"leading bom dropped",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {{"", "a", ""}}},
      {"second bom kept",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "data: a\n\n",
       {}},
      {"partial bom is content",
       "\xEF\xBB"
       "data: a\n\n",
       {},
       FeedStatus::Failed,
       StreamError::NotUtf8},
      {"bom only at the start",
       "data: a\n\n\xEF\xBB\xBF"
       "data: b\n\n",
       {{"", "a", ""}}},
      {"unterminated last event discarded", "data: a\n\ndata: b\n", {{"", "a", ""}}},
      {"unterminated last line discarded", "data: a\n\ndata: b", {{"", "a", ""}}},
      {"utf-8 data", "data: 你好 👋\n\n", {{"", "你好 👋", ""}}},
      {"invalid utf-8 fails",
       "data: a\n\ndata: \xC3\x28\n\n",
       {{"", "a", ""}},
       FeedStatus::Failed,
       StreamError::NotUtf8},
      {"surrogate fails", "data: \xED\xA0\x80\n\n", {}, FeedStatus::Failed, StreamError::NotUtf8},
      {"overlong fails", "data: \xC0\xAF\n\n", {}, FeedStatus::Failed, StreamError::NotUtf8},
      {"invalid utf-8 in a comment fails",
       ":\xFF\n\n",
       {},
       FeedStatus::Failed,
       StreamError::NotUtf8},
      {"colon in value kept", "data: {\"a\":1}\n\n", {{"", "{\"a\":1}", ""}}},
      {"stop after the first",
       "data: a\n\ndata: b\n\n",
       {{"", "a", ""}},
       FeedStatus::Stopped,
       StreamError::None,
       1},
  };
}

TEST(EventStreamParser, StreamsGiveTheSameEventsWholeByteByByteAndSplitAnywhere) {
  for (const auto& c : stream_cases()) {
    SCOPED_TRACE(c.name);
    Outcome whole = run({c.stream}, c.stop_after);
    EXPECT_EQ(whole.events, c.events);
    const FeedStatus end_status = c.last;
    EXPECT_EQ(whole.last, end_status);
    EXPECT_EQ(whole.error, c.error);

    std::vector<std::string> bytes;
    // Builds a string of one character; a multi-byte character or a CRLF is thus spread over
    // several feeds.
    for (char ch : c.stream) bytes.emplace_back(1, ch);
    EXPECT_EQ(run(bytes, c.stop_after), whole) << "byte by byte";

    // The cut runs from 0 to the full size, so empty first and last pieces are covered and must
    // change nothing.
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      EXPECT_EQ(run({c.stream.substr(0, cut), c.stream.substr(cut)}, c.stop_after), whole)
          << "split at " << cut;
      // Starting at `cut` includes an empty middle piece. The number of runs grows with the square
      // of the length: 18 bytes already give 190 pairs, so the table's streams should stay short.
      for (std::size_t cut2 = cut; cut2 <= c.stream.size(); ++cut2) {
        EXPECT_EQ(
            run({c.stream.substr(0, cut), c.stream.substr(cut, cut2 - cut), c.stream.substr(cut2)},
                c.stop_after),
            whole)
            << "split at " << cut << " and " << cut2;
      }
    }
  }
}

TEST(EventStreamParser, CrlfSplitBetweenPiecesIsOneLineEnd) {
  // With the LF taken as a second line end, "data: a\r" + "\n" + "data: b"
  // would dispatch "a" alone.
  auto out = run({"data: a\r", "\ndata: b\n\n"});
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].data, "a\nb");
}

TEST(EventStreamParser, NothingIsTakenAfterStopOrFailure) {
  EventStreamParser parser;
  int n = 0;
  // Asks to stop at the first event: ++n gives 1, and 1 < 1 is false. If the parser called back
  // again after stopping, n would pass 1 and the check below would fail.
  auto count = [&](const Event&) { return ++n < 1; };
  EXPECT_EQ(parser.feed("data: a\n\ndata: b\n\n", count), FeedStatus::Stopped);
  EXPECT_EQ(parser.feed("data: c\n\n", count), FeedStatus::Stopped);
  EXPECT_EQ(n, 1);

  EventStreamParser broken;
  EXPECT_EQ(broken.feed("data: \xFF\n\n", count), FeedStatus::Failed);
  // The piece is valid on its own, so Failed here shows that the failure sticks, and error() keeps
  // the first cause.
  EXPECT_EQ(broken.feed("data: c\n\n", count), FeedStatus::Failed);
  EXPECT_EQ(broken.error(), StreamError::NotUtf8);
}

TEST(EventStreamParser, OneEventMayHoldAtMostTheLimit) {
  // 10 bytes of data: "data: " lines of 4 and 5 bytes plus their two LFs.
  EXPECT_EQ(run({"data: abcd\ndata: efgh\n\n"}, 0, 10).events.size(), 1u);
  // One byte more than the case above: 4 + 5 bytes of data and two LFs make 11 against a limit of
  // 10.
  EXPECT_EQ(run({"data: abcd\ndata: efghi\n\n"}, 0, 10).error, StreamError::TooLarge);
  // A line that never ends is bounded as well, however it arrives.
  std::vector<std::string> pieces(20, "xxxxxxxx");
  // No line end arrives in these 160 bytes. Twelve pieces make 96 and the thirteenth brings 104,
  // past the limit of 100, though no single piece comes near it.
  auto out = run(pieces, 0, 100);
  EXPECT_EQ(out.last, FeedStatus::Failed);
  EXPECT_EQ(out.error, StreamError::TooLarge);
}

// The check every line passes (its ASCII fast path reads eight bytes at a time).
TEST(EventStreamParser, Utf8Check) {
  struct Row {
    std::string text;
    bool ok;
  };
  // The valid multi-byte rows sit at the edges of the permitted ranges, and invalid ones lie just
  // beyond: overlong forms, a surrogate and a value above U+10FFFF. The last two rows test the
  // eight-byte step: after seven ASCII bytes a cut-off character begins inside the first block,
  // and after eight a complete one begins right behind it.
  const Row rows[] = {
      {"", true},
      {"plain ascii text of more than eight bytes", true},
      {"\xC2\x80", true},
      {"\xDF\xBF", true},
      {"\xE0\xA0\x80", true},
      {"\xED\x9F\xBF", true},
      {"\xEE\x80\x80", true},
      {"\xF0\x90\x80\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\x80", false},
      {"\xC1\xBF", false},
      {"\xC2", false},
      {"\xE0\x9F\xBF", false},
      {"\xED\xA0\x80", false},
      {"\xF0\x8F\xBF\xBF", false},
      {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false},
      {"abcdefg\xE4\xBD", false},
      {"abcdefgh\xE4\xBD\xA0", true},
  };
  // PrintToString escapes the raw bytes, so a failing row that is not valid UTF-8 can still be
  // identified.
  for (const auto& r : rows)
    EXPECT_EQ(is_valid_utf8(r.text), r.ok) << ::testing::PrintToString(r.text);
}

}  // namespace
}  // namespace kv::sse
