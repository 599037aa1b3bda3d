// Result of the IOC scan task (0x1006): the matched indicator documents with
// the host items found for each.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "settings/tasks/task_result.h"

namespace VELTA::Settings {

// Results holds the IocInfo entries, and each entry holds lists of the item structs declared here.
// The items are flat records of text and numbers without links to each other, so the list an item
// sits in is what ties it to its indicator document. Numeric members start at 0, so a value that
// was never filled, or that an older record does not carry, is still defined.
struct IocScannerResult : TaskResult {
  struct FileItem {
    std::wstring Name;
    std::wstring Path;
    std::wstring Md5;
    std::wstring Sha256;
    // 64 bits wide because a file can exceed 4 GiB: in 32 bits a size of 4294967296 would wrap to
    // 0.
    std::uint64_t SizeInBytes = 0;
    std::uint32_t Pid = 0;
    // 64 bits against the 32 of Pid, so the two are not interchangeable. A record of minor 0
    // carries neither, and both then stay 0.
    std::uint64_t UPid = 0;
    std::wstring Created;
  };
  struct ProcessItem {
    std::wstring Name;
    std::wstring Arguments;
    std::wstring Path;
    std::uint32_t Pid = 0;
    // Windows reuses process ids, so once the parent has ended this number alone need not identify
    // it.
    std::uint32_t ParentPid = 0;
    std::wstring UserName;
    std::wstring StartTime;
    std::uint64_t UPid = 0;
  };
  struct RegistryItem {
    std::wstring Hive;
    std::wstring KeyPath;
    std::wstring ValueName;
    std::wstring Text;
    std::uint32_t Pid = 0;
    std::uint64_t UPid = 0;
  };
  struct EventLogItem {
    std::uint32_t EID = 0;
    std::wstring Source;
    std::wstring LogName;
    std::wstring User;
    // Text, while DateTime in the event log options of the scan settings is a 64-bit number, so
    // the two cannot be compared directly.
    std::wstring GenerateTime;
  };
  struct DnsItem {
    std::wstring RecordName;
    std::wstring RecordType;
    std::wstring IPv4Address;
    std::wstring HostName;
  };
  struct ArpItem {
    std::wstring IPv4Address;
    std::wstring PhysicalAddress;
  };
  struct PortItem {
    std::wstring RemoteIP;
    std::uint32_t RemotePort = 0;
    std::wstring LocalIP;
    std::uint32_t LocalPort = 0;
    std::wstring Protocol;
    std::uint32_t Pid = 0;
  };
  struct ServiceItem {
    std::wstring Name;
    std::wstring DescriptiveName;
    std::wstring ServiceDLL;
    std::wstring Path;
    // Its field name in the schema is "pid", unlike the "Pid" of the other items that have this
    // member.
    std::uint32_t Pid = 0;
    std::wstring Type;
    std::wstring Status;
    std::wstring Mode;
  };
  struct UserItem {
    std::wstring UserName;
  };
  struct VolumeItem {
    std::wstring VolumeName;
    std::wstring DriveLetter;
    std::wstring Type;
  };
  struct NetworkItem {
    std::wstring Host;
    std::wstring Uri;
    std::wstring UserAgent;
    std::uint32_t Pid = 0;
    std::uint64_t UPid = 0;
    std::wstring Referer;
  };
  struct UrlHistoryItem {
    std::wstring BrowserName;
    std::wstring BrowserVersion;
    std::wstring LastVisitDate;
    std::wstring URL;
    std::wstring UserName;
  };
  struct SystemInfoItem {
    std::wstring HostName;
    std::wstring Domain;
    std::wstring OsName;
    std::wstring OsVersion;
    std::wstring MacAddress;
  };

  // Kinds of host-item documents listed in IocInfo::Documents.
  enum DocumentKind : std::int32_t {
    // These numbers end up in stored results, so a code must keep its meaning. They are separate
    // from the field tags of IocInfo: files are kind 4 but FileItems has tag 5, and registry
    // entries are kind 7 but RegistryItems has tag 14.
    ArpEntryDocument = 1,
    DnsEntryDocument = 2,
    EventLogDocument = 3,
    FileDocument = 4,
    PortDocument = 5,
    ProcessDocument = 6,
    RegistryDocument = 7,
    ServiceDocument = 8,
    SystemInfoDocument = 9,
    UserDocument = 10,
    VolumeDocument = 11,
    // Codes 12 and 13 belong to the two lists that joined IocInfo after minor 0. A further kind
    // would take 14, so that the codes already stored stay valid.
    NetworkDocument = 12,
    UrlHistoryDocument = 13,
  };

