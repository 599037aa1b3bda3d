// Test support: indicator items and host items written by hand.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tool/system_audit/ioc/expression.h"
#include "tool/system_audit/ioc/term.h"

namespace system_audit::ioc::testing {

// An indicator item testing `search` (its document is the path's first part).
inline ast::term MakeItem(std::wstring id, std::wstring search, std::wstring condition = L"is",
                          std::wstring content = L"x", std::wstring type = L"string",
                          bool preserve = false) {
  ast::term t;
  t.id = std::move(id);
  t.document = search.substr(0, search.find(L'/'));
  t.search = std::move(search);
  t.condition = std::move(condition);
  t.content = std::move(content);
  t.content_type = std::move(type);
  t.preserve_case = preserve;
  return t;
}

// A host item: its kind and the values of its paths (compared as paths are).
class HandItem : public term {
 public:
  HandItem(std::wstring kind, std::map<std::wstring, term_value> values)
      : kind_(std::move(kind)), values_(std::move(values)) {}
  std::wstring name() const override { return kind_; }
  term_value attribute(const std::wstring& path) const override {
    for (const auto& [p, v] : values_)
      if (same_path(p, path)) return v;
    throw_unknown_attribute();
  }
  bool exists(const std::wstring& path) const override {
    for (const auto& entry : values_)
      if (same_path(entry.first, path)) return true;
    return false;
  }

 private:
  std::wstring kind_;
  std::map<std::wstring, term_value> values_;
};

}  // namespace system_audit::ioc::testing
