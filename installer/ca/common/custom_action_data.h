// The key/value text in which an immediate action hands its parameters to
// its deferred twin. Entries are kept ordered by key; in the text form a
// value's pair-separator characters are doubled.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace setup {

class CustomActionData {
 public:
  // A longer text is refused (std::length_error): the data of one action is
  // far shorter, and a deferred action's input is bounded.
  static constexpr std::size_t kMaxTextLength = 1 << 20;

  CustomActionData(wchar_t pair_separator, wchar_t value_separator);
  CustomActionData(const std::wstring& text, wchar_t pair_separator, wchar_t value_separator);
  virtual ~CustomActionData() = default;

  // An empty key is ignored; a repeated key keeps the later value.
  void Add(const std::wstring& key, const std::wstring& value);
  // base0, base1, ... for the elements in order.
  void AddArray(const std::wstring& base, const std::vector<std::wstring>& values);
  bool Contains(const std::wstring& key) const;
  // Empty when absent.
  std::wstring Get(const std::wstring& key) const;
  // base0, base1, ... up to the first missing index.
  std::vector<std::wstring> GetArray(const std::wstring& base) const;
  std::wstring ToString() const;

  const std::map<std::wstring, std::wstring>& entries() const { return entries_; }

 private:
  void Parse(const std::wstring& text);

  wchar_t pair_separator_;
  wchar_t value_separator_;
  std::map<std::wstring, std::wstring> entries_;
};

}  // namespace setup
