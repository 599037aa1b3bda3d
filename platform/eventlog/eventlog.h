// The event-log calls the product makes: the query API of wevtapi (query,
// render as values or XML, format messages, publisher and event metadata)
// and the classic API (event sources, sequential reads of EVENTLOGRECORD).
// Strings the calls return are UTF-16 (char16_t), as the caller's buffers
// hold them; names the caller passes in are wide strings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/error.h"
#include "platform/base/guid.h"
#include "platform/base/handle.h"
#include "platform/base/win_types.h"
#include "platform/eventlog/record.h"

namespace platform::eventlog {

inline constexpr DWORD ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND = 15002;
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

using EVT_HANDLE = HANDLE;

struct EVT_VARIANT {
  union {
    BOOL BooleanVal;
    std::int8_t SByteVal;
    std::int16_t Int16Val;
    std::int32_t Int32Val;
    std::int64_t Int64Val;
    std::uint8_t ByteVal;
    std::uint16_t UInt16Val;
    std::uint32_t UInt32Val;
    std::uint64_t UInt64Val;
    float SingleVal;
    double DoubleVal;
    ULONGLONG FileTimeVal;
    const void* SysTimeVal;
    const GUID* GuidVal;
    const char16_t* StringVal;
    const char* AnsiStringVal;
    const BYTE* BinaryVal;
    const void* SidVal;
    std::size_t SizeTVal;
    EVT_HANDLE EvtHandleVal;
    const char16_t* XmlVal;
  };
  DWORD Count;
  DWORD Type;
};
static_assert(sizeof(EVT_VARIANT) == 16);
static_assert(offsetof(EVT_VARIANT, Count) == 8 && offsetof(EVT_VARIANT, Type) == 12);

// EvtQuery flags.
inline constexpr DWORD EvtQueryChannelPath = 0x1;
inline constexpr DWORD EvtQueryFilePath = 0x2;
inline constexpr DWORD EvtQueryForwardDirection = 0x100;
inline constexpr DWORD EvtQueryReverseDirection = 0x200;
inline constexpr DWORD EvtQueryTolerateQueryErrors = 0x1000;

// EvtCreateRenderContext flags and EvtRender flags.
inline constexpr DWORD EvtRenderContextValues = 0;
inline constexpr DWORD EvtRenderContextSystem = 1;
inline constexpr DWORD EvtRenderContextUser = 2;
inline constexpr DWORD EvtRenderEventValues = 0;
inline constexpr DWORD EvtRenderEventXml = 1;
inline constexpr DWORD EvtRenderBookmark = 2;

// EVT_SYSTEM_PROPERTY_ID.
enum EvtSystemPropertyId : DWORD {
  EvtSystemProviderName = 0,
  EvtSystemProviderGuid,
  EvtSystemEventID,
  EvtSystemQualifiers,
  EvtSystemLevel,
  EvtSystemTask,
  EvtSystemOpcode,
  EvtSystemKeywords,
  EvtSystemTimeCreated,
  EvtSystemEventRecordId,
  EvtSystemActivityID,
  EvtSystemRelatedActivityID,
  EvtSystemProcessID,
  EvtSystemThreadID,
  EvtSystemChannel,
  EvtSystemComputer,
  EvtSystemUserID,
  EvtSystemVersion,
  EvtSystemPropertyIdEND
};

// EVT_FORMAT_MESSAGE_FLAGS.
inline constexpr DWORD EvtFormatMessageEvent = 1;
inline constexpr DWORD EvtFormatMessageLevel = 2;
inline constexpr DWORD EvtFormatMessageTask = 3;
inline constexpr DWORD EvtFormatMessageOpcode = 4;
inline constexpr DWORD EvtFormatMessageKeyword = 5;
inline constexpr DWORD EvtFormatMessageChannel = 6;
inline constexpr DWORD EvtFormatMessageProvider = 7;
inline constexpr DWORD EvtFormatMessageId = 8;
inline constexpr DWORD EvtFormatMessageXml = 9;

// EVT_PUBLISHER_METADATA_PROPERTY_ID.
enum EvtPublisherMetadataPropertyId : DWORD {
  EvtPublisherMetadataPublisherGuid = 0,
  EvtPublisherMetadataResourceFilePath,
  EvtPublisherMetadataParameterFilePath,
  EvtPublisherMetadataMessageFilePath,
  EvtPublisherMetadataHelpLink,
  EvtPublisherMetadataPublisherMessageID,
  EvtPublisherMetadataChannelReferences,
  EvtPublisherMetadataChannelReferencePath,
  EvtPublisherMetadataChannelReferenceIndex,
  EvtPublisherMetadataChannelReferenceID,
  EvtPublisherMetadataChannelReferenceFlags,
  EvtPublisherMetadataChannelReferenceMessageID,
  EvtPublisherMetadataLevels,
  EvtPublisherMetadataLevelName,
  EvtPublisherMetadataLevelValue,
  EvtPublisherMetadataLevelMessageID,
  EvtPublisherMetadataTasks,
  EvtPublisherMetadataTaskName,
  EvtPublisherMetadataTaskEventGuid,
  EvtPublisherMetadataTaskValue,
  EvtPublisherMetadataTaskMessageID,
  EvtPublisherMetadataOpcodes,
  EvtPublisherMetadataOpcodeName,
  EvtPublisherMetadataOpcodeValue,
  EvtPublisherMetadataOpcodeMessageID,
  EvtPublisherMetadataKeywords,
  EvtPublisherMetadataKeywordName,
  EvtPublisherMetadataKeywordValue,
  EvtPublisherMetadataKeywordMessageID,
  EvtPublisherMetadataPropertyIdEND
};

// EVT_EVENT_METADATA_PROPERTY_ID.
enum EvtEventMetadataPropertyId : DWORD {
  EventMetadataEventID = 0,
  EventMetadataEventVersion,
  EventMetadataEventChannel,
  EventMetadataEventLevel,
  EventMetadataEventOpcode,
  EventMetadataEventTask,
  EventMetadataEventKeyword,
  EventMetadataEventMessageID,
  EventMetadataEventTemplate,
  EvtEventMetadataPropertyIdEND
};

// ---- Query API -----------------------------------------------------------------------------
// Sessions are local only (null); file paths are not supported (ERROR_NOT_SUPPORTED).
// Queries: none, "*", or "Event/System[TimeCreated[timediff(@SystemTime) <= N]]"
// (also wrapped in "*[...]"); anything else gives ERROR_EVT_INVALID_QUERY.
EVT_HANDLE EvtQuery(EVT_HANDLE session, const wchar_t* path, const wchar_t* query, DWORD flags);
// ERROR_NO_MORE_ITEMS at the end.
BOOL EvtNext(EVT_HANDLE result_set, DWORD events_size, EVT_HANDLE* events, DWORD timeout,
             DWORD flags, DWORD* returned);
EVT_HANDLE EvtCreateRenderContext(DWORD value_paths_count, const wchar_t** value_paths,
                                  DWORD flags);
// Values: EVT_VARIANT array then the data it points to, all inside buffer;
// XML: UTF-16 text with its terminator. ERROR_INSUFFICIENT_BUFFER with *buffer_used.
BOOL EvtRender(EVT_HANDLE context, EVT_HANDLE fragment, DWORD flags, DWORD buffer_size,
               void* buffer, DWORD* buffer_used, DWORD* property_count);
// buffer_size and *buffer_used count UTF-16 units, terminator included.
BOOL EvtFormatMessage(EVT_HANDLE publisher_metadata, EVT_HANDLE event, DWORD message_id,
                      DWORD value_count, const EVT_VARIANT* values, DWORD flags, DWORD buffer_size,
                      char16_t* buffer, DWORD* buffer_used);
EVT_HANDLE EvtOpenPublisherMetadata(EVT_HANDLE session, const wchar_t* publisher_id,
                                    const wchar_t* log_file_path, DWORD locale, DWORD flags);
BOOL EvtGetPublisherMetadataProperty(EVT_HANDLE publisher_metadata, DWORD property_id, DWORD flags,
                                     DWORD buffer_size, EVT_VARIANT* buffer, DWORD* buffer_used);
EVT_HANDLE EvtOpenEventMetadataEnum(EVT_HANDLE publisher_metadata, DWORD flags);
// Null with ERROR_NO_MORE_ITEMS after the last event.
EVT_HANDLE EvtNextEventMetadata(EVT_HANDLE event_metadata_enum, DWORD flags);
BOOL EvtGetEventMetadataProperty(EVT_HANDLE event_metadata, DWORD property_id, DWORD flags,
                                 DWORD buffer_size, EVT_VARIANT* buffer, DWORD* buffer_used);
BOOL EvtGetObjectArraySize(EVT_HANDLE object_array, DWORD* array_size);
BOOL EvtGetObjectArrayProperty(EVT_HANDLE object_array, DWORD property_id, DWORD array_index,
                               DWORD flags, DWORD buffer_size, EVT_VARIANT* buffer,
                               DWORD* buffer_used);
BOOL EvtClose(EVT_HANDLE object);

// ---- Classic API ---------------------------------------------------------------------------
// ReadEventLogW flags.
inline constexpr DWORD EVENTLOG_SEQUENTIAL_READ = 0x0001;
inline constexpr DWORD EVENTLOG_SEEK_READ = 0x0002;
inline constexpr DWORD EVENTLOG_FORWARDS_READ = 0x0004;
inline constexpr DWORD EVENTLOG_BACKWARDS_READ = 0x0008;

inline constexpr DWORD kEventLogRecordSignature = 0x654C664C;  // "LfLe"

// The fixed part of a classic record; SourceName and Computername (UTF-16,
// terminated) follow it, then padding to 4, then the SID, the strings and the
// data at their offsets, padding to 4 and the closing Length.
struct EVENTLOGRECORD {
  DWORD Length;
  DWORD Reserved;
  DWORD RecordNumber;
  DWORD TimeGenerated;
  DWORD TimeWritten;
  DWORD EventID;
  WORD EventType;
  WORD NumStrings;
  WORD EventCategory;
  WORD ReservedFlags;
  DWORD ClosingRecordNumber;
  DWORD StringOffset;
  DWORD UserSidLength;
  DWORD UserSidOffset;
  DWORD DataLength;
  DWORD DataOffset;
};
static_assert(sizeof(EVENTLOGRECORD) == 56);

// The source goes to the log named by
// HKLM\SYSTEM\CurrentControlSet\Services\EventLog\<log>\<source>; unknown
// sources write to Application. Only the local computer (server null or empty).
HANDLE RegisterEventSourceW(const wchar_t* server, const wchar_t* source);
BOOL ReportEventW(HANDLE event_log, WORD type, WORD category, DWORD event_id, const void* user_sid,
                  WORD num_strings, DWORD data_size, const wchar_t** strings, const void* raw_data);
BOOL DeregisterEventSource(HANDLE event_log);
// An unknown log name opens Application.
HANDLE OpenEventLogW(const wchar_t* server, const wchar_t* source);
BOOL ReadEventLogW(HANDLE event_log, DWORD read_flags, DWORD record_offset, void* buffer,
                   DWORD bytes_to_read, DWORD* bytes_read, DWORD* min_bytes_needed);
BOOL GetNumberOfEventLogRecords(HANDLE event_log, DWORD* number);
BOOL GetOldestEventLogRecord(HANDLE event_log, DWORD* oldest);
BOOL CloseEventLog(HANDLE event_log);

}  // namespace platform::eventlog
