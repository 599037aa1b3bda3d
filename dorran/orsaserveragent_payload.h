// The YARA scan result grouped by matched rule, as the payload writer and the
// task report both see it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "settings/tasks/yara_result.h"

namespace VELTA::Agents {

using YaraRulePtr = std::shared_ptr<Settings::YaraScannerResult::Rule>;

// Groups are keyed by the rule record itself, not its name, and ordered by the
// record's address: a result's lists share allocations between records, so
// the ownership order would take two rules of one allocation for one.
struct YaraRuleIdentityLess {
  bool operator()(const YaraRulePtr& a, const YaraRulePtr& b) const {
    return std::less<const void*>()(a.get(), b.get());
  }
};

using YaraFileGroups =
    std::map<YaraRulePtr, std::vector<std::shared_ptr<Settings::YaraScannerResult::AuxFile>>,
             YaraRuleIdentityLess>;
using YaraProcessGroups =
    std::map<YaraRulePtr, std::vector<std::shared_ptr<Settings::YaraScannerResult::AuxMemory>>,
             YaraRuleIdentityLess>;

// Each auxiliary record joins the group of every rule of every scan result
// whose ObjectName equals its own, in the auxiliary list's order.
YaraFileGroups YaraFilesByRule(const Settings::YaraScannerResult& result);
YaraProcessGroups YaraProcessesByRule(const Settings::YaraScannerResult& result);

}  // namespace VELTA::Agents
