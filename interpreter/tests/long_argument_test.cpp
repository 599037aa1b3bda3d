#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interpreter/recognition.h"

namespace {

using namespace interpreter::services::recognition;
using Files = std::vector<std::wstring>;

// The longest command line Windows accepts: one argument may take all of it.
constexpr std::size_t kLongest = 32767;

const Recognizer& Engine() {
  static const auto engine = CreateRecognizerEngine();
  return *engine;
}

RecognizeRequest Request(std::int32_t id, std::wstring argument) {
  return {id, L"C:\\bin\\x.exe", L"C:\\w", {L"x.exe", std::move(argument)}, false};
}

// Outside input of the worst shapes ends with the files or with the named
// exception, never with a crash or a search that runs for minutes.
struct Shape {
  const char* name;
  std::wstring argument;
  // Empty: the named exception is as good an answer as the files.
  Files expected;
  bool may_hit_limit;
};

void PrintTo(const Shape& s, std::ostream* os) {
  *os << s.name;
}

std::wstring Repeat(const std::wstring& unit, std::size_t length) {
  std::wstring text;
  while (text.size() < length) text += unit;
  text.resize(length);
  return text;
}

std::wstring LongPath() {
  std::wstring path = L"C:\\";
  while (path.size() < kLongest - 9) path += L"d\\";
  path.resize(kLongest - 9);
  if (path.back() != L'\\') path.back() = L'\\';
  return path + L"file.txt";
}

class LongArgumentTest : public ::testing::TestWithParam<Shape> {};

TEST_P(LongArgumentTest, AnswersFilesOrTheNamedException) {
  for (std::int32_t id : {1, 21, 28}) {
    SCOPED_TRACE(id);
    try {
      const auto files = Engine().Recognize(Request(id, GetParam().argument)).Files;
      EXPECT_EQ(files, GetParam().expected);
    } catch (const RegexLimitExceeded& e) {
      EXPECT_TRUE(GetParam().may_hit_limit) << e.what();
    }
  }
}

Files ManyShortFiles() {
  Files files;
  for (std::size_t i = 0; i < (kLongest + 1) / 4; ++i) {
    files.push_back(L"C:\\w\\a.b");
    files.push_back(L"C:\\bin\\a.b");
  }
  return files;
}

std::vector<Shape> Shapes() {
  const std::wstring dots = Repeat(L"a.", kLongest);
  const std::wstring path = LongPath();
  return {
      {"NoDot", Repeat(L"a", kLongest), {}, false},
      {"NoDotWithSeparators", Repeat(L"ab\\", kLongest), {}, false},
      {"DotEveryOtherCharacter", dots, {L"C:\\w\\" + dots, L"C:\\bin\\" + dots}, false},
      {"OneLongPath", path, {path}, false},
      {"ColonsAndDots", Repeat(L"a:.", kLongest), {}, false},
      {"DotAfterABlockedRun", Repeat(L"a", kLongest - 2) + L":.", {}, false},
      {"ManyShortFiles", Repeat(L"a.b|", kLongest), ManyShortFiles(), false},
  };
}

INSTANTIATE_TEST_SUITE_P(WorstShapes, LongArgumentTest, ::testing::ValuesIn(Shapes()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BoundedRegex, LimitRaisesTheNamedException) {
  const BoundedRegex tight(MakeRecognizerPattern({L"txt"}), true, {.match_limit = 1000});
  EXPECT_THROW(tight.ForEachMatch(std::wstring(5000, L'a') + L":.", [](auto, auto) {}),
               RegexLimitExceeded);
  EXPECT_THROW(BoundedRegex(L"(a", false), std::invalid_argument);
}

}  // namespace
