/*
 * Tests how container listings become app tiles, how tiles are serialised, and the whole fetch
 * against a fake container engine. Parameterised cases feed one summary from `container` to
 * apps_of and check either the resulting tile or the skip, along with the single ERROR message
 * logged, if any. The later tests check listing order and the compact JSON body. The last test
 * runs get_visible_apps_json against an EngineServer reached through DOCKER_HOST, inside a
 * per-case configuration directory.
 */
#include "web_server/apps.hpp"

#include <gtest/gtest.h>

#include "parts/log_capture.hpp"
#include "platform/engine_server.hpp"
#include "run_to_end.hpp"
#include "web_server/web_harness.hpp"

namespace brannix::web_server {
namespace {

using platform::docker::ContainerSummary;
using testing_support::LogCapture;
using Labels = std::map<std::string, std::string>;
using Names = std::optional<std::vector<std::string>>;

// The id is always "id"; only names and labels vary between cases, and either can be absent.
ContainerSummary container(Names names, std::optional<Labels> labels) {
  ContainerSummary summary;
  summary.id = "id";
  summary.names = std::move(names);
  summary.labels = std::move(labels);
  return summary;
}

// These two labels are the ones whose absence makes a container be skipped; most cases derive
// their labels from them through `with`.
const Labels kRequired = {{"kvn.app.appUrl", "http://localhost:8080"},
                          {"kvn.app.isVisible", "true"}};

// The labels are taken by value, so kRequired is never changed. An existing key is overwritten, as
// NotVisible does by replacing "true" with "false", and calls nest to add several keys.
Labels with(Labels labels, const std::string& key, const std::string& value) {
  labels[key] = value;
  return labels;
}

// An empty `app` means the container must be skipped. An empty `log` means nothing may be logged;
// otherwise exactly that one message is expected.
struct MappingCase {
  const char* name;
  ContainerSummary summary;
  std::optional<AppInfo> app;
  std::optional<std::string> log;
};

// Lets gtest show a failing parameter by its case name instead of the struct's raw bytes.
void PrintTo(const MappingCase& c, std::ostream* out) { *out << c.name; }

class AppMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(AppMapping, TurnsLabelsIntoATileOrSkipsTheContainer) {
  const auto& c = GetParam();
  // The capture is made before apps_of, so it collects whatever that call logs.
  LogCapture logs;
  const auto apps = apps_of({c.summary});
  if (c.app) {
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].app_url, c.app->app_url);
    EXPECT_EQ(apps[0].is_visible, c.app->is_visible);
    EXPECT_EQ(apps[0].name, c.app->name);
    EXPECT_EQ(apps[0].app_icon, c.app->app_icon);
  } else {
    EXPECT_TRUE(apps.empty());
  }
  if (c.log) {
    // Exactly one message is expected, and its formatted line must carry the "ERROR: " level.
    EXPECT_EQ(logs.messages(), std::vector<std::string>{*c.log});
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].find("ERROR: "), std::string::npos);
  } else {
    EXPECT_TRUE(logs.messages().empty());
  }
}

