/*
 * Checks read_manifest against a table of manifest payloads. Each case parses its JSON text and
 * reads it, then either turns the record back into JSON text and compares it with the expected
 * text, or checks that reading failed with a JSON error whose message matches word for word. The
 * cases cover both forms the reader takes: an object keyed by field name, and an array listing the
 * fields by position, with nested parts in either form. They also pin down how unknown keys,
 * repeated keys, null and absent optional strings, wrong types, wrong array lengths and missing
 * fields are handled, and that only the first error met is reported.
 */
#include "parts/manifest.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace brannix::parts::manifest {
namespace {

namespace json = platform::json;

// Every field set, written in the object form the cloud sends.
constexpr const char* kFull =
    R"({"deviceName":"Line 3","buildId":"b-1",)"
    R"("registry":{"host":"registry.local:5000","username":"dev","password":"s3cret"},)"
    R"("program":{"id":"p-1","name":"Counter","bundleUrl":"https://cdn.local/p-1.zip",)"
    R"("imageName":"counter:2"},)"
    R"("accessibility":{"isVisibleOnDeviceAppScreen":true,"deviceScreenAppUrl":"http://localhost:8080",)"
    R"("appIcon":"icon.png"}})";

// One table row. The test picks the success or failure branch by whether read is empty, so a
// success case must give a non-empty expected text.
struct ManifestCase {
  // Also used as the test's name suffix, so it must be a valid gtest name made only of letters,
  // digits and underscores.
  const char* name;
  // The command's "data" as JSON text.
  std::string data;
  // The manifest read, as JSON text with every field (none as null); empty when it must fail.
  std::string read = {};
  // The reading error's text when it must fail.
  std::string error = {};
};

// gtest calls this overload to print the parameter in failure output; printing only the name keeps
// the raw JSON texts out of the report.
void PrintTo(const ManifestCase& c, std::ostream* out) { *out << c.name; }

// Value-parameterized fixture with no state of its own; each case comes from the table given to
// INSTANTIATE_TEST_SUITE_P.
class ManifestRead : public testing::TestWithParam<ManifestCase> {};

// Covers both outcomes of one read: either the whole record matches, or the first error's kind and
// text do.
TEST_P(ManifestRead, GivesTheRecordOrTheFirstError) {
  const auto& c = GetParam();
  // The input must itself be valid JSON, so a failure here means a broken case, not a reader
  // error, and it stops the test.
  auto data = json::parse_value(c.data);
  ASSERT_TRUE(data) << data.error().message;
  auto manifest = read_manifest(*data);
  // An empty expected text marks a case that must fail; the error's text is then compared word for
  // word.
  if (c.read.empty()) {
    // The streamed text is only built when the assertion fails, that is when a record was read, so
    // dereferencing manifest there is valid and shows what was read by mistake.
    ASSERT_FALSE(manifest) << json::to_text(json::to_value(*manifest));
    // Every reading failure, whether a wrong type, a wrong array length or a missing field, is
    // expected to carry the Json kind.
    EXPECT_EQ(manifest.error().kind, platform::ErrorKind::Json);
    EXPECT_EQ(manifest.error().message, c.error);
    return;
  }
  ASSERT_TRUE(manifest) << manifest.error().message;
  // Comparing the whole serialized record checks every field at once, including optional strings
  // written as null. The expected texts rely on to_text writing keys in the order deviceName,
  // buildId, registry, program, accessibility.
  EXPECT_EQ(json::to_text(json::to_value(*manifest)), c.read);
}

// Each case is named after its first member. In ARepeatedKeyKeepsItsLastValue, buildId reads
// second. In ReadingStopsAtTheFirstError, the registry's host of 1 is reported although deviceName
// is false too, because registry comes first in the text. In AShortRegistryArray and ALongArray
// the accessibility array [true] is also short, yet the earlier registry or program error is the
// one reported. An id such as ../x is kept as it stands.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestRead,
    testing::Values(
        ManifestCase{"Full", kFull, kFull},
        ManifestCase{
            "ExtraKeysAreSkippedWhateverTheirValues",
            R"({"extra":{"deep":[1,2]},"deviceName":"d","buildId":"b",)"
            R"("registry":{"host":"h","username":"u","password":"p","port":5000},)"
            R"("program":{"id":"i","name":"n","bundleUrl":"u","imageName":"m","hardRealtime":"yes"},)"
            R"("accessibility":{"isVisibleOnDeviceAppScreen":false,"deviceScreenAppUrl":"a",)"
            R"("appIcon":"c","order":null},"zzz":7})",
            R"({"deviceName":"d","buildId":"b","registry":{"host":"h","username":"u","password":"p"},)"
            R"("program":{"id":"i","name":"n","bundleUrl":"u","imageName":"m"},)"
            R"("accessibility":{"isVisibleOnDeviceAppScreen":false,"deviceScreenAppUrl":"a",)"
            R"("appIcon":"c"}})"},
        ManifestCase{
            "NullAndMissingOptionalStringsAreNoneAndEmptyOnesStayEmpty",
            R"({"accessibility":{"deviceScreenAppUrl":null,"isVisibleOnDeviceAppScreen":false},)"
            R"("program":{"imageName":"","bundleUrl":"","name":"","id":"../x"},)"
            R"("registry":{"password":"","username":"","host":""},"buildId":"","deviceName":""})",
            R"({"deviceName":"","buildId":"","registry":{"host":"","username":"","password":""},)"
            R"("program":{"id":"../x","name":"","bundleUrl":"","imageName":""},)"
            R"("accessibility":{"isVisibleOnDeviceAppScreen":false,"deviceScreenAppUrl":null,)"
            R"("appIcon":null}})"},
        ManifestCase{"TheArrayFormReadsLikeTheObjectForm",
                     R"(["Line 3","b-1",["registry.local:5000","dev","s3cret"],)"
                     R"(["p-1","Counter","https://cdn.local/p-1.zip","counter:2"],)"
                     R"([true,"http://localhost:8080","icon.png"]])",
                     kFull},
        ManifestCase{"NullIsAnElementOfTheArrayForm",
                     R"(["d","b",{"host":"h","username":"u","password":"p"},)"
                     R"({"id":"i","name":"n","bundleUrl":"u","imageName":"m"},)"
                     R"([false,null,""]])",
                     R"({"deviceName":"d","buildId":"b",)"
                     R"("registry":{"host":"h","username":"u","password":"p"},)"
                     R"("program":{"id":"i","name":"n","bundleUrl":"u","imageName":"m"},)"
                     R"("accessibility":{"isVisibleOnDeviceAppScreen":false,)"
                     R"("deviceScreenAppUrl":null,"appIcon":""}})"},
        ManifestCase{"ARepeatedKeyKeepsItsLastValue",
                     R"({"buildId":"first","deviceName":"d","buildId":"second",)"
                     R"("registry":["h","u","p"],"program":["i","n","u","m"],)"
                     R"("accessibility":[true,null,null]})",
                     R"({"deviceName":"d","buildId":"second",)"
                     R"("registry":{"host":"h","username":"u","password":"p"},)"
                     R"("program":{"id":"i","name":"n","bundleUrl":"u","imageName":"m"},)"
                     R"("accessibility":{"isVisibleOnDeviceAppScreen":true,)"
                     R"("deviceScreenAppUrl":null,"appIcon":null}})"},
        ManifestCase{"VisibilityAsAStringIsRejected",
                     R"({"deviceName":"d","buildId":"b","registry":["h","u","p"],)"
                     R"("program":["i","n","u","m"],)"
                     R"("accessibility":{"isVisibleOnDeviceAppScreen":"true"}})",
                     "", R"(invalid type: string "true", expected a boolean)"},
        ManifestCase{"AnAccessibilityArrayOfTwoIsRejected",
                     R"(["d","b",["h","u","p"],["i","n","u","m"],[true,"http://x"]])", "",
                     "invalid length 2, expected struct DeploymentManifestAccessibility with 3 "
                     "elements"},
        ManifestCase{"AShortManifestArray", R"(["d","b",["h","u","p"],["i","n","u","m"]])", "",
                     "invalid length 4, expected struct DeploymentManifest with 5 elements"},
        ManifestCase{"AShortRegistryArray", R"(["d","b",["h","u"],["i","n","u","m"],[true]])", "",
                     "invalid length 2, expected struct DeploymentManifestRegistry with 3 "
                     "elements"},
        ManifestCase{"AShortProgramArray", R"(["d","b",["h","u","p"],[],[true,null,null]])", "",
                     "invalid length 0, expected struct DeploymentManifestProgram with 4 "
                     "elements"},
        ManifestCase{"ALongArray", R"(["d","b",["h","u","p"],["i","n","u","m","x"],[true]])", "",
                     "invalid length 5, expected fewer elements in array"},
        ManifestCase{"NotARecord", R"("manifest")", "",
                     R"(invalid type: string "manifest", expected struct DeploymentManifest)"},
        ManifestCase{"ARegistryThatIsNoRecord",
                     R"({"deviceName":"d","buildId":"b","registry":"h"})", "",
                     R"(invalid type: string "h", expected struct DeploymentManifestRegistry)"},
        ManifestCase{"AProgramThatIsNull",
                     R"({"deviceName":"d","buildId":"b",)"
                     R"("registry":["h","u","p"],"program":null})",
                     "", "invalid type: null, expected struct DeploymentManifestProgram"},
        ManifestCase{"AnAccessibilityThatIsNoRecord",
                     R"(["d","b",["h","u","p"],)"
                     R"(["i","n","u","m"],true])",
                     "",
                     "invalid type: boolean `true`, expected struct "
                     "DeploymentManifestAccessibility"},
        ManifestCase{"ANumberForAString",
                     R"({"deviceName":"d","buildId":7,"registry":["h","u","p"]})", "",
                     "invalid type: integer `7`, expected a string"},
        ManifestCase{"AnOptionalStringMustBeAString",
                     R"(["d","b",["h","u","p"],)"
                     R"(["i","n","u","m"],[true,false,null]])",
                     "", "invalid type: boolean `false`, expected a string"},
        ManifestCase{"ARequiredFieldMissing",
                     R"({"deviceName":"d","registry":["h","u","p"],"program":["i","n","u","m"],)"
                     R"("accessibility":[true,null,null]})",
                     "", "missing field `buildId`"},
        ManifestCase{"AMissingNestedField",
                     R"({"deviceName":"d","buildId":"b","registry":{"host":"h","username":"u"},)"
                     R"("program":["i","n","u","m"],"accessibility":[true,null,null]})",
                     "", "missing field `password`"},
        ManifestCase{"VisibilityIsRequired",
                     R"(["d","b",["h","u","p"],["i","n","u","m"],{"appIcon":"c"}])", "",
                     "missing field `isVisibleOnDeviceAppScreen`"},
        ManifestCase{"ReadingStopsAtTheFirstError", R"({"registry":{"host":1},"deviceName":false})",
                     "", "invalid type: integer `1`, expected a string"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace brannix::parts::manifest
