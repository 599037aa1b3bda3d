// Task-settings records of the IOC scan (0x1006) and YARA scan (0x1007) tasks.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "settings/serialization/base_settings.h"
#include "settings/serialization/conventions.h"
#include "settings/tasks/int32_array.h"
#include "settings/tasks/task_settings.h"

namespace VELTA::Settings {

// A pair of times in seconds. A default-constructed range depends on the clock, so two such
// objects made at different moments differ; code that needs fixed bounds passes them to the other
// constructor.
struct TimeRange {
  std::int64_t StartTime = 0;  // seconds since 1970-01-01 UTC
  std::int64_t EndTime = 0;

  // The last 24 hours; the clock is read once so the range is always 86400 s.
  TimeRange();
  // Keeps both bounds as given and does not compare them, so their order is up to the caller.
  TimeRange(std::int64_t start, std::int64_t end) : StartTime(start), EndTime(end) {}
};

// The registry keys an IOC scan limits its registry items to by default.
std::vector<std::wstring> DefaultIocPredefinedKeyPaths();

// Most item kinds are switched by a Use flag, and some also have a struct of options beside it.
// The options are members in their own right: tasks::WritePlainStruct writes them whether or not
// the flag is set, so switching a kind off does not lose its options.
struct IocScannerSettings : TaskSettingsRecord {
  struct ProcessItemOptions {
    bool Sections = false;
    bool PEInfos = false;
    bool Imports = false;
    bool Exports = false;
    bool UseHint = false;
    std::wstring Hint;
  };
  // Hashes and ScanCrititcalAreas start true and the other switches false, so a default object is
  // not the same as one with every option off.
  struct FileItemOptions {
    bool OnlySystemDrive = false;
    bool UseExcludes = false;
    std::vector<std::wstring> Excludes;
    bool Hashes = true;
    bool Sections = false;
    bool PEInfos = false;
    bool Imports = false;
    bool Exports = false;
    bool Resources = false;
    bool Versions = false;
    bool UseHint = false;
    std::wstring Hint;
    // Introduced with minor 1 of this record. Reading a minor 0 record into a new object leaves
    // the three area switches at their defaults: critical areas on, all drives and custom areas
    // off.
    bool ScanCrititcalAreas = true;
    bool ScanAllDrives = false;
    bool ScanCustomAreas = false;
    std::vector<std::wstring> CustomAreas;
  };
  struct RegistryItemOptions {
    bool UsePredefinedKeyPath = true;
    // The function runs for each new object, so every instance starts with its own copy of the
    // list, which can be edited without touching other instances.
    std::vector<std::wstring> PredefinedKeyPaths = DefaultIocPredefinedKeyPaths();
  };
  struct EventLogItemOptions {
    // The three channels are only the starting value. An empty list is a different setting from an
    // untouched one, so clear the vector explicitly if no channel is wanted.
    std::vector<std::wstring> Channels{L"Application", L"System", L"Security"};
    bool UseDateTime = false;
    std::int64_t DateTime = 0;
  };
  struct RemediationOptions {
    // Written and read by the specialisations in int32_array.h. Reading fills a temporary vector
    // and swaps it in, so earlier contents are replaced rather than appended to, and a list of {3,
    // 1} comes back in that order.
    std::vector<std::int32_t> Actions;  // sandbox action codes, in order
    // Separate from the list, so Actions can hold codes while this is false; filling Actions does
    // not switch it on.
    bool UseActions = false;
  };
  struct ThreatInfo {
    std::wstring Name;
    std::uint32_t Danger = 0;
    std::uint32_t Type = 0;
    std::uint32_t Confidence = 0;
    std::uint32_t Behavior = 0;
    std::uint32_t Severity = 0;
  };
  struct HistoricalScanOptions {
    bool Enable = false;
    // Default construction reads the clock even while Enable is false, so a new settings object
    // already holds the last 24 hours counted from its creation, not from the start of the scan.
    TimeRange DateTimeInterval;
    bool ScanProcesses = false;
    bool ScanConnections = false;
    bool ScanHttp = false;
    bool ScanFiles = false;
    bool ScanRegistry = false;
    bool ScanBrowserHistory = false;
  };

