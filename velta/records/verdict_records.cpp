#include "velta/records/verdict_records.h"

#include <stdexcept>

#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"

namespace VELTA::BL {
namespace {

using cctool::Serialization::IContainer;
using cctool::Serialization::Tag;

constexpr std::uint32_t kMajor = 1;
constexpr std::uint32_t kMinor = 0;

constexpr Tag kText1{1, L"1"}, kText2{2, L"2"}, kNumber1{3, L"3"}, kText3{4, L"4"},
    kNumber2{5, L"5"}, kDetails{6, L"6"};
constexpr Tag kDetailNumber{3, L"3"}, kDetailText4{4, L"4"}, kDetailText13{13, L"13"},
    kDetailText14{14, L"14"};
constexpr Tag kDetailValues[8] = {{5, L"5"}, {6, L"6"},   {7, L"7"},   {8, L"8"},
                                  {9, L"9"}, {10, L"10"}, {11, L"11"}, {12, L"12"}};
constexpr Tag kName{1, L"Name"}, kDescriptiveName{2, L"DescriptiveName"},
    kServiceDll{3, L"ServiceDLL"}, kPath{4, L"Path"}, kPid{5, L"pid"}, kType{6, L"Type"},
    kStatus{7, L"Status"}, kMode{8, L"Mode"};

template <class T>
T Get(const IContainer& c, const Tag& tag) {
  T value{};
  c.Get(tag, value);
  return value;
}

ServiceEntry DeserializeServiceEntry(const IContainer& c) {
  ServiceEntry e;
  e.name = Get<std::wstring>(c, kName);
  e.descriptive_name = Get<std::wstring>(c, kDescriptiveName);
  e.service_dll = Get<std::wstring>(c, kServiceDll);
  e.path = Get<std::wstring>(c, kPath);
  e.pid = Get<std::uint32_t>(c, kPid);
  e.type = Get<std::wstring>(c, kType);
  e.status = Get<std::wstring>(c, kStatus);
  e.mode = Get<std::wstring>(c, kMode);
  return e;
}

}  // namespace

// The version pair as two unsigned 32-bit values, the width the client reads.
void PutRecordVersion(IContainer& c) {
  auto version = c.CreateArray(cctool::Serialization::VersionInfoTag, 2);
  version->Put(0, kMajor);
  version->Put(1, kMinor);
}

void SerializeSandboxVerdictDetail(const SandboxVerdictDetail& d, IContainer& c) {
  PutRecordVersion(c);
  c.Put(kText1, d.text1);
  c.Put(kText2, d.text2);
  c.Put(kDetailNumber, d.number);
  c.Put(kDetailText4, d.text4);
  for (std::size_t i = 0; i < d.values.size(); ++i) c.Put(kDetailValues[i], d.values[i]);
  c.Put(kDetailText13, d.text13);
  c.Put(kDetailText14, d.text14);
}

SandboxVerdictDetail DeserializeSandboxVerdictDetail(const IContainer& c) {
  SandboxVerdictDetail d;
  d.text1 = Get<std::wstring>(c, kText1);
  d.text2 = Get<std::wstring>(c, kText2);
  d.number = Get<std::int64_t>(c, kDetailNumber);
  d.text4 = Get<std::wstring>(c, kDetailText4);
  for (std::size_t i = 0; i < d.values.size(); ++i)
    d.values[i] = Get<std::uint32_t>(c, kDetailValues[i]);
  d.text13 = Get<std::wstring>(c, kDetailText13);
  d.text14 = Get<std::wstring>(c, kDetailText14);
  return d;
}

void SerializeSandboxVerdict(const SandboxVerdictRecord& v, IContainer& c) {
  PutRecordVersion(c);
  c.Put(kText1, v.text1);
  c.Put(kText2, v.text2);
  c.Put(kNumber1, v.number1);
  c.Put(kText3, v.text3);
  c.Put(kNumber2, v.number2);
  auto details = c.CreateArray(kDetails, static_cast<std::uint32_t>(v.details.size()));
  for (std::uint32_t i = 0; i < v.details.size(); ++i) {
    SerializeSandboxVerdictDetail(v.details[i], *details->CreateContainer(i));
  }
}

SandboxVerdictRecord DeserializeSandboxVerdict(const IContainer& c) {
  // Only the record's major version 1 is read; another one (or none) is
  // refused rather than read as this one.
  std::uint32_t major = 0;
  try {
    if (const auto version = c.GetArray(cctool::Serialization::VersionInfoTag))
      version->Get(0, major);
  } catch (const cctool::Serialization::ContainerElementAccessError&) {
    major = 0;  // no version at all
  }
  if (major != kMajor) throw cctool::Serialization::IncompatibleVersionError(__FILE__, __LINE__);
  SandboxVerdictRecord v;
  v.text1 = Get<std::wstring>(c, kText1);
  v.text2 = Get<std::wstring>(c, kText2);
  v.number1 = Get<std::uint32_t>(c, kNumber1);
  v.text3 = Get<std::wstring>(c, kText3);
  v.number2 = Get<std::uint32_t>(c, kNumber2);
  auto details = c.GetArray(kDetails);
  for (std::uint32_t i = 0; details && i < details->Size(); ++i) {
    v.details.push_back(DeserializeSandboxVerdictDetail(*details->GetContainer(i)));
  }
  return v;
}

void SerializeServiceEntry(const ServiceEntry& e, IContainer& c) {
  PutRecordVersion(c);
  c.Put(kName, e.name);
  c.Put(kDescriptiveName, e.descriptive_name);
  c.Put(kServiceDll, e.service_dll);
  c.Put(kPath, e.path);
  c.Put(kPid, e.pid);
  c.Put(kType, e.type);
  c.Put(kStatus, e.status);
  c.Put(kMode, e.mode);
}

void SerializeServiceList(const std::vector<ServiceEntry>& entries, IContainer& c, const Tag& tag) {
  auto list = c.CreateArray(tag, static_cast<std::uint32_t>(entries.size()));
  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    SerializeServiceEntry(entries[i], *list->CreateContainer(i));
  }
}

std::vector<ServiceEntry> DeserializeServiceList(const IContainer& c, const Tag& tag) {
  std::vector<ServiceEntry> entries;
  auto list = c.GetArray(tag);
  for (std::uint32_t i = 0; list && i < list->Size(); ++i) {
    entries.push_back(DeserializeServiceEntry(*list->GetContainer(i)));
  }
  return entries;
}

std::vector<std::uint8_t> RecordToBinary(const std::function<void(IContainer&)>& write) {
  auto container = cctool::Serialization::StlDTree::CreateContainer();
  write(*container);
  cctool::Serialization::ByteVector bytes;
  if (!cctool::Serialization::GetBinary(*container, bytes, false)) {
    throw std::runtime_error("the container has no binary form");
  }
  return bytes;
}

std::vector<std::uint8_t> SandboxVerdictToBinary(const SandboxVerdictRecord& verdict) {
  return RecordToBinary([&](IContainer& c) { SerializeSandboxVerdict(verdict, c); });
}

}  // namespace VELTA::BL