  // Each kind of item has a list of its own, and Documents names kinds by code. Nothing in the
  // struct keeps the two in step, so code that adds items also has to see to Documents. An entry
  // with only files and processes fills FileItems and ProcessItems and has Documents {4, 6}.
  struct IocInfo {
    std::wstring Uuid;
    std::wstring Name;
    // Starts false, so whoever fills the entry has to set it for a match.
    bool Matched = false;
    std::vector<std::wstring> IndicatorIds;
    RecordList<FileItem> FileItems;
    RecordList<ArpItem> ArpItems;
    RecordList<DnsItem> DnsItems;
    RecordList<EventLogItem> EventLogItems;
    RecordList<PortItem> PortItems;
    RecordList<ProcessItem> ProcessItems;
    RecordList<ServiceItem> ServiceItems;
    RecordList<UserItem> UserItems;
    RecordList<VolumeItem> VolumeItems;
    RecordList<RegistryItem> RegistryItems;
    // The type is written with its outer name because the member has the same name: a plain
    // SystemInfoItem would mean the type first and the member afterwards within one class, which
    // C++ does not allow. This is a single record, not a list, so it is present even when no
    // system information was collected.
    IocScannerResult::SystemInfoItem SystemInfoItem;
    // The element type selects the array specialisations in int32_array.h: {4, 6} is stored as two
    // elements at index 0 and 1, an empty vector as an array of size 0. The vector neither sorts
    // nor drops duplicates, so the filling code must keep that order itself.
    std::vector<std::int32_t> Documents;  // DocumentKind codes, ascending, each once
    RecordList<NetworkItem> NetworkItems;
    RecordList<UrlHistoryItem> BrowserHistoryItems;
  };

