// Time per recognition for typical command lines and for arguments of the
// longest length in the shapes that cost a backtracking engine most, beside
// categorizations per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "interpreter/categorization.h"
#include "interpreter/recognition.h"

namespace {

using namespace interpreter::services;

constexpr std::size_t kLongest = 32767;

// Appends whole units until the text is long enough, then cuts it to exactly `length`, so the last
// unit may be partial. The unit must not be empty when `length` is above zero, or the loop would
// not end.
std::wstring Repeat(const std::wstring& unit, std::size_t length) {
  std::wstring text;
  while (text.size() < length) text += unit;
  text.resize(length);
  return text;
}

// The engine and the request are built before the timed loop, so a row's time covers matching and
// not setup. Each iteration reuses the same request.
void Recognize(benchmark::State& state, std::int32_t id, std::vector<std::wstring> arguments) {
  const auto engine = recognition::CreateRecognizerEngine();
  const recognition::RecognizeRequest request{id, L"C:\\Windows\\System32\\x.exe", L"C:\\work",
                                              std::move(arguments), false};
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(engine->Recognize(request));
    } catch (const recognition::RegexLimitExceeded&) {
      // A request that hits the engine's limit is reported as an error instead of a time.
      // SkipWithError does not leave the loop itself, hence the break.
      state.SkipWithError("limit");
      break;
    }
  }
}

BENCHMARK_CAPTURE(Recognize, CmdTypical, 1,
                  {L"cmd.exe", L"/c", L"C:\\scripts\\deploy.bat", L"-force", L"arg"});
BENCHMARK_CAPTURE(Recognize, PowershellTypical, 21,
                  {L"powershell.exe", L"-NoProfile", L"-ExecutionPolicy", L"Bypass", L"-File",
                   L"C:\\Users\\me\\AppData\\Local\\Temp\\install.ps1"});
BENCHMARK_CAPTURE(Recognize, WordTypical, 28,
                  {L"winword.exe", L"/n", L"\\\\server\\share\\Reports\\Q3 report.docx"});
BENCHMARK_CAPTURE(Recognize, LongNoDot, 21, {L"p.exe", Repeat(L"a", kLongest)});
// The odd length ends the text on "a" after 16,383 dots. Against HalfDotEveryOther, linear cost
// shows as about twice the time, quadratic as about four times.
BENCHMARK_CAPTURE(Recognize, LongDotEveryOther, 21, {L"p.exe", Repeat(L"a.", kLongest)});
// 3 + 32,755 + 8 gives 32,766 characters. The repeated part has odd length and ends on "d", so the
// last path component is "dfile.ps1".
BENCHMARK_CAPTURE(Recognize, LongOnePath, 21,
                  {L"p.exe", L"C:\\" + Repeat(L"d\\", kLongest - 12) + L"file.ps1"});
// Half the length, to show how the cost grows with it.
BENCHMARK_CAPTURE(Recognize, HalfDotEveryOther, 21, {L"p.exe", Repeat(L"a.", kLongest / 2)});
// The only dot is the very last character, right after the colon; 32,765 + 2 fills kLongest
// exactly.
BENCHMARK_CAPTURE(Recognize, LongDotAfterBlockedRun, 21,
                  {L"p.exe", Repeat(L"a", kLongest - 2) + L":."});
BENCHMARK_CAPTURE(Recognize, LongManyShortFiles, 21, {L"p.exe", Repeat(L"a.b|", kLongest)});

void Categorize(benchmark::State& state, categorization::CategorizeRequest request) {
  const auto engine = categorization::BuildReteCategorizerEngine();
  for (auto _ : state) benchmark::DoNotOptimize(engine->Categorize(request));
  // One iteration is one categorization, so the reported item rate is categorizations per second.
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(Categorize, Cmd, {.FileName = L"cmd.exe"});
BENCHMARK_CAPTURE(Categorize, FullVersionTexts,
                  {.FileName = L"python.exe",
                   .FilePath = L"C:\\Python311\\python.exe",
                   .VendorName = L"Python Software Foundation",
                   .ProductName = L"Python",
                   .FileDescription = L"Python",
                   .OriginalFileName = L"python.exe"});
BENCHMARK_CAPTURE(Categorize, Unknown,
                  {.FileName = L"notepad.exe",
                   .FilePath = L"C:\\Windows\\notepad.exe",
                   .VendorName = L"Microsoft Corporation",
                   .ProductName = L"Microsoft Windows Operating System"});

}  // namespace