  TaskBaseSettings BaseSettings;
  // The item switches all start false, so a default object selects no item kind and the caller
  // turns on what it needs.
  bool UseProcessItem = false;
  ProcessItemOptions ProcessItem;
  bool UseFileItem = false;
  FileItemOptions FileItem;
  bool UseRegistryItem = false;
  RegistryItemOptions RegistryItem;
  bool UseEventLogItem = false;
  EventLogItemOptions EventLogItem;
  // From here to UseDnsEntryItem each kind has only a switch and no options struct.
  bool UseVolumeItem = false;
  bool UseServiceItem = false;
  bool UseUserItem = false;
  bool UsePortItem = false;
  bool UseArpEntryItem = false;
  bool UseSystemInfoItem = false;
  bool UseDnsEntryItem = false;
  // Held as raw bytes; this record does not parse or check them.
  ByteVector IocData;
  RemediationOptions Remediation;
  ThreatInfo BasicThreatInfo;
  HistoricalScanOptions HistoricalScan;
  // Starts at 100 and came with minor 1 of the settings, so a minor 0 record read into a new
  // object gives a limit of 100, not 0.
  std::uint32_t RowLimit = 100;
  // These three switches came later than the ones above and so sit at the end, in line with their
  // tags 22 to 24. Older settings leave them false.
  bool UseUrlHistoryItem = false;
  bool CheckScoObjects = false;
  bool UseNetworkItem = false;
};

// Independent of IocScannerSettings except for the shared base settings type. All switches start
// false and all numbers at 0, so the caller has to choose files, processes or memory as well as
// supply the rules.
struct YaraScannerSettings : TaskSettingsRecord {
  TaskBaseSettings BaseSettings;
  bool Recursive = false;
  std::uint32_t MaxRules = 0;
  std::uint32_t Timeout = 0;  // seconds
  bool FastScan = false;
  std::wstring TagHints;
  std::wstring IdHints;
  ByteVector YaraRules;
  bool ScanFiles = false;
  std::vector<std::wstring> Folders;
  std::vector<std::wstring> Excludes;
  bool ScanProcesses = false;
  bool ScanMemory = false;
  // 64 bits, so a limit above 4 GiB can be expressed.
  std::uint64_t MaxFileSize = 0;
  std::vector<std::wstring> Includes;
};

// The settings schemas follow the same scheme as the result schemas but build on
// TaskSettingsSchema, whose argument again equals the newest minor in the list. This one also has
// to exist because HistoricalScanOptions contains a TimeRange as a nested record.
template <>
struct Schema<TimeRange> : TaskSettingsSchema<0> {
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"StartTime", 0, &TimeRange::StartTime),
                      MakeField(2, L"EndTime", 0, &TimeRange::EndTime)};
  }
};

template <>
struct Schema<IocScannerSettings::ProcessItemOptions> : TaskSettingsSchema<0> {
  static constexpr auto Fields() {
    using S = IocScannerSettings::ProcessItemOptions;
    // The tags follow the member order, but it is the number that counts: moving a member in the
    // struct changes nothing stored, while changing its tag does.
    return std::tuple{
        MakeField(1, L"Sections", 0, &S::Sections), MakeField(2, L"PEInfos", 0, &S::PEInfos),
        MakeField(3, L"Imports", 0, &S::Imports),   MakeField(4, L"Exports", 0, &S::Exports),
        MakeField(5, L"UseHint", 0, &S::UseHint),   MakeField(6, L"Hint", 0, &S::Hint)};
  }
};

template <>
struct Schema<IocScannerSettings::FileItemOptions> : TaskSettingsSchema<1> {
  static constexpr auto Fields() {
    using S = IocScannerSettings::FileItemOptions;
    // Tags 1 to 12 are in every minor, and 13 to 16 need minor 1. The field name of tag 13 is
    // spelled like its member; correcting the literal would change the name of a stored field.
    return std::tuple{MakeField(1, L"OnlySystemDrive", 0, &S::OnlySystemDrive),
                      MakeField(2, L"UseExcludes", 0, &S::UseExcludes),
                      MakeField(3, L"Excludes", 0, &S::Excludes),
                      MakeField(4, L"Hashes", 0, &S::Hashes),
                      MakeField(5, L"Sections", 0, &S::Sections),
                      MakeField(6, L"PEInfos", 0, &S::PEInfos),
                      MakeField(7, L"Imports", 0, &S::Imports),
                      MakeField(8, L"Exports", 0, &S::Exports),
                      MakeField(9, L"Resources", 0, &S::Resources),
                      MakeField(10, L"Versions", 0, &S::Versions),
                      MakeField(11, L"UseHint", 0, &S::UseHint),
                      MakeField(12, L"Hint", 0, &S::Hint),
                      MakeField(13, L"ScanCrititcalAreas", 1, &S::ScanCrititcalAreas),
                      MakeField(14, L"ScanAllDrives", 1, &S::ScanAllDrives),
                      MakeField(15, L"ScanCustomAreas", 1, &S::ScanCustomAreas),
                      MakeField(16, L"CustomAreas", 1, &S::CustomAreas)};
  }
};