  RecordList<IocInfo> Results;
};

// MakeField takes the tag, the field name, the minor version that introduced the field, and the
// member. tasks::ReadPlainStruct goes through the list in order and skips a field introduced after
// the stored minor, which leaves the member as it was. The number given to the base equals the
// newest minor used in the list, and the two must rise together.
template <>
struct Schema<IocScannerResult::FileItem> : TaskResultSchema<2> {
  static constexpr auto Fields() {
    using S = IocScannerResult::FileItem;
    // A record of minor 0 yields tags 1 to 5, one of minor 1 adds Pid and UPid, and only minor 2
    // brings Created, which is otherwise left empty in a new object.
    return std::tuple{MakeField(1, L"Name", 0, &S::Name),
                      MakeField(2, L"Path", 0, &S::Path),
                      MakeField(3, L"Md5", 0, &S::Md5),
                      MakeField(4, L"Sha256", 0, &S::Sha256),
                      MakeField(5, L"SizeInBytes", 0, &S::SizeInBytes),
                      MakeField(6, L"Pid", 1, &S::Pid),
                      MakeField(7, L"UPid", 1, &S::UPid),
                      MakeField(8, L"Created", 2, &S::Created)};
  }
};

// An explicit specialisation cannot stand inside the class, so the schemas of the nested items
// follow the complete outer struct.
template <>
struct Schema<IocScannerResult::ProcessItem> : TaskResultSchema<1> {
  static constexpr auto Fields() {
    using S = IocScannerResult::ProcessItem;
    // Pid and ParentPid date from minor 0 here; UPid alone is newer. A minor 0 record therefore
    // fills tags 1 to 7 and leaves UPid at 0.
    return std::tuple{
        MakeField(1, L"Name", 0, &S::Name),           MakeField(2, L"Arguments", 0, &S::Arguments),
        MakeField(3, L"Path", 0, &S::Path),           MakeField(4, L"Pid", 0, &S::Pid),
        MakeField(5, L"ParentPid", 0, &S::ParentPid), MakeField(6, L"UserName", 0, &S::UserName),
        MakeField(7, L"StartTime", 0, &S::StartTime), MakeField(8, L"UPid", 1, &S::UPid)};
  }
};

template <>
struct Schema<IocScannerResult::RegistryItem> : TaskResultSchema<1> {
  static constexpr auto Fields() {
    using S = IocScannerResult::RegistryItem;
    // Registry items of minor 0 name no process, so a Pid of 0 can simply mean that the record is
    // older.
    return std::tuple{MakeField(1, L"Hive", 0, &S::Hive),
                      MakeField(2, L"KeyPath", 0, &S::KeyPath),
                      MakeField(3, L"ValueName", 0, &S::ValueName),
                      MakeField(4, L"Text", 0, &S::Text),
                      MakeField(5, L"Pid", 1, &S::Pid),
                      MakeField(6, L"UPid", 1, &S::UPid)};
  }
};

// All five fields date from minor 0. A sixth would take tag 6 and minor 1, and the base argument
// would become 1.
template <>
struct Schema<IocScannerResult::EventLogItem> : TaskResultSchema<0> {
  static constexpr auto Fields() {
    using S = IocScannerResult::EventLogItem;
    return std::tuple{MakeField(1, L"EID", 0, &S::EID), MakeField(2, L"Source", 0, &S::Source),
                      MakeField(3, L"LogName", 0, &S::LogName), MakeField(4, L"User", 0, &S::User),
                      MakeField(5, L"GenerateTime", 0, &S::GenerateTime)};
  }
};

template <>
struct Schema<IocScannerResult::DnsItem> : TaskResultSchema<0> {
  static constexpr auto Fields() {
    using S = IocScannerResult::DnsItem;
    return std::tuple{MakeField(1, L"RecordName", 0, &S::RecordName),
                      MakeField(2, L"RecordType", 0, &S::RecordType),
                      MakeField(3, L"IPv4Address", 0, &S::IPv4Address),
                      MakeField(4, L"HostName", 0, &S::HostName)};
  }
};

template <>
struct Schema<IocScannerResult::ArpItem> : TaskResultSchema<0> {
  static constexpr auto Fields() {
    using S = IocScannerResult::ArpItem;
    return std::tuple{MakeField(1, L"IPv4Address", 0, &S::IPv4Address),
                      MakeField(2, L"PhysicalAddress", 0, &S::PhysicalAddress)};
  }
};

template <>
struct Schema<IocScannerResult::PortItem> : TaskResultSchema<1> {
  static constexpr auto Fields() {
    using S = IocScannerResult::PortItem;
    // The owning process came with minor 1; the addresses, ports and protocol in tags 1 to 5 are
    // in older records too.
    return std::tuple{
        MakeField(1, L"RemoteIP", 0, &S::RemoteIP), MakeField(2, L"RemotePort", 0, &S::RemotePort),
        MakeField(3, L"LocalIP", 0, &S::LocalIP),   MakeField(4, L"LocalPort", 0, &S::LocalPort),
        MakeField(5, L"Protocol", 0, &S::Protocol), MakeField(6, L"Pid", 1, &S::Pid)};
  }
};

template <>
struct Schema<IocScannerResult::ServiceItem> : TaskResultSchema<0> {
  static constexpr auto Fields() {
    using S = IocScannerResult::ServiceItem;
    return std::tuple{MakeField(1, L"Name", 0, &S::Name),
                      MakeField(2, L"DescriptiveName", 0, &S::DescriptiveName),
                      MakeField(3, L"ServiceDLL", 0, &S::ServiceDLL),
                      MakeField(4, L"Path", 0, &S::Path),
                      MakeField(5, L"pid", 0, &S::Pid),  // lower case in every stored result
                      MakeField(6, L"Type", 0, &S::Type),
                      MakeField(7, L"Status", 0, &S::Status),
                      MakeField(8, L"Mode", 0, &S::Mode)};
  }
};

template <>
struct Schema<IocScannerResult::UserItem> : TaskResultSchema<0> {
  static constexpr auto Fields() {
    // Even a single field is wrapped in a tuple, because the plain reader and writer unpack the
    // list with std::apply.
    return std::tuple{MakeField(1, L"UserName", 0, &IocScannerResult::UserItem::UserName)};
  }
};

template <>
struct Schema<IocScannerResult::VolumeItem> : TaskResultSchema<0> {
  static constexpr auto Fields() {
    using S = IocScannerResult::VolumeItem;
    // Tags count within one record only: Type is tag 3 here and tag 6 in ServiceItem.
    return std::tuple{MakeField(1, L"VolumeName", 0, &S::VolumeName),
                      MakeField(2, L"DriveLetter", 0, &S::DriveLetter),
                      MakeField(3, L"Type", 0, &S::Type)};
  }
};

template <>
struct Schema<IocScannerResult::NetworkItem> : TaskResultSchema<2> {
  static constexpr auto Fields() {
    using S = IocScannerResult::NetworkItem;
    // Three stages: tags 1 to 3 at minor 0, the process ids at minor 1, Referer at minor 2. New
    // fields go at the end, so earlier tags keep their numbers.
    return std::tuple{
        MakeField(1, L"Host", 0, &S::Host),           MakeField(2, L"Uri", 0, &S::Uri),
        MakeField(3, L"UserAgent", 0, &S::UserAgent), MakeField(4, L"Pid", 1, &S::Pid),
        MakeField(5, L"UPid", 1, &S::UPid),           MakeField(6, L"Referer", 2, &S::Referer)};
  }
};

template <>
struct Schema<IocScannerResult::UrlHistoryItem> : TaskResultSchema<0> {
  static constexpr auto Fields() {
    using S = IocScannerResult::UrlHistoryItem;
    // Complete at minor 0, although the list holding these items joined IocInfo only at minor 2:
    // each schema counts its own minors.
    return std::tuple{MakeField(1, L"BrowserName", 0, &S::BrowserName),
                      MakeField(2, L"BrowserVersion", 0, &S::BrowserVersion),
                      MakeField(3, L"LastVisitDate", 0, &S::LastVisitDate),
                      MakeField(4, L"URL", 0, &S::URL), MakeField(5, L"UserName", 0, &S::UserName)};
  }
};

template <>
struct Schema<IocScannerResult::SystemInfoItem> : TaskResultSchema<1> {
  static constexpr auto Fields() {
    using S = IocScannerResult::SystemInfoItem;
    // With a record of minor 0 MacAddress stays empty, which does not mean that the host had no
    // adapter.
    return std::tuple{
        MakeField(1, L"HostName", 0, &S::HostName), MakeField(2, L"Domain", 0, &S::Domain),
        MakeField(3, L"OsName", 0, &S::OsName), MakeField(4, L"OsVersion", 0, &S::OsVersion),
        MakeField(5, L"MacAddress", 1, &S::MacAddress)};
  }
};

template <>
struct Schema<IocScannerResult::IocInfo> : TaskResultSchema<2> {
  static constexpr auto Fields() {
    using S = IocScannerResult::IocInfo;
    // The order follows the tags, not the DocumentKind codes. Records of minor 0 end at tag 16,
    // minor 1 adds NetworkItems and minor 2 adds BrowserHistoryItems, so a reader of older results
    // finds those lists empty in a new object.
    return std::tuple{MakeField(1, L"Uuid", 0, &S::Uuid),
                      MakeField(2, L"Name", 0, &S::Name),
                      MakeField(3, L"Matched", 0, &S::Matched),
                      MakeField(4, L"IndicatorIds", 0, &S::IndicatorIds),
                      MakeField(5, L"FileItems", 0, &S::FileItems),
                      MakeField(6, L"ArpItems", 0, &S::ArpItems),
                      MakeField(7, L"DnsItems", 0, &S::DnsItems),
                      MakeField(8, L"EventLogItems", 0, &S::EventLogItems),
                      MakeField(9, L"PortItems", 0, &S::PortItems),
                      MakeField(10, L"ProcessItems", 0, &S::ProcessItems),
                      MakeField(11, L"ServiceItems", 0, &S::ServiceItems),
                      MakeField(12, L"UserItems", 0, &S::UserItems),
                      MakeField(13, L"VolumeItems", 0, &S::VolumeItems),
                      MakeField(14, L"RegistryItems", 0, &S::RegistryItems),
                      MakeField(15, L"SystemInfoItem", 0, &S::SystemInfoItem),
                      MakeField(16, L"Documents", 0, &S::Documents),
                      MakeField(17, L"NetworkItems", 1, &S::NetworkItems),
                      MakeField(18, L"BrowserHistoryItems", 2, &S::BrowserHistoryItems)};
  }
};

// The outer result specialises ResultSchema, not Schema as the nested records do, since it derives
// from TaskResult.
template <>
struct ResultSchema<IocScannerResult> : TaskResultSchema<0> {
  static constexpr auto Fields() {
    // The list begins at tag 2, not 1. Keep that number, because it is part of the stored form.
    return std::tuple{MakeField(2, L"Results", 0, &IocScannerResult::Results)};
  }
};

// These lines come after the schemas, because a specialisation must be declared before the first
// use that would instantiate it. Each record with a schema above has its line here, and a new
// record needs one as well.
VELTA_TASK_RECORD_FORMS(extern, IocScannerResult::FileItem);
VELTA_TASK_RECORD_FORMS(extern, IocScannerResult::ProcessItem);
VELTA_TASK_RECORD_FORMS(extern, IocScannerResult::RegistryItem);
VELTA_TASK_RECORD_FORMS(extern, IocScannerResult::EventLogItem);
VELTA_TASK_RECORD_FORMS(extern, IocScannerResult::DnsItem);
VELTA_TASK_RECORD_FORMS(extern, IocScannerResult::ArpItem);
VELTA_TASK_RECORD_FORMS(extern, IocScannerResult::PortItem);
VELTA_TASK_RECORD_FORMS(extern, IocScannerResult::ServiceItem);
VELTA_TASK_RECORD_FORMS(extern, IocScannerResult::UserItem);
VELTA_TASK_RECORD_FORMS(extern, IocScannerResult::VolumeItem);
VELTA_TASK_RECORD_FORMS(extern, IocScannerResult::NetworkItem);
VELTA_TASK_RECORD_FORMS(extern, IocScannerResult::UrlHistoryItem);
VELTA_TASK_RECORD_FORMS(extern, IocScannerResult::SystemInfoItem);
VELTA_TASK_RECORD_FORMS(extern, IocScannerResult::IocInfo);
VELTA_TASK_RECORD_FORMS(extern, IocScannerResult);

}  // namespace VELTA::Settings