// Null labels log the names as Some([...]) with quoted, escaped entries, or None. Labels lacking a
// required key log the whole label map instead. A tile fills "Unnamed" and "none" for a missing
// name and icon, is visible only for exactly "true", and keeps empty values. The final lambda
// names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Apps, AppMapping,
    ::testing::Values(
        MappingCase{"NullLabelsWithNames", container(Names{{"/web"}}, std::nullopt), std::nullopt,
                    R"(Container skipped (no labels): Some(["/web"]))"},
        MappingCase{"NullLabelsTwoNames", container(Names{{"/a", "/b"}}, std::nullopt),
                    std::nullopt, R"(Container skipped (no labels): Some(["/a", "/b"]))"},
        MappingCase{"NullLabelsNoNames", container(std::nullopt, std::nullopt), std::nullopt,
                    "Container skipped (no labels): None"},
        MappingCase{"NullLabelsEmptyNames",
                    container(Names{std::vector<std::string>{}}, std::nullopt), std::nullopt,
                    "Container skipped (no labels): Some([])"},
        MappingCase{"NameNeedingEscapes", container(Names{{"/a\"b\\c\n"}}, std::nullopt),
                    std::nullopt, R"(Container skipped (no labels): Some(["/a\"b\\c\n"]))"},
        MappingCase{"EmptyLabels", container(Names{{"/web"}}, Labels{}), std::nullopt,
                    "Container skipped due to missing required labels: {}"},
        MappingCase{
            "MissingIsVisible",
            container(Names{{"/web"}}, Labels{{"kvn.app.appUrl", "u"}, {"other", "x\"y"}}),
            std::nullopt,
            R"(Container skipped due to missing required labels: {"kvn.app.appUrl": "u", "other": "x\"y"})"},
        MappingCase{
            "MissingAppUrl", container(Names{{"/web"}}, Labels{{"kvn.app.isVisible", "true"}}),
            std::nullopt,
            R"(Container skipped due to missing required labels: {"kvn.app.isVisible": "true"})"},
        MappingCase{
            "KeysAreCaseSensitive",
            container(Names{{"/web"}},
                      Labels{{"kvn.app.appurl", "u"}, {"kvn.app.isVisible", "true"}}),
            std::nullopt,
            R"(Container skipped due to missing required labels: {"kvn.app.appurl": "u", "kvn.app.isVisible": "true"})"},
        MappingCase{"OnlyRequired", container(Names{{"/web"}}, kRequired),
                    AppInfo{"http://localhost:8080", true, "Unnamed", "none"}, std::nullopt},
        MappingCase{"AllFour",
                    container(Names{{"/web"}}, with(with(kRequired, "kvn.app.appName", "Web"),
                                                    "kvn.app.appIcon", "iVBORw0KGgo=")),
                    AppInfo{"http://localhost:8080", true, "Web", "iVBORw0KGgo="}, std::nullopt},
        MappingCase{"NotVisible",
                    container(Names{{"/web"}}, with(kRequired, "kvn.app.isVisible", "false")),
                    AppInfo{"http://localhost:8080", false, "Unnamed", "none"}, std::nullopt},
        MappingCase{"VisibleOnlyForLowerCaseTrue",
                    container(Names{{"/web"}}, with(kRequired, "kvn.app.isVisible", "True")),
                    AppInfo{"http://localhost:8080", false, "Unnamed", "none"}, std::nullopt},
        MappingCase{"VisibleNotForOne",
                    container(Names{{"/web"}}, with(kRequired, "kvn.app.isVisible", "1")),
                    AppInfo{"http://localhost:8080", false, "Unnamed", "none"}, std::nullopt},
        MappingCase{"EmptyValuesKept",
                    container(std::nullopt,
                              with(with(kRequired, "kvn.app.appUrl", ""), "kvn.app.appName", "")),
                    AppInfo{"", true, "", "none"}, std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Tiles keep the listing's order, and only the container with null labels is dropped, with one
// logged message.
TEST(Apps, KeepTheListingOrderAndSkipOnlyTheUnlabelled) {
  LogCapture logs;
  const auto apps = apps_of({
      container(Names{{"/z"}}, with(kRequired, "kvn.app.appName", "Zed")),
      container(Names{{"/none"}}, std::nullopt),
      container(Names{{"/a"}}, with(kRequired, "kvn.app.appName", "Ay")),
  });
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].name, "Zed");
  EXPECT_EQ(apps[1].name, "Ay");
  EXPECT_EQ(logs.messages().size(), 1u);
}