template <>
struct Schema<IocScannerSettings::RegistryItemOptions> : TaskSettingsSchema<0> {
  static constexpr auto Fields() {
    using S = IocScannerSettings::RegistryItemOptions;
    // Both fields date from minor 0, so the default key list remains only in objects that were not
    // filled from a stored record.
    return std::tuple{MakeField(1, L"UsePredefinedKeyPath", 0, &S::UsePredefinedKeyPath),
                      MakeField(2, L"PredefinedKeyPaths", 0, &S::PredefinedKeyPaths)};
  }
};

template <>
struct Schema<IocScannerSettings::EventLogItemOptions> : TaskSettingsSchema<0> {
  static constexpr auto Fields() {
    using S = IocScannerSettings::EventLogItemOptions;
    // DateTime is present whether or not UseDateTime is set, so a reader has to look at the flag
    // and not only at the number.
    return std::tuple{MakeField(1, L"Channels", 0, &S::Channels),
                      MakeField(2, L"UseDateTime", 0, &S::UseDateTime),
                      MakeField(3, L"DateTime", 0, &S::DateTime)};
  }
};

template <>
struct Schema<IocScannerSettings::RemediationOptions> : TaskSettingsSchema<0> {
  static constexpr auto Fields() {
    using S = IocScannerSettings::RemediationOptions;
    // Actions has tag 1 and its switch tag 2, the reverse of pairs such as UseHint and Hint, where
    // the switch comes first.
    return std::tuple{MakeField(1, L"Actions", 0, &S::Actions),
                      MakeField(2, L"UseActions", 0, &S::UseActions)};
  }
};

template <>
struct Schema<IocScannerSettings::ThreatInfo> : TaskSettingsSchema<0> {
  static constexpr auto Fields() {
    using S = IocScannerSettings::ThreatInfo;
    // The five ratings are plain 32-bit numbers and nothing here limits their range.
    return std::tuple{
        MakeField(1, L"Name", 0, &S::Name),         MakeField(2, L"Danger", 0, &S::Danger),
        MakeField(3, L"Type", 0, &S::Type),         MakeField(4, L"Confidence", 0, &S::Confidence),
        MakeField(5, L"Behavior", 0, &S::Behavior), MakeField(6, L"Severity", 0, &S::Severity)};
  }
};

template <>
struct Schema<IocScannerSettings::HistoricalScanOptions> : TaskSettingsSchema<1> {
  static constexpr auto Fields() {
    using S = IocScannerSettings::HistoricalScanOptions;
    // DateTimeInterval is a nested record with a schema of its own. A minor 0 record lacks only
    // ScanBrowserHistory, which then stays false.
    return std::tuple{MakeField(1, L"Enable", 0, &S::Enable),
                      MakeField(2, L"DateTimeInterval", 0, &S::DateTimeInterval),
                      MakeField(3, L"ScanProcesses", 0, &S::ScanProcesses),
                      MakeField(4, L"ScanConnections", 0, &S::ScanConnections),
                      MakeField(5, L"ScanHttp", 0, &S::ScanHttp),
                      MakeField(6, L"ScanFiles", 0, &S::ScanFiles),
                      MakeField(7, L"ScanRegistry", 0, &S::ScanRegistry),
                      MakeField(8, L"ScanBrowserHistory", 1, &S::ScanBrowserHistory)};
  }
};

