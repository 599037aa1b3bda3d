// The rule documents of the account logon, console input, file change,
// network, threat detect and registry filters come with the bases and the
// server's custom rules: any bytes must give rules (those read before a
// failure, or a refusal by exception for the logon rules) that compile into
// each filter's network and match its default facts. Rule numbers, open flag
// masks, ports and registry operations are read on the way.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "velta/filters/account_logon_filter.h"
#include "velta/filters/console_input_filter.h"
#include "velta/filters/file_change_filter.h"
#include "velta/filters/fuzz/rule_document_input.h"
#include "velta/filters/network_filter.h"
#include "velta/filters/threat_detect_filter.h"
#include "velta/filters/win_registry_filter.h"

namespace bl = VELTA::BL;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto document = bl::fuzzing::WriteRuleDocument(L"rules.filters.xml", data, size);
  if (!document) return 0;
  const auto& [path, schema] = *document;
  try {
    bl::LogonRules logon;
    bl::AccountLogonFilter::LoadRules(path, schema, logon);
  } catch (const std::exception&) {
    // The logon rules refuse a document as a whole.
  }
  if (const auto rules = bl::ConsoleInputFilter::LoadRules(path, schema); !rules.empty()) {
    const bl::ConsoleInputFilter filter(rules, L"Include", true);
    (void)filter.IsMatched(bl::ConsoleInputFacts{});
  }
  if (const auto rules = bl::FileChangeFilter::LoadRules(path, schema); !rules.empty()) {
    const bl::FileChangeFilter filter(rules, L"Exclude", false);
    (void)filter.IsMatched(bl::FileChangeFacts{});
  }
  if (const auto rules = bl::NetworkOperationsFilter::LoadRules(path, schema); !rules.empty()) {
    const bl::NetworkOperationsFilter filter(rules, L"Exclude");
    (void)filter.IsMatched(bl::NetworkConnectionFacts{});
  }
  if (const auto rules = bl::ThreatDetectRules::LoadRules(path, schema); !rules.empty()) {
    const bl::ThreatDetectRules filter(rules, L"Include", true);
    (void)filter.IsMatched(bl::ThreatDetectFacts{});
  }
  if (const auto rules = bl::WinRegistryFilter::LoadRules(path, schema); !rules.empty()) {
    const bl::WinRegistryFilter filter(rules, L"Include");
    (void)filter.IsMatched(bl::WinRegistryFacts{});
  }
  return 0;
}
