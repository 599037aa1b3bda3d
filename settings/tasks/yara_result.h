// Result of the YARA scan task (0x1007).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "settings/tasks/task_result.h"

namespace VELTA::Settings {

struct YaraScannerResult : TaskResult {
  struct Meta {
    std::wstring Id;
    std::wstring Value;
  };
  struct Match {
    std::int64_t Offset = 0;
    std::wstring Data;
  };
  struct Rule {
    std::wstring Origin;
    std::wstring Name;
    RecordList<YaraScannerResult::Meta> Meta;
    RecordList<YaraScannerResult::Match> Matches;
  };
  struct ScanResult {
    std::wstring ObjectName;
    RecordList<Rule> Rules;
  };
  struct SkippedRule {
    std::wstring Origin;
    std::wstring Name;
    std::uint32_t Error = 0;
  };
  struct AuxFile {
    std::wstring ObjectName;
    std::uint64_t Size = 0;
    ByteVector MD5;
    ByteVector SHA256;
  };
  struct AuxMemory {
    std::wstring ObjectName;
    std::uint64_t Size = 0;
    std::wstring UUID;
  };

  std::vector<std::wstring> Identifiers;
  RecordList<SkippedRule> SkippedRules;
  RecordList<ScanResult> FilesScanResult;
  RecordList<ScanResult> MemoryScanResult;
  // One element per element of FilesScanResult / MemoryScanResult, same order.
  RecordList<AuxFile> FilesScanAux;
  RecordList<AuxMemory> MemoryScanAux;
};

template <>
struct Schema<YaraScannerResult::Meta> : TaskResultSchema<0> {
  static constexpr auto Fields() {
    using S = YaraScannerResult::Meta;
    return std::tuple{MakeField(1, L"Id", 0, &S::Id), MakeField(2, L"Value", 0, &S::Value)};
  }
};

template <>
struct Schema<YaraScannerResult::Match> : TaskResultSchema<0> {
  static constexpr auto Fields() {
    using S = YaraScannerResult::Match;
    return std::tuple{MakeField(1, L"Offset", 0, &S::Offset), MakeField(2, L"Data", 0, &S::Data)};
  }
};

template <>
struct Schema<YaraScannerResult::Rule> : TaskResultSchema<0> {
  static constexpr auto Fields() {
    using S = YaraScannerResult::Rule;
    return std::tuple{MakeField(1, L"Origin", 0, &S::Origin), MakeField(2, L"Name", 0, &S::Name),
                      MakeField(3, L"Meta", 0, &S::Meta), MakeField(4, L"Matches", 0, &S::Matches)};
  }
};

template <>
struct Schema<YaraScannerResult::ScanResult> : TaskResultSchema<0> {
  static constexpr auto Fields() {
    using S = YaraScannerResult::ScanResult;
    return std::tuple{MakeField(1, L"ObjectName", 0, &S::ObjectName),
                      MakeField(2, L"Rules", 0, &S::Rules)};
  }
};

template <>
struct Schema<YaraScannerResult::SkippedRule> : TaskResultSchema<0> {
  static constexpr auto Fields() {
    using S = YaraScannerResult::SkippedRule;
    return std::tuple{MakeField(1, L"Origin", 0, &S::Origin), MakeField(2, L"Name", 0, &S::Name),
                      MakeField(3, L"Error", 0, &S::Error)};
  }
};

template <>
struct Schema<YaraScannerResult::AuxFile> : TaskResultSchema<0> {
  static constexpr auto Fields() {
    using S = YaraScannerResult::AuxFile;
    return std::tuple{MakeField(1, L"ObjectName", 0, &S::ObjectName),
                      MakeField(2, L"Size", 0, &S::Size), MakeField(3, L"MD5", 0, &S::MD5),
                      MakeField(4, L"SHA256", 0, &S::SHA256)};
  }
};

template <>
struct Schema<YaraScannerResult::AuxMemory> : TaskResultSchema<0> {
  static constexpr auto Fields() {
    using S = YaraScannerResult::AuxMemory;
    return std::tuple{MakeField(1, L"ObjectName", 0, &S::ObjectName),
                      MakeField(2, L"Size", 0, &S::Size), MakeField(3, L"UUID", 0, &S::UUID)};
  }
};

template <>
struct ResultSchema<YaraScannerResult> : TaskResultSchema<0> {
  static constexpr auto Fields() {
    using S = YaraScannerResult;
    return std::tuple{MakeField(2, L"Identifiers", 0, &S::Identifiers),
                      MakeField(3, L"SkippedRules", 0, &S::SkippedRules),
                      MakeField(4, L"FilesScanResult", 0, &S::FilesScanResult),
                      MakeField(5, L"MemoryScanResult", 0, &S::MemoryScanResult),
                      MakeField(6, L"FilesScanAux", 0, &S::FilesScanAux),
                      MakeField(7, L"MemoryScanAux", 0, &S::MemoryScanAux)};
  }
};

VELTA_TASK_RECORD_FORMS(extern, YaraScannerResult::Meta);
VELTA_TASK_RECORD_FORMS(extern, YaraScannerResult::Match);
VELTA_TASK_RECORD_FORMS(extern, YaraScannerResult::Rule);
VELTA_TASK_RECORD_FORMS(extern, YaraScannerResult::ScanResult);
VELTA_TASK_RECORD_FORMS(extern, YaraScannerResult::SkippedRule);
VELTA_TASK_RECORD_FORMS(extern, YaraScannerResult::AuxFile);
VELTA_TASK_RECORD_FORMS(extern, YaraScannerResult::AuxMemory);
VELTA_TASK_RECORD_FORMS(extern, YaraScannerResult);

}  // namespace VELTA::Settings
