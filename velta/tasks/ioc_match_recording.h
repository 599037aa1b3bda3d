// The IOC scan's result entries: one per indicator document, made from the
// scan's completed matches (each matched host item read into its record by
// its document paths) and merged by the document's uuid, and the entries of
// documents that never matched when a stopping scan is cancelled.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tool/system_audit/ioc/stream_hunting_engine.h"

namespace VELTA::Settings {
struct IocScannerResult;
}

namespace VELTA::BL {

// The hunt matcher and its progress records are the stream hunting engine
// and its results.
using HuntMatcher = system_audit::ioc::stream_hunting_engine;
using HuntProgress = system_audit::ioc::hunt_result;

// The uuids of the loaded documents that have not matched yet, in load order.
using PendingHunts = std::vector<std::wstring>;

// Matches one term (MatchItem): the progress list becomes the matcher's
// answer for the term; the records it completed (state 3) move out of it, in
// order, are recorded in the result and appended to `matched`; when one
// completed, the records of the earlier list whose uuid is gone from the
// progress list are put back at its end. True when one completed.
bool MatchItem(HuntMatcher& matcher, const std::shared_ptr<system_audit::ioc::term>& term,
               std::vector<HuntProgress>& progress, std::vector<HuntProgress>& matched,
               Settings::IocScannerResult& result, PendingHunts& pending);

// RecordMatch for each completed record in order.
void RecordMatches(const std::vector<HuntProgress>& completed, Settings::IocScannerResult& result,
                   PendingHunts& pending);
// Adds the record's entry or merges it into the entry of the same uuid, and
// takes the uuid off the pending list. A matched term that does not answer a
// path of its record raises (std::invalid_argument, std::bad_variant_access).
void RecordMatch(const HuntProgress& completed, Settings::IocScannerResult& result,
                 PendingHunts& pending);
// One entry with Matched false per pending uuid, in order; `ids` is the
// task's "ptid = ..., rtid = ..." text of the log line.
void AppendUnmatchedHunts(const PendingHunts& pending, Settings::IocScannerResult& result,
                          const std::string& ids);

}  // namespace VELTA::BL
