// Trace data helper: event layouts from instrumentation manifests (the XML
// form is the only schema source), the decoded-layout buffer the product walks
// and the size of one property of one record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "platform/etw/etw.h"
#include "platform/etw/manifest.h"

inline constexpr DWORD ERROR_XML_PARSE_ERROR = 1465;
inline constexpr DWORD ERROR_EVT_INVALID_EVENT_DATA = 15005;
inline constexpr DWORD ERROR_FILE_CORRUPT = 1392;

// In-types of manifest properties (the values manifests' inType names map to).
enum _TDH_IN_TYPE : USHORT {
  TDH_INTYPE_NULL = 0,
  TDH_INTYPE_UNICODESTRING = 1,
  TDH_INTYPE_ANSISTRING = 2,
  TDH_INTYPE_INT8 = 3,
  TDH_INTYPE_UINT8 = 4,
  TDH_INTYPE_INT16 = 5,
  TDH_INTYPE_UINT16 = 6,
  TDH_INTYPE_INT32 = 7,
  TDH_INTYPE_UINT32 = 8,
  TDH_INTYPE_INT64 = 9,
  TDH_INTYPE_UINT64 = 10,
  TDH_INTYPE_FLOAT = 11,
  TDH_INTYPE_DOUBLE = 12,
  TDH_INTYPE_BOOLEAN = 13,
  TDH_INTYPE_BINARY = 14,
  TDH_INTYPE_GUID = 15,
  TDH_INTYPE_POINTER = 16,
  TDH_INTYPE_FILETIME = 17,
  TDH_INTYPE_SYSTEMTIME = 18,
  TDH_INTYPE_SID = 19,
  TDH_INTYPE_HEXINT32 = 20,
  TDH_INTYPE_HEXINT64 = 21,
  TDH_INTYPE_SIZET = 308,
};

enum PROPERTY_FLAGS : ULONG {
  PropertyStruct = 0x1,
  PropertyParamLength = 0x2,
  PropertyParamCount = 0x4,
};

enum DECODING_SOURCE : ULONG {
  DecodingSourceXMLFile = 0,
  DecodingSourceWbem = 1,
  DecodingSourceWPP = 2,
};

struct EVENT_PROPERTY_INFO {
  PROPERTY_FLAGS Flags = static_cast<PROPERTY_FLAGS>(0);
  ULONG NameOffset = 0;
  union {
    struct {
      USHORT InType;
      USHORT OutType;
      ULONG MapNameOffset;
    } nonStructType;
    struct {
      USHORT StructStartIndex;
      USHORT NumOfStructMembers;
      ULONG padding;
    } structType;
  };
  union {
    USHORT count;
    USHORT countPropertyIndex;
  };
  union {
    USHORT length;
    USHORT lengthPropertyIndex;
  };
  ULONG Reserved = 0;
};
static_assert(sizeof(EVENT_PROPERTY_INFO) == 24);

struct TRACE_EVENT_INFO {
  GUID ProviderGuid;
  GUID EventGuid;
  EVENT_DESCRIPTOR EventDescriptor;
  DECODING_SOURCE DecodingSource = DecodingSourceXMLFile;
  ULONG ProviderNameOffset = 0;
  ULONG LevelNameOffset = 0;
  ULONG ChannelNameOffset = 0;
  ULONG KeywordsNameOffset = 0;
  ULONG TaskNameOffset = 0;
  ULONG OpcodeNameOffset = 0;
  ULONG EventMessageOffset = 0;
  ULONG ProviderMessageOffset = 0;
  ULONG BinaryXMLOffset = 0;
  ULONG BinaryXMLSize = 0;
  ULONG EventNameOffset = 0;
  ULONG EventAttributesOffset = 0;
  ULONG PropertyCount = 0;
  ULONG TopLevelPropertyCount = 0;
  ULONG Flags = 0;
  EVENT_PROPERTY_INFO EventPropertyInfoArray[1];
};
static_assert(offsetof(TRACE_EVENT_INFO, EventPropertyInfoArray) == 112);

// PropertyName points at a NUL-terminated UTF-16 name (as the names inside
// TRACE_EVENT_INFO are); ArrayIndex 0xFFFFFFFF asks for the whole property.
struct PROPERTY_DATA_DESCRIPTOR {
  ULONGLONG PropertyName = 0;
  ULONG ArrayIndex = 0xFFFFFFFF;
  ULONG Reserved = 0;
};
static_assert(sizeof(PROPERTY_DATA_DESCRIPTOR) == 16);

struct TRACE_PROVIDER_INFO {
  GUID ProviderGuid;
  ULONG SchemaSource = 0;
  ULONG ProviderNameOffset = 0;
};
static_assert(sizeof(TRACE_PROVIDER_INFO) == 24);

struct PROVIDER_ENUMERATION_INFO {
  ULONG NumberOfProviders = 0;
  ULONG Reserved = 0;
  TRACE_PROVIDER_INFO TraceProviderInfoArray[1];
};
static_assert(offsetof(PROVIDER_ENUMERATION_INFO, TraceProviderInfoArray) == 8);

struct TDH_CONTEXT;

// Every installed manifest's providers; 122 with the size needed.
ULONG TdhEnumerateProviders(PROVIDER_ENUMERATION_INFO* buffer, ULONG* buffer_size);
// Makes a manifest's providers known to this process only: 0; 2 missing;
// 1465 not well-formed or lacking a provider name, GUID or a referenced template.
ULONG TdhLoadManifest(const wchar_t* manifest);
ULONG TdhUnloadManifest(const wchar_t* manifest);
// The layout of the record's event (provider, id, version): 0; 122 with the
// size needed; 1168 for an event no manifest describes.
ULONG TdhGetEventInformation(const EVENT_RECORD* record, ULONG context_count, TDH_CONTEXT* context,
                             TRACE_EVENT_INFO* buffer, ULONG* buffer_size);
// The size in bytes of one property of the record: 0; 1168 unknown event or
// property; 15005 payload too short.
ULONG TdhGetPropertySize(const EVENT_RECORD* record, ULONG context_count, TDH_CONTEXT* context,
                         ULONG descriptor_count, PROPERTY_DATA_DESCRIPTOR* descriptors,
                         ULONG* property_size);

namespace platform::etw {

// Where installed manifests live: <root>/etw/manifests.
std::filesystem::path InstalledManifestDir();
// Checks the manifest and copies it into the installed folder (0, 2, 1465 or
// the copy's failure). With `why`, a refused manifest also says what was wrong.
DWORD InstallManifest(const std::filesystem::path& manifest, std::string* why = nullptr);
// The providers of every installed manifest (re-read when a file changes).
std::vector<ManifestProvider> InstalledProviders();
// The size of a fixed-size input type (pointers and SIZE_T take pointer_size),
// 0 for the types whose size the payload or the property's length gives.
std::size_t FixedInTypeSize(unsigned in_type, std::size_t pointer_size);

}  // namespace platform::etw
