// Command lines come from any process on the host: every argument list must
// give files or the named limit exception, never a crash or a runaway search.
#include <cstddef>
#include <cstdint>
#include <string>

#include "interpreter/recognition.h"

using namespace interpreter::services::recognition;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto engine = CreateRecognizerEngine();
  if (size < 2) return 0;
  RecognizeRequest request;
  request.Interpreter = data[0] % 36;
  request.ByExtension = (data[1] & 1) != 0;
  request.CurrentDirectory = (data[1] & 2) != 0 ? L"C:\\work" : L"";
  request.ImagePath = L"C:\\Windows\\System32\\x.exe";
  // Arguments separated by NUL bytes; bytes 0x80 and above stand for
  // characters outside ASCII.
  std::wstring argument;
  for (std::size_t i = 2; i < size; ++i) {
    if (data[i] == 0) {
      request.Arguments.push_back(argument);
      argument.clear();
    } else {
      argument +=
          data[i] < 0x80 ? static_cast<wchar_t>(data[i]) : static_cast<wchar_t>(0x100 + data[i]);
    }
  }
  request.Arguments.push_back(argument);
  try {
    engine->Recognize(request);
  } catch (const RegexLimitExceeded&) {
  }
  return 0;
}
