// The user data of a record is whatever its provider wrote: the extractor's
// walk and TDH's property sizes must stay inside it for every layout shape a
// manifest declares (scalars, texts, SIDs, pointers, counted binary data,
// arrays and structs) and agree on where each property ends.
//
// Input: the event id (first byte, 1 to 4), header flags (second byte: bit 0
// a 32-bit writer), then the user data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/testing/process_host_root.h"
#include "platform/etw/tdh.h"
#include "tool/etw/event.h"
#include "tool/etw/extractor.h"
#include "tool/etw/tdhxp.h"

namespace {

// Must equal the provider guid in kManifest, since a record's layout is looked up by this id.
constexpr GUID kProvider{
    0x5e1a7700, 0x0002, 0x4d11, {0x8a, 0x20, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02}};

// Each template steers the sizing down another path. Plain has no field that depends on another;
// Counted takes Blob's length from Size, which walked_size reads from the walked list (a Size of 5
// gives a Blob of 5 bytes); a count taken from Count, in Arrays and Structs, sends the property to
// property_info::size.
constexpr char kManifest[] = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<instrumentationManifest xmlns="http://schemas.microsoft.com/win/2004/08/events"
    xmlns:win="http://manifests.microsoft.com/win/2004/08/windows/events">
  <instrumentation><events>
    <provider name="Velta-Fuzz-Extract" guid="{5E1A7700-0002-4D11-8A20-112233445502}" symbol="F">
      <templates>
        <template tid="Plain">
          <data name="ProcessId" inType="win:UInt32"/>
          <data name="Port" inType="win:UInt16"/>
          <data name="Flags" inType="win:HexInt32"/>
          <data name="Big" inType="win:UInt64"/>
          <data name="Small" inType="win:UInt8"/>
          <data name="Ok" inType="win:Boolean"/>
          <data name="Id" inType="win:GUID"/>
          <data name="When" inType="win:FILETIME"/>
          <data name="Image" inType="win:UnicodeString"/>
          <data name="Tag" inType="win:AnsiString"/>
          <data name="User" inType="win:SID"/>
          <data name="Handle" inType="win:Pointer"/>
        </template>
        <template tid="Counted">
          <data name="Size" inType="win:UInt16"/>
          <data name="Blob" inType="win:Binary" length="Size"/>
          <data name="Fixed" inType="win:UnicodeString" length="4"/>
          <data name="Image" inType="win:UnicodeString"/>
        </template>
        <template tid="Arrays">
          <data name="Count" inType="win:UInt32"/>
          <data name="Ids" inType="win:UInt32" count="Count"/>
          <data name="Names" inType="win:UnicodeString" count="Count"/>
          <data name="Tail" inType="win:UInt32"/>
        </template>
        <template tid="Structs">
          <data name="Count" inType="win:UInt16"/>
          <struct name="Entry" count="Count">
            <data name="Size" inType="win:UInt16"/>
            <data name="Blob" inType="win:Binary" length="Size"/>
            <data name="User" inType="win:SID"/>
          </struct>
          <data name="Tail" inType="win:UnicodeString"/>
        </template>
      </templates>
      <events>
        <event value="1" version="0" template="Plain"/>
        <event value="2" version="0" template="Counted"/>
        <event value="3" version="0" template="Arrays"/>
        <event value="4" version="0" template="Structs"/>
      </events>
    </provider>
  </events></instrumentation>
</instrumentationManifest>
)xml";

// The names of all four templates together, so for a given event some are absent and take the
// not-found path. A field added to the manifest is asked for only once its name is here.
constexpr const wchar_t* kNames[] = {L"ProcessId", L"Port",   L"Flags", L"Big",   L"Small",
                                     L"Ok",        L"Id",     L"When",  L"Image", L"Tag",
                                     L"User",      L"Handle", L"Size",  L"Blob",  L"Fixed",
                                     L"Count",     L"Ids",    L"Names", L"Tail",  L"Entry"};

