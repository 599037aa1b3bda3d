// The recognizer patterns were written for an ECMAScript engine; they run on
// PCRE2 for its limits. The two readings must find the same matches, checked
// here against the standard library's ECMAScript engine on arguments short
// enough for it to handle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "interpreter/recognition.h"

namespace {

using namespace interpreter::services::recognition;
using Matches = std::vector<std::pair<std::size_t, std::size_t>>;

Matches ByStd(const std::wregex& re, const std::wstring& text) {
  Matches found;
  for (std::wsregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    found.emplace_back(it->position(0), it->length(0));
  }
  return found;
}

Matches ByBounded(const BoundedRegex& re, const std::wstring& text) {
  Matches found;
  re.ForEachMatch(text, [&](std::size_t p, std::size_t n) { found.emplace_back(p, n); });
  return found;
}

// Characters that steer the patterns (separators, the excluded characters,
// colons, dots, word characters of both cases) and a few outside ASCII,
// which are path characters but not word characters.
std::wstring RandomArgument(std::mt19937& rng) {
  static const std::wstring alphabet =
      L"abcxyzABCXYZ019_...\\\\//::  \"<>|?*-~$%\x00e9\x0416\x212a\x00df";
  std::uniform_int_distribution<int> kind(0, 99);
  // Mostly short arguments, a few up to the bound: the ECMAScript engine is
  // slow on long ones.
  const int k = kind(rng);
  const std::size_t max_length = k == 0 ? 1999 : (k < 60 ? 40 : 200);
  std::uniform_int_distribution<std::size_t> length(0, max_length);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::wstring text(length(rng), L' ');
  for (auto& c : text) c = alphabet[pick(rng)];
  return text;
}

TEST(RegexDifferential, BoundedEngineFindsTheEcmascriptMatchesOnEveryPattern) {
  const RecognizerEngine engine;
  std::vector<std::pair<std::wregex, const BoundedRegex*>> patterns;
  std::size_t entries = 0;
  std::set<std::wstring> seen;
  for (const auto& [id, function] : engine.entries()) {
    const auto* recognizer = function.target<RegexRecognizer>();
    ASSERT_NE(recognizer, nullptr);
    ++entries;
    // Entries with the same extensions share a pattern text: one check covers them.
    if (!seen.insert(recognizer->expression().pattern()).second) continue;
    patterns.emplace_back(
        std::wregex(recognizer->expression().pattern(),
                    std::regex_constants::ECMAScript | std::regex_constants::icase),
        &recognizer->expression());
  }
  ASSERT_EQ(entries, 31u);
  ASSERT_EQ(patterns.size(), 22u);
  std::mt19937 rng(20261217);
  std::size_t with_matches = 0;
  // The ECMAScript engine takes about 20 ms per argument over all patterns in
  // the sanitized build: the regular run checks 1,000 arguments, and
  // VELTA_REGEX_DIFFERENTIAL_ARGUMENTS=10000 the full set (about three minutes).
  const char* wanted = std::getenv("VELTA_REGEX_DIFFERENTIAL_ARGUMENTS");
  const int count = wanted != nullptr ? std::atoi(wanted) : 1000;
  for (int i = 0; i < count; ++i) {
    const std::wstring argument = RandomArgument(rng);
    bool any = false;
    for (const auto& [std_re, bounded] : patterns) {
      const Matches expected = ByStd(std_re, argument);
      ASSERT_EQ(ByBounded(*bounded, argument), expected)
          << "argument " << i << " pattern "
          << std::string(bounded->pattern().begin(), bounded->pattern().end());
      any = any || !expected.empty();
    }
    with_matches += any ? 1 : 0;
  }
  // The generator must exercise matches, not only misses.
  EXPECT_GT(with_matches, static_cast<std::size_t>(count) / 2);
}

}  // namespace
