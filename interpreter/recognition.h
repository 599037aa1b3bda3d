// Script recognition: the script and document files an interpreter process was
// asked to run or open, found in its command-line arguments (argument mode),
// or whether an opened file is one of the interpreter's kinds (extension mode).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "interpreter/bounded_regex.h"
#include "interpreter/interpreter_types.h"

namespace interpreter::services::recognition {

struct RecognizeRequest {
  std::int32_t Interpreter = 0;
  std::wstring ImagePath{};
  std::wstring CurrentDirectory{};
  // The first element stands for the program itself and is never examined.
  std::vector<std::wstring> Arguments{};
  bool ByExtension = false;
};

struct RecognizeResult {
  std::vector<std::wstring> Files;
};

class Recognizer {
 public:
  // May throw RegexLimitExceeded for an argument too costly to search.
  virtual RecognizeResult Recognize(const RecognizeRequest& request) const = 0;
  virtual ~Recognizer() = default;
};

// (examined arguments, current directory, expression, image directory) -> files.
using ArgumentFilter = std::vector<std::wstring> (*)(const std::vector<std::wstring>& arguments,
                                                     const std::wstring& current_directory,
                                                     const BoundedRegex& expression,
                                                     const std::wstring& image_directory);

class RegexRecognizer {
 public:
  RegexRecognizer(const std::wstring& pattern, std::vector<std::wstring> extensions,
                  ArgumentFilter filter);

  RecognizeResult operator()(const RecognizeRequest& request) const;

  const BoundedRegex& expression() const { return expression_; }
  const std::vector<std::wstring>& extensions() const { return extensions_; }
  ArgumentFilter filter() const { return filter_; }

 private:
  BoundedRegex expression_;
  std::vector<std::wstring> extensions_;
  ArgumentFilter filter_ = nullptr;
};

class RecognizerEngine : public Recognizer {
 public:
  RecognizerEngine();
  RecognizeResult Recognize(const RecognizeRequest& request) const override;

  const std::unordered_map<std::int32_t, std::function<RecognizeResult(const RecognizeRequest&)>>&
  entries() const {
    return entries_;
  }

 private:
  std::unordered_map<std::int32_t, std::function<RecognizeResult(const RecognizeRequest&)>>
      entries_;
};

std::unique_ptr<Recognizer> CreateRecognizerEngine();

// The pattern text of one entry: any path with a dot, the listed extensions
// as further alternatives, and stream suffixes.
std::wstring MakeRecognizerPattern(const std::vector<std::wstring>& extensions);

// The default argument-mode search.
std::vector<std::wstring> ExtractFiles(const std::vector<std::wstring>& arguments,
                                       const std::wstring& current_directory,
                                       const BoundedRegex& expression,
                                       const std::wstring& image_directory);

// The command processor's filter: switches ("/x", "-x") and empty arguments
// are not examined.
std::vector<std::wstring> SkipSwitchArguments(const std::vector<std::wstring>& arguments,
                                              const std::wstring& current_directory,
                                              const BoundedRegex& expression,
                                              const std::wstring& image_directory);

// Path helpers with Windows rules (both separators), exposed for tests.
std::wstring ImageDirectory(const std::wstring& image_path);
bool IsAbsoluteWindowsPath(const std::wstring& path);
std::wstring JoinWindowsPath(const std::wstring& base, const std::wstring& relative);

}  // namespace interpreter::services::recognition