void LoadManifest() {
  static const bool done = [] {
    const auto root = platform::testing::UseProcessHostRoot("etw-extractor-fuzz-");
    const std::wstring path = (root / "extract.man").wstring();
    // The temporary stream closes at the end of this statement, so the whole text is written
    // before TDH opens the path.
    std::ofstream(TdhXP::host_path(path)) << kManifest;
    if (TdhLoadManifest(path.c_str()) != 0) std::abort();
    return true;
  }();
  (void)done;
}

template <class T>
void Extract(etw::extractor& x, const wchar_t* name) {
  // The extractor stays usable after a throw: a failed size leaves the cursor at that property,
  // and the next call that has to walk tries it again.
  try {
    (void)x.extract<T>(name);
  } catch (const std::exception&) {
    // A property of another type or past the data is refused.
  }
}

void PropertySizes(const EVENT_RECORD& record) {
  for (const wchar_t* name : kNames) {
    // TDH reads names as 16-bit units, while wchar_t may be 32 bits wide. The descriptors hold
    // only the address, so this copy must outlive the calls.
    const std::u16string wide(name, name + std::char_traits<wchar_t>::length(name));
    // 0xFFFFFFFF asks for the property as a whole, 0 and 1 for single elements; with a Count of 1,
    // index 1 lies just past the array.
    for (ULONG index : {0xFFFFFFFFu, 0u, 1u}) {
      PROPERTY_DATA_DESCRIPTOR d[2];
      d[0].PropertyName = reinterpret_cast<ULONGLONG>(wide.c_str());
      d[0].ArrayIndex = index;
      ULONG size = 0;
      TdhGetPropertySize(&record, 0, nullptr, 1, d, &size);
      d[1].PropertyName = reinterpret_cast<ULONGLONG>(u"Blob");
      TdhGetPropertySize(&record, 0, nullptr, 2, d, &size);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LoadManifest();
  // Testing for less than 2 first keeps the unsigned subtraction from wrapping; the upper bound is
  // what the 16-bit UserDataLength can hold.
  if (size < 2 || size - 2 > 0xFFFF) return 0;
  // The user data in a block of its own size, so a read past it is caught.
  std::vector<std::uint8_t> user(data + 2, data + size);
  // Zeroing leaves the version at 0, which the manifest's events declare.
  EVENT_RECORD record{};
  record.EventHeader.ProviderId = kProvider;
  // Every byte value maps to a declared event: 0 gives 1, 7 gives 4.
  record.EventHeader.EventDescriptor.Id = static_cast<USHORT>(1 + data[0] % 4);
  // Sets the pointer width for the walk: 4 bytes for Handle with the 32-bit flag, otherwise 8.
  record.EventHeader.Flags =
      (data[1] & 1) ? EVENT_HEADER_FLAG_32_BIT_HEADER : EVENT_HEADER_FLAG_64_BIT_HEADER;
  record.EventHeader.ProcessId = 77;
  record.UserData = user.empty() ? nullptr : user.data();
  record.UserDataLength = static_cast<USHORT>(user.size());

  PropertySizes(record);
  etw::event e(record);
  etw::extractor x(e);
  // Backwards first, so the walk goes to the end at once; then every type.
  for (auto it = std::rbegin(kNames); it != std::rend(kNames); ++it) {
    // The type check comes after find, so even a name refused for its type has moved the walk on.
    Extract<std::wstring>(x, *it);
  }
  for (const wchar_t* name : kNames) {
    Extract<std::uint8_t>(x, name);
    Extract<std::uint16_t>(x, name);
    Extract<std::uint32_t>(x, name);
    Extract<std::uint64_t>(x, name);
    Extract<bool>(x, name);
    Extract<GUID>(x, name);
    Extract<FILETIME>(x, name);
    Extract<std::string>(x, name);
    // The two tag types skip the type check and so read other in-types too: sid_text takes its
    // length from the second byte, where 5 needs 28 bytes, and pointer_sized gives 0 for sizes
    // other than 4 and 8.
    Extract<etw::sid_text>(x, name);
    Extract<etw::pointer_sized>(x, name);
  }
  try {
    (void)e.task_name();
  } catch (const std::exception&) {
  }
  return 0;
}
