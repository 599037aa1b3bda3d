// The prevention rules compiled into one rete network: a process about to
// start, or a script or document an interpreter is about to use, is put into
// the network as facts, and the answer is whether a rule matched and whether
// a matching rule asks for the user to be told. Mode, caching and reports are
// the service's business (preventionservice.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "rete/network.h"
#include "settings/settings_ser/prevention_settings.h"

namespace VELTA::BL {

struct ProcessData;
struct FileData;

struct PreventionMatch {
  bool notify = false;
  bool matched = false;
  bool operator==(const PreventionMatch&) const = default;
};

class PreventionFilter {
 public:
  // None for an empty list (a missing filter matches nothing). A rule with
  // no condition at all is left out.
  static std::shared_ptr<PreventionFilter> Build(const Settings::PreventionRuleList& rules);

  PreventionFilter();
  PreventionFilter(const PreventionFilter&) = delete;
  PreventionFilter& operator=(const PreventionFilter&) = delete;

  // The facts of a process start: its image digests, its drive-letter path
  // and the target Process.
  PreventionMatch MatchProcess(const ProcessData& process) const;
  // The facts of a script (target Script) or, for a file of a document
  // program (Kind 2), of a document (target Document).
  PreventionMatch MatchFile(const FileData& file) const;

  std::size_t ProductionCount() const;
  // The facts the network holds; 0 between checks.
  std::int32_t FactCount() const;

 private:
  void AddRule(const Settings::PreventionRule& rule);
  PreventionMatch Match(const std::deque<rete::working_memory_element>& facts) const;

  // The facts of one check live in the network while it is evaluated: one
  // check at a time.
  mutable std::mutex mutex_;
  mutable rete::network network_;
};

}  // namespace VELTA::BL