template <>
struct Schema<IocScannerSettings> : TaskSettingsSchema<3> {
  static constexpr auto Fields() {
    using S = IocScannerSettings;
    // Records of minor 0 end at tag 19, minor 1 adds tags 20 and 21, minor 2 adds 22, and minor 3
    // adds 23 and 24. A new field would take tag 25 and minor 4, with the base argument raised to
    // 4. If the stored minor stayed at 3, ReadPlainStruct would skip the new field even though it
    // had been written.
    return std::tuple{MakeField(1, L"BaseSettings", 0, &S::BaseSettings),
                      MakeField(2, L"UseProcessItem", 0, &S::UseProcessItem),
                      MakeField(3, L"ProcessItem", 0, &S::ProcessItem),
                      MakeField(4, L"UseFileItem", 0, &S::UseFileItem),
                      MakeField(5, L"FileItem", 0, &S::FileItem),
                      MakeField(6, L"UseRegistryItem", 0, &S::UseRegistryItem),
                      MakeField(7, L"RegistryItem", 0, &S::RegistryItem),
                      MakeField(8, L"UseEventLogItem", 0, &S::UseEventLogItem),
                      MakeField(9, L"EventLogItem", 0, &S::EventLogItem),
                      MakeField(10, L"UseVolumeItem", 0, &S::UseVolumeItem),
                      MakeField(11, L"UseServiceItem", 0, &S::UseServiceItem),
                      MakeField(12, L"UseUserItem", 0, &S::UseUserItem),
                      MakeField(13, L"UsePortItem", 0, &S::UsePortItem),
                      MakeField(14, L"UseArpEntryItem", 0, &S::UseArpEntryItem),
                      MakeField(15, L"UseSystemInfoItem", 0, &S::UseSystemInfoItem),
                      MakeField(16, L"UseDnsEntryItem", 0, &S::UseDnsEntryItem),
                      MakeField(17, L"IocData", 0, &S::IocData),
                      MakeField(18, L"Remediation", 0, &S::Remediation),
                      MakeField(19, L"BasicThreatInfo", 0, &S::BasicThreatInfo),
                      MakeField(20, L"HistoricalScan", 1, &S::HistoricalScan),
                      MakeField(21, L"RowLimit", 1, &S::RowLimit),
                      MakeField(22, L"UseUrlHistoryItem", 2, &S::UseUrlHistoryItem),
                      MakeField(23, L"CheckScoObjects", 3, &S::CheckScoObjects),
                      MakeField(24, L"UseNetworkItem", 3, &S::UseNetworkItem)};
  }
};

// A change inside TaskBaseSettings is versioned by that type's own schema and does not raise the
// minor here.
template <>
struct Schema<YaraScannerSettings> : TaskSettingsSchema<0> {
  static constexpr auto Fields() {
    using S = YaraScannerSettings;
    // All fifteen fields belong to minor 0. Includes is listed last, apart from Folders and
    // Excludes, and its tag must stay 15 even if the members are regrouped.
    return std::tuple{MakeField(1, L"BaseSettings", 0, &S::BaseSettings),
                      MakeField(2, L"Recursive", 0, &S::Recursive),
                      MakeField(3, L"MaxRules", 0, &S::MaxRules),
                      MakeField(4, L"Timeout", 0, &S::Timeout),
                      MakeField(5, L"FastScan", 0, &S::FastScan),
                      MakeField(6, L"TagHints", 0, &S::TagHints),
                      MakeField(7, L"IdHints", 0, &S::IdHints),
                      MakeField(8, L"YaraRules", 0, &S::YaraRules),
                      MakeField(9, L"ScanFiles", 0, &S::ScanFiles),
                      MakeField(10, L"Folders", 0, &S::Folders),
                      MakeField(11, L"Excludes", 0, &S::Excludes),
                      MakeField(12, L"ScanProcesses", 0, &S::ScanProcesses),
                      MakeField(13, L"ScanMemory", 0, &S::ScanMemory),
                      MakeField(14, L"MaxFileSize", 0, &S::MaxFileSize),
                      MakeField(15, L"Includes", 0, &S::Includes)};
  }
};

// As with the results, these lines need the specialisations above them. The nested option records
// are listed separately from the settings that contain them, so adding an option struct means
// adding both a schema and a line here.
VELTA_TASK_RECORD_FORMS(extern, TimeRange);
VELTA_TASK_RECORD_FORMS(extern, IocScannerSettings::ProcessItemOptions);
VELTA_TASK_RECORD_FORMS(extern, IocScannerSettings::FileItemOptions);
VELTA_TASK_RECORD_FORMS(extern, IocScannerSettings::RegistryItemOptions);
VELTA_TASK_RECORD_FORMS(extern, IocScannerSettings::EventLogItemOptions);
VELTA_TASK_RECORD_FORMS(extern, IocScannerSettings::RemediationOptions);
VELTA_TASK_RECORD_FORMS(extern, IocScannerSettings::ThreatInfo);
VELTA_TASK_RECORD_FORMS(extern, IocScannerSettings::HistoricalScanOptions);
VELTA_TASK_RECORD_FORMS(extern, IocScannerSettings);
VELTA_TASK_RECORD_FORMS(extern, YaraScannerSettings);

}  // namespace VELTA::Settings
