#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <string>

#include "dorran/orsaserverproxy.h"

namespace VELTA::Agents {
namespace {

struct MaskCase {
  const char* name;
  const char* reply;
  const char* logged;
};

class MaskPasswordsTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskPasswordsTest, EveryPasswordTextBecomesOneStar) {
  const MaskCase& c = GetParam();
  const web::json::value reply = web::json::value::parse(c.reply);
  EXPECT_EQ(OrsaServerProxy::MaskPasswords(reply), c.logged);
}

// Objects serialise with their members sorted by name.
INSTANTIATE_TEST_SUITE_P(
    Replies, MaskPasswordsTest,
    ::testing::Values(
        MaskCase{"Plain", R"({"user":"u","password":"s3cret"})",
                 R"({"password":"*","user":"u"})"},
        MaskCase{"Empty", R"({"password":""})", R"({"password":"*"})"},
        MaskCase{"EscapedQuoteInside", R"({"password":"a\"b\\\"c","x":1})",
                 R"({"password":"*","x":1})"},
        MaskCase{"EndsInBackslash", R"({"password":"a\\","p":"q"})",
                 R"({"p":"q","password":"*"})"},
        MaskCase{"NestedAndInArrays",
                 R"({"tasks":[{"settings":{"runAs":{"password":"p1","user":"a"}}},)"
                 R"({"password":"p2"}],"proxy":{"password":"p3"}})",
                 R"({"proxy":{"password":"*"},"tasks":[{"settings":{"runAs":)"
                 R"({"password":"*","user":"a"}}},{"password":"*"}]})"},
        MaskCase{"NonTextValueUntouched", R"({"password":5,"passwordHint":"h"})",
                 R"({"password":5,"passwordHint":"h"})"},
        MaskCase{"NameInsideAValueIsNoMember", R"({"note":"\"password\":\"x\""})",
                 R"({"note":"\"password\":\"x\""})"},
        MaskCase{"NoPassword", R"([1,"two",{"a":null}])", R"([1,"two",{"a":null}])"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace VELTA::Agents
