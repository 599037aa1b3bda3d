// The value kinds of the command line. Every group of the utility declares
// its options with these, so that a token is converted and checked the same
// way whichever command it belongs to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

namespace agent {

namespace po = boost::program_options;

// Markers of the checked kinds; their values are kept as wide text.
struct Md5Validator {};
struct Sha256Validator {};
struct PathPatternValidator {};

void validate(boost::any& value, const std::vector<std::wstring>& tokens, Md5Validator*, int);
void validate(boost::any& value, const std::vector<std::wstring>& tokens, Sha256Validator*, int);
void validate(boost::any& value, const std::vector<std::wstring>& tokens, PathPatternValidator*,
              int);

namespace options {

// An 8-bit text: the wide token in the ANSI code page.
po::typed_value<std::string>* Text();
po::typed_value<std::wstring, wchar_t>* WideText();
po::typed_value<std::vector<std::wstring>, wchar_t>* WideTextList();
po::typed_value<std::vector<std::wstring>, wchar_t>* WideTextMultitoken();
po::typed_value<std::uint16_t>* Unsigned16();
po::typed_value<std::uint32_t>* Unsigned32();
po::typed_value<std::uint64_t>* Unsigned64();
po::typed_value<Md5Validator, wchar_t>* Md5Text();
po::typed_value<Sha256Validator, wchar_t>* Sha256Text();
po::typed_value<PathPatternValidator, wchar_t>* PathPattern();

// A new group with the library's default line lengths.
po::options_description Group(const std::string& caption);

}  // namespace options

// Values as the handlers read them; the empty text for an absent option.
std::string TextOption(const po::variables_map& vm, const char* name);
std::wstring WideOption(const po::variables_map& vm, const char* name);
// The password of "pwd" (empty when absent).
std::wstring PasswordOption(const po::variables_map& vm);

// The system's case-insensitive comparison of 8-bit texts.
bool EqualsNoCase(const std::string& a, const char* b);

}  // namespace agent
