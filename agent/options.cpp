#include "agent/options.h"

#include <regex>

#include "agent/help_text.h"
#include "platform/base/text.h"

namespace agent {

namespace {

// Tokens of the wide parser reach 8-bit values as UTF-8; the product's 8-bit
// texts are in the ANSI code page.
class AnsiTextValue final : public po::typed_value<std::string> {
 public:
  AnsiTextValue() : po::typed_value<std::string>(nullptr) {}

 private:
  void parse(boost::any& store, const std::vector<std::string>& tokens, bool utf8) const override {
    std::vector<std::string> local;
    local.reserve(tokens.size());
    for (const std::string& token : tokens)
      local.push_back(utf8 ? platform::WideToAnsi(platform::Utf8ToWide(token)) : token);
    xparse(store, local);
  }
};

void CheckedText(boost::any& value, const std::vector<std::wstring>& tokens,
                 const std::wregex& expression) {
  po::validators::check_first_occurrence(value);
  const std::wstring& token = po::validators::get_single_string(tokens);
  if (!std::regex_match(token, expression)) throw po::invalid_option_value(token);
  value = boost::any(token);
}

}  // namespace

void validate(boost::any& value, const std::vector<std::wstring>& tokens, Md5Validator*, int) {
  static const std::wregex expression(L"([A-Fa-f0-9]{32})$", std::regex::ECMAScript);
  CheckedText(value, tokens, expression);
}

void validate(boost::any& value, const std::vector<std::wstring>& tokens, Sha256Validator*, int) {
  static const std::wregex expression(L"([A-Fa-f0-9]{64})$", std::regex::ECMAScript);
  CheckedText(value, tokens, expression);
}

void validate(boost::any& value, const std::vector<std::wstring>& tokens, PathPatternValidator*,
              int) {
  static const std::wregex expression(L"([\\d\\w:/\\*\\?\\.\\^\\$\\=\\#@%\\\\])*",
                                      std::regex::ECMAScript);
  CheckedText(value, tokens, expression);
}

namespace options {

po::typed_value<std::string>* Text() {
  return new AnsiTextValue();
}
po::typed_value<std::wstring, wchar_t>* WideText() {
  return po::wvalue<std::wstring>();
}
po::typed_value<std::vector<std::wstring>, wchar_t>* WideTextList() {
  return po::wvalue<std::vector<std::wstring>>();
}
po::typed_value<std::vector<std::wstring>, wchar_t>* WideTextMultitoken() {
  return po::wvalue<std::vector<std::wstring>>()->multitoken();
}
po::typed_value<std::uint16_t>* Unsigned16() {
  return po::value<std::uint16_t>();
}
po::typed_value<std::uint32_t>* Unsigned32() {
  return po::value<std::uint32_t>();
}
po::typed_value<std::uint64_t>* Unsigned64() {
  return po::value<std::uint64_t>();
}
po::typed_value<Md5Validator, wchar_t>* Md5Text() {
  return po::wvalue<Md5Validator>();
}
po::typed_value<Sha256Validator, wchar_t>* Sha256Text() {
  return po::wvalue<Sha256Validator>();
}
po::typed_value<PathPatternValidator, wchar_t>* PathPattern() {
  return po::wvalue<PathPatternValidator>();
}

// Laid out unwrapped, with the description column at most half the help's
// width in; WrapHelp wraps the lines on word boundaries.
po::options_description Group(const std::string& caption) {
  return po::options_description(caption, kUnwrappedHelpLength,
                                 kUnwrappedHelpLength - static_cast<unsigned>(kHelpWidth / 2));
}

}  // namespace options

std::string TextOption(const po::variables_map& vm, const char* name) {
  return vm.count(name) != 0 ? vm[name].as<std::string>() : std::string();
}

std::wstring WideOption(const po::variables_map& vm, const char* name) {
  return vm.count(name) != 0 ? vm[name].as<std::wstring>() : std::wstring();
}

std::wstring PasswordOption(const po::variables_map& vm) {
  return WideOption(vm, "pwd");
}

bool EqualsNoCase(const std::string& a, const char* b) {
  return platform::EqualsNoCase(platform::AnsiToWide(a), platform::AnsiToWide(b));
}

}  // namespace agent
