// The matching state a caller keeps between the terms it hands one hunt: per
// production, the item documents that already matched part of it.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "rete/model.h"
#include "tool/system_audit/ioc/search_result.h"

namespace system_audit::ioc {

// The remembered facts of one item kind.
struct document_facts {
  match_verdict verdict = pre_matched;
  std::wstring name;
  std::vector<std::shared_ptr<term>> terms;
  std::deque<rete::working_memory_element> facts;
};

class ioc_context {
 public:
  explicit ioc_context(std::wstring uuid);
  std::wstring uuid() const { return uuid_; }

  // Production name to the documents that matched part of it.
  std::unordered_map<std::wstring, std::vector<document_facts>> matched_documents;
  // Item kind to the stand-in document of a kind not seen yet (during a call).
  std::unordered_map<std::wstring, document_facts> pending_documents;

 private:
  std::wstring uuid_;
};

}  // namespace system_audit::ioc
