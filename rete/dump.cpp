// Text forms of networks, productions and condition lists for the owners' logs.
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "rete/network.h"

namespace rete {

namespace {

// A raw pointer, so one side of each + must already be a std::wstring; where only a literal
// precedes it, the two are appended in separate statements.
constexpr const wchar_t* kEol = L"\r\n";

// Widens byte by byte, which is right for ASCII only: a byte of 0x80 or more throws
// std::range_error. The loop variable is unsigned so that such a byte can't compare as negative.
std::wstring widen(const std::string& narrow) {
  std::wstring wide;
  wide.reserve(narrow.size());
  for (unsigned char c : narrow) {
    if (c >= 0x80) throw std::range_error("bad conversion");
    wide.push_back(static_cast<wchar_t>(c));
  }
  return wide;
}

// Text comes back as it is, with no escaping, so a quote inside it looks like the closing quote in
// a dump.
std::wstring value_text(const field& f) {
  const auto& v = f.get_value();
  switch (v.index()) {
    case 0:
      return std::to_wstring(std::get<0>(v));
    case 1:
      return std::get<1>(v);
    case 2:
      return L"item[" + std::get<2>(v).name() + L"]";
    default:
      return std::to_wstring(std::get<3>(v));
  }
}

// "('id' 'attribute' = 'value')" or with the predicate's class name in place of "=".
std::wstring pattern_text(const condition& c) {
  std::wstring text = L"('" + value_text(c.get(0)) + L"' '" + value_text(c.get(1)) + L"' ";
  const auto& predicate = c.get(2).predicate();
  text += predicate ? predicate_class_name(*predicate) + L" " : std::wstring(L"= ");
  text += L"'" + value_text(c.get(2)) + L"')";
  return text;
}

}  // namespace

std::wstring predicate_class_name(const equality& predicate) {
  const char* mangled = typeid(predicate).name();
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter; if it fails, the
  // mangled name is used.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  if (const auto pos = name.rfind("::"); pos != std::string::npos) {
    // Drops the qualifiers: in "rete::equality" the last "::" is at 4, so 6 characters go and
    // "equality" stays.
    name.erase(0, pos + 2);
  } else if (const auto cls = name.find("class "); cls != std::string::npos) {
    name.erase(0, cls + 6);
  }
  return widen(name);
}

// One block per production, each ending its own line; the closing parenthesis has no line end
// after it.
std::wstring network::dump(const std::wstring& title, const network& n) {
  std::wstring text =
      L"(" + title + L", facts=" + std::to_wstring(static_cast<std::uint32_t>(n.facts())) + kEol;
  for (const auto& production : n.productions_) text += dump(*production);
  text += L")";
  return text;
}

std::wstring network::dump(const production_node& production) {
  std::wstring text = L"\t(" + production.name() + kEol;
  for (const auto& c : production.conditions()) {
    text += L"\t\t";
    switch (c.type()) {
      case condition::positive:
        text += pattern_text(c) + kEol;
        break;
      case condition::negated:
        text += L"-" + pattern_text(c) + kEol;
        break;
      case condition::negated_conjunction:
        text += L"-(";
        text += kEol;
        // Sub-conditions sit one tab deeper than the enclosing "-(" and ")".
        for (const auto& sub : *c.sub_conditions()) text += L"\t\t\t" + pattern_text(sub) + kEol;
        text += L"\t\t)";
        text += kEol;
        break;
      default:
        break;
    }
  }
  text += L"\t)";
  text += kEol;
  return text;
}

// Shows just the three fields: neither a predicate nor the condition's type appears, so a negated
// conjunction prints its placeholder fields as ('0' '0' '0').
std::wstring network::dump(const std::deque<condition>& conditions) {
  std::wstring text = L"(";
  text += kEol;
  for (const auto& c : conditions) {
    text += L"\t('" + value_text(c.get(0)) + L"' '" + value_text(c.get(1)) + L"' '" +
            value_text(c.get(2)) + L"')" + kEol;
  }
  text += L")";
  return text;
}

}  // namespace rete
