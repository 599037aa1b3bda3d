// What one hunt answers for one term: the verdict, the terms and indicator ids
// of a full match, and the context the caller passes with its next term.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tool/system_audit/ioc/hunt.h"

namespace system_audit::ioc {

class term;

// The values of `hunt_state`: -1 pre_matched, 0 not_matched, 1 not_complete,
// 2 partial_matched, 3 matched.
using match_verdict = std::int32_t;

// "matched", "partial_matched", ...; "unknown" for other values.
inline const char* verdict_name(match_verdict verdict) {
  return hunt_state_name(verdict);
}

struct search_result {
  match_verdict verdict = not_matched;
  // For "matched": every term of the match; otherwise empty.
  std::vector<std::shared_ptr<term>> terms;
  // For "matched": the ids of the indicator items that took part.
  std::set<std::wstring> indicator_ids;
  std::shared_ptr<ioc_context> context;
};

}  // namespace system_audit::ioc
