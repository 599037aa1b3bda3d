/*
 * Rewrites a decorated text in two passes: Decorations collects the distinct insides of the
 * brackets, then each is looked up and replaced throughout the text. An unknown name is no error
 * here; it falls back to its stored SID and is reported through the return value. Only a malformed
 * decoration throws, and then the caller's output text is unchanged.
 */
#include "velta/access/decorated_sddl.h"

#include <set>
#include <stdexcept>

#include "tool/system/codepage.h"
#include "tool/system/winapi_service.h"
#include "velta/detail/settings_log.h"

namespace VELTA::BL {

namespace {

// What ECMAScript's "." does not match.
bool IsLineTerminator(wchar_t c) {
  return c == L'\n' || c == L'\r' || c == L'\u2028' || c == L'\u2029';
}

// The insides of every shortest "<...>" match, searched left to right as
// repeated searches of "<(.*?)>" would find them.
std::set<std::wstring> Decorations(const std::wstring& text) {
  // A set, so a repeated decoration is looked up once, and unresolved names are listed in sorted
  // order.
  std::set<std::wstring> found;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] != L'<') {
      ++at;
      continue;
    }
    // The match starts at the first "<", and a second one is ordinary content: "<<S|n>" gives the
    // inside "<S|n".
    std::size_t end = at + 1;
    while (end < text.size() && text[end] != L'>' && !IsLineTerminator(text[end])) ++end;
    if (end < text.size() && text[end] == L'>') {
      found.insert(text.substr(at + 1, end - at - 1));
      at = end + 1;
    } else {
      ++at;
    }
  }
  return found;
}

void ReplaceAll(std::wstring& text, const std::wstring& what, const std::wstring& with) {
  std::size_t at = 0;
  while ((at = text.find(what, at)) != std::wstring::npos) {
    text.replace(at, what.size(), with);
    // Continues behind the inserted text, so a replacement is not searched again. `what` must not
    // be empty; here it is at least "<|>".
    at += with.size();
  }
}

}  // namespace

bool UndecorateSddlNames(const std::wstring& decorated, std::wstring& undecorated,
                         UnresolvedNames& unresolved) {
  unresolved.clear();
  std::wstring result = decorated;
  for (const std::wstring& inside : Decorations(decorated)) {
    // "<S-1-5-21-7|bob>" splits at index 10 into the SID and "bob"; "<>" and "<a|b|c>" are
    // refused.
    const std::size_t bar = inside.find(L'|');
    if (bar == std::wstring::npos || inside.find(L'|', bar + 1) != std::wstring::npos)
      throw std::runtime_error("wrong decorated sddl format");
    const std::wstring stored = inside.substr(0, bar);
    const std::wstring name = inside.substr(bar + 1);
    std::wstring replacement;
    try {
      std::wstring domain;
      replacement = winapi::lookup_account_sid(name, domain);
    } catch (const std::exception&) {
      replacement = stored;
      unresolved.emplace_back(stored, name);
    }
    ReplaceAll(result, L"<" + inside + L">", replacement);
  }
  undecorated = std::move(result);
  return unresolved.empty();
}

std::wstring UnresolvedNamesText(const UnresolvedNames& unresolved) {
  std::wstring text = L"undecorate user rights failed: unknown names: ";
  for (const auto& [sid, name] : unresolved) text += L"<" + sid + L"|" + name + L">,";
  return text;
}

bool UndecorateSddl(const std::wstring& decorated, std::string& undecorated) {
  std::wstring result;
  UnresolvedNames unresolved;
  const bool resolved = UndecorateSddlNames(decorated, result, unresolved);
  if (!resolved) {
    VELTA_BL_LOG(200) << UnresolvedNamesText(unresolved);
  }
  undecorated = conv_to_char(result);
  return resolved;
}

bool UndecorateSddl(std::string& sddl) {
  // The widened copy is made before sddl is overwritten, so the same string can be both input and
  // output.
  return UndecorateSddl(conv_to_wchar(sddl), sddl);
}

}  // namespace VELTA::BL
