#include "installer/ca/common/custom_action_data.h"

#include <algorithm>
#include <stdexcept>

namespace setup {

CustomActionData::CustomActionData(wchar_t pair_separator, wchar_t value_separator)
    : pair_separator_(pair_separator), value_separator_(value_separator) {}

CustomActionData::CustomActionData(const std::wstring& text, wchar_t pair_separator,
                                   wchar_t value_separator)
    : pair_separator_(pair_separator), value_separator_(value_separator) {
  Parse(text);
}

void CustomActionData::Add(const std::wstring& key, const std::wstring& value) {
  if (key.empty()) return;
  entries_[key] = value;
}

void CustomActionData::AddArray(const std::wstring& base, const std::vector<std::wstring>& values) {
  if (base.empty()) return;
  for (std::size_t i = 0; i < values.size(); ++i) Add(base + std::to_wstring(i), values[i]);
}

bool CustomActionData::Contains(const std::wstring& key) const {
  return entries_.count(key) != 0;
}

std::wstring CustomActionData::Get(const std::wstring& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? std::wstring() : it->second;
}

std::vector<std::wstring> CustomActionData::GetArray(const std::wstring& base) const {
  std::vector<std::wstring> values;
  for (std::size_t i = 0;; ++i) {
    auto it = entries_.find(base + std::to_wstring(i));
    if (it == entries_.end()) break;
    values.push_back(it->second);
  }
  return values;
}

std::wstring CustomActionData::ToString() const {
  std::wstring text;
  bool first = true;
  for (const auto& [key, value] : entries_) {
    if (!first) text += pair_separator_;
    first = false;
    text += key;
    if (value.empty()) continue;
    text += value_separator_;
    for (wchar_t c : value) {
      text += c;
      if (c == pair_separator_) text += c;
    }
  }
  return text;
}

void CustomActionData::Parse(const std::wstring& text) {
  if (text.size() > kMaxTextLength)
    throw std::length_error("CustomActionData is longer than 1 MiB characters");
  const std::size_t length = text.size();
  std::size_t start = 0;
  std::size_t scan = 0;
  while (scan < length) {
    std::size_t e = text.find(pair_separator_, scan);
    while (e != std::wstring::npos && e + 1 < length && text[e + 1] == pair_separator_)
      e = text.find(pair_separator_, e + 2);
    if (e == std::wstring::npos) e = length;
    // The key ends at the entry's first value separator, looked for within the entry only.
    const auto entry_end = text.begin() + static_cast<std::ptrdiff_t>(e);
    const std::size_t k = static_cast<std::size_t>(
        std::find(text.begin() + static_cast<std::ptrdiff_t>(start), entry_end, value_separator_) -
        text.begin());
    const std::wstring key = text.substr(start, k - start);
    std::wstring value;
    if (k < e) {
      for (std::size_t i = k + 1; i < e; ++i) {
        value += text[i];
        if (text[i] == pair_separator_ && i + 1 < e && text[i + 1] == pair_separator_) ++i;
      }
    }
    Add(key, value);
    start = scan = e + 1;
  }
}

}  // namespace setup
