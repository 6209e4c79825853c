/*
 * Tests the parts of the engine client that need no connection. These are the percent-encoding of
 * path segments and query values, the version check that decides whether the engine labels log
 * framing, turning a refusal reply into a Status error and back, and reading the terminal flag
 * from an inspected container. It also tests the incremental ProgressReader for pull progress.
 * Each ProgressReader case is fed in two pieces split at every byte offset and then finished,
 * which shows that the outcome does not depend on where reads cut the stream.
 */
#include "platform/docker_codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json.hpp"

namespace brannix::platform::docker {
namespace {

TEST(DockerPaths, IdsAndValuesStayOnePieceOfThePath) {
  struct Case {
    std::string text;
    std::string segment;
    std::string query;  // as the value of "k"
  };
  // A segment escapes dots only when the whole text is dots, so "." and ".." cannot become
  // relative path steps; a query value keeps them. Both forms escape '/', '?', '#', '&', '=', '+',
  // space, '%', braces, non-ASCII bytes and NUL, and keep letters, digits and "-._~".
  const std::vector<Case> cases = {
      {"web-1.2_x~", "web-1.2_x~", "?k=web-1.2_x~"},
      {"../images/x", "..%2Fimages%2Fx", "?k=..%2Fimages%2Fx"},
      {"..", "%2E%2E", "?k=.."},
      {".", "%2E", "?k=."},
      {"...", "%2E%2E%2E", "?k=..."},
      {"", "", "?k="},
      {"a?b#c&d=e+f g%", "a%3Fb%23c%26d%3De%2Bf%20g%25", "?k=a%3Fb%23c%26d%3De%2Bf%20g%25"},
      {"{}", "%7B%7D", "?k=%7B%7D"},
      {"caf\xC3\xA9", "caf%C3%A9", "?k=caf%C3%A9"},
      {std::string("a\0b", 3), "a%00b", "?k=a%00b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(segment(c.text), c.segment);
    EXPECT_EQ(Query().text("k", c.text).str(), c.query);
  }
  // Flags render as true or false, numbers keep their sign, an empty text still writes "tail=",
  // and the parameters keep their call order, joined by '&'.
  EXPECT_EQ(Query().flag("all", true).number("since", -60).text("tail", "").str(),
            "?all=true&since=-60&tail=");
  EXPECT_EQ(version_prefix("1.43"), "/v1.43");
  EXPECT_EQ(version_prefix(""), "");
}

TEST(DockerVersions, OnlyEnginesFrom142LabelTheLogFraming) {
  const struct {
    const char* version;
    bool labels;
  } cases[] = {
      {"1.43", true}, {"1.42", true}, {"2.0", true},    {"1.41", false},  {"1.4", false},
      {"", false},    {"1.", false},  {"1.42a", false}, {"v1.43", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(labels_log_framing(c.version), c.labels);
  }
}

TEST(DockerReplies, RefusalsKeepTheStatusAndTheEngineMessage) {
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"message":"No such container: x"})", "No such container: x"},
      {"  plain text\r\n", "plain text"},
      {R"({"msg":"other shape"})", R"({"msg":"other shape"})"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Error error = status_error(409, c.body);
    EXPECT_EQ(error.kind, ErrorKind::Status);
    EXPECT_EQ(error.status, 409u);
    EXPECT_EQ(error.message, "Docker responded with status code 409: " + c.message);
    // status_failure recovers the status and the engine's own message from the Error; an error
    // made without a status gives nothing back.
    const auto status = status_failure(error);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 409u);
    EXPECT_EQ(status->message, c.message);
  }
  EXPECT_FALSE(status_failure(make_error(ErrorKind::Status, "no status field")));
}

TEST(DockerReplies, TheTerminalFlagDecidesARawLog) {
  const struct {
    const char* inspected;
    bool terminal;
  } cases[] = {
      {R"({"Config":{"Tty":true}})", true},
      {R"({"Config":{"Tty":false}})", false},
      {R"({"Config":{"Tty":"true"}})", false},
      {R"({"Config":null})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inspected);
    auto value = json::parse_value(c.inspected);
    ASSERT_TRUE(value);
    EXPECT_EQ(has_terminal(*value), c.terminal);
  }
}

TEST(DockerProgress, AFailureItemIsFoundHoweverTheBytesAreCut) {
  const struct {
    const char* name;
    std::string body;
    std::string outcome;
  } cases[] = {
      {"clean", "{\"status\":\"Pulling\"}\r\n\r\n{\"status\":\"Done\",\"error\":null}\n", "ok"},
      {"error detail wins",
       "{\"status\":\"a\"}\n{\"errorDetail\":{\"message\":\"m\"},\"error\":\"e\"}\n", "Stream: m"},
      {"error text alone", "{\"error\":\"denied\"}", "Stream: denied"},
      {"failure without words", "{\"errorDetail\":{}}\n",
       "Stream: the pull failed without a message"},
      {"not JSON", "{\"status\":\"a\"}\nnot json\n", "Json"},
  };
  // An errorDetail message wins over the error text, a null error is no failure, blank lines
  // between items are skipped, and a line that is not JSON fails as Json.
  for (const auto& c : cases) {
    // cut runs through body.size() inclusive, so both an empty first piece and an empty second
    // piece are tried.
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut));
      ProgressReader reader;
      auto read = reader.feed(std::string_view(c.body).substr(0, cut));
      if (read) read = reader.feed(std::string_view(c.body).substr(cut));
      if (read) read = reader.finish();
      std::string outcome = "ok";
      if (!read) {
        // Only Stream errors add their message, so the "Json" case does not depend on the parser's
        // wording.
        outcome = std::string(kind_name(read.error().kind));
        if (read.error().kind == ErrorKind::Stream) outcome += ": " + read.error().message;
      }
      ASSERT_EQ(outcome, c.outcome);
    }
  }
}

TEST(DockerProgress, AnItemWithoutEndIsCutOff) {
  ProgressReader reader;
  const std::string piece(1 << 20, 'x');
  Result<void> read;
  // Pieces of 1 MiB with no line end are fed until the total passes kMaxItem or a feed fails, so
  // the last feed always pushes the unfinished item past the limit.
  for (std::size_t fed = 0; read && fed <= kMaxItem; fed += piece.size()) read = reader.feed(piece);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ErrorKind::Stream);
  EXPECT_EQ(read.error().message, "a progress item is too large");
}

}  // namespace
}  // namespace brannix::platform::docker