// Keys are sorted within each object (appIcon, appUrl, isVisible, name), with no whitespace.
// Quotes, backslashes, newlines and tabs are escaped, while the UTF-8 bytes of "é" pass through
// unescaped.
TEST(Apps, BodyIsCompactWithSortedKeys) {
  struct Case {
    const char* name;
    std::string device;
    std::vector<AppInfo> apps;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"empty", "Korvane", {}, R"({"apps":{"deviceName":"Korvane","list":[]}})"},
      {"two tiles",
       "Line 3",
       {{"http://a", true, "A", "none"}, {"none", false, "Unnamed", "iVBO"}},
       R"({"apps":{"deviceName":"Line 3","list":[)"
       R"({"appIcon":"none","appUrl":"http://a","isVisible":true,"name":"A"},)"
       R"({"appIcon":"iVBO","appUrl":"none","isVisible":false,"name":"Unnamed"}]}})"},
      {"escaped text",
       "Dev \"1\"\\\n",
       {{"u", true, "Caf\xC3\xA9\t", "i"}},
       R"({"apps":{"deviceName":"Dev \"1\"\\\n","list":[)"
       R"({"appIcon":"i","appUrl":"u","isVisible":true,"name":"Caf)"
       "\xC3\xA9"
       R"(\t"}]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(apps_body(c.device, c.apps), c.body) << c.name;
}

// A listing with one fully labelled container and one with null labels, so the body holds a single
// tile.
constexpr const char* kListing = R"([
  {"Id":"1","Names":["/web"],"Labels":{"kvn.app.appUrl":"http://w","kvn.app.isVisible":"true",
   "kvn.app.appName":"Web","kvn.app.appIcon":"none"}},
  {"Id":"2","Names":["/bare"],"Labels":null}])";

// Each case builds its own engine, DOCKER_HOST and configuration, so the device name is read on
// every call. It falls back to "Korvane" when device_name is absent or is a list, and a numeric
// value is kept as its text.
TEST(Apps, ListRunningContainersAndReadTheDeviceNameAfresh) {
  struct Case {
    const char* name;
    std::optional<std::string> config;
    testing_support::Reply reply;
    std::optional<std::string> body;
    std::string failure_prefix;
  };
  const std::string tile =
      R"({"appIcon":"none","appUrl":"http://w","isVisible":true,"name":"Web"})";
  const std::vector<Case> cases = {
      {"text name", "device_name: Line 3\n", testing_support::json_reply("200 OK", kListing),
       R"({"apps":{"deviceName":"Line 3","list":[)" + tile + "]}}", ""},
      {"numeric name", "device_name: 12345\n", testing_support::json_reply("200 OK", kListing),
       R"({"apps":{"deviceName":"12345","list":[)" + tile + "]}}", ""},
      {"no name", "agent_id: a\n", testing_support::json_reply("200 OK", "[]"),
       R"({"apps":{"deviceName":"Korvane","list":[]}})", ""},
      {"a list is no name", "device_name: [a]\n", testing_support::json_reply("200 OK", "[]"),
       R"({"apps":{"deviceName":"Korvane","list":[]}})", ""},
      // Without a listing the configuration is not read: a missing file would end the process.
      {"engine refuses", std::nullopt,
       testing_support::json_reply("500 Internal Server Error", R"({"message":"boom"})"),
       std::nullopt, "Failed to list containers: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // The engine answers with just this one reply; the request count is checked below.
    testing_support::EngineServer engine({c.reply});
    testing_support::ScopedEnv docker_host("DOCKER_HOST", engine.endpoint());
    testing_support::InConfigDirectory directory(c.config);
    // Drives the coroutine to completion on a strand of the test context.
    const auto result = testing_support::run_to_end(get_visible_apps_json());
    if (c.body) {
      ASSERT_TRUE(result) << result.error().text;
      EXPECT_EQ(*result, *c.body);
    } else {
      // On an engine error, the result carries text starting with the expected prefix.
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().text.starts_with(c.failure_prefix)) << result.error().text;
    }
    ASSERT_EQ(engine.requests().size(), 1u);
    const auto request = engine.requests()[0];
    // In every case, exactly one listing request is made, for running containers only, without
    // sizes and with an empty filter object, URL-encoded.
    EXPECT_NE(request.find("/containers/json?all=false&size=false&filters=%7B%7D HTTP/1.1"),
              std::string::npos)
        << request;
  }
}

}  // namespace
}  // namespace brannix::web_server
