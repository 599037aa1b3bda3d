#pragma once

#include "tavsen/filter/contexts.h"
#include "tavsen/image/pe_image.h"
#include "tavsen/ports/endpoints.h"

// Verdict requests: the driver asks the service's endpoints whether a process
// may start, a section may be created or an opened file may stay open, and
// remembers cacheable answers per stream. Every failure on the way lets the
// operation proceed; only an explicit deny (answered or cached) blocks.
namespace tavsen {

inline constexpr ULONG kTagRequest = PoolTag("SMHH");

// The request kinds: the number in the request header; an endpoint asks for
// kind k with bit 1 << k of its registration mask.
enum TavsenRequestKind : ULONG {
  TAVSEN_REQUEST_KIND_PROCESS_START = 0,
  TAVSEN_REQUEST_KIND_SECTION = 1,
  TAVSEN_REQUEST_KIND_FILE_OPEN = 2,
};

inline constexpr ULONG kRequestHeaderSize = 32;
inline constexpr ULONG kDeliveryHeaderSize = 16;
inline constexpr ULONG kProcessStartFixedSize = 440;
inline constexpr ULONG kSectionFixedSize = 264;
inline constexpr ULONG kFileOpenFixedSize = 176;
// A request must fit one message of the port (1 MiB with its framing); only
// the PE parse result can grow past that, so it is left out rather than let
// the send fail and the process start without a verdict.
inline constexpr ULONG kMaxRequestSize = (1u << 20) - 4096;

inline constexpr ULONG TAVSEN_VERDICT_NONE = 1;
inline constexpr ULONG TAVSEN_VERDICT_ALLOW = 2;
inline constexpr ULONG TAVSEN_VERDICT_DENY = 4;
inline constexpr ULONG TAVSEN_VERDICT_CACHEABLE = 0x10000000;

// Verdict state flags.
inline constexpr ULONG kVerdictNoCacheableEndpoint = 0x1;
inline constexpr ULONG kVerdictSlotEmpty = 0x2;
inline constexpr ULONG kVerdictSlotStale = 0x4;
inline constexpr ULONG kVerdictCachedOverride = 0x8;
inline constexpr ULONG kVerdictFromCache = 0x20000000;
inline constexpr ULONG kVerdictAllowed = 0x40000000;
inline constexpr ULONG kVerdictDenied = 0x80000000;

// Delivery flags.
inline constexpr ULONG kDeliverySending = 0x1;
inline constexpr ULONG kDeliveryCompleted = 0x2;
inline constexpr ULONG kDeliveryTimedOut = 0x4;
inline constexpr ULONG kDeliveryDisconnected = 0x8;
inline constexpr ULONG kDeliveryCacheableAnswer = 0x20;

struct TavsenVerdictState {
  ULONG flags;
  ULONG verdict;
  TavsenVerdictSlot* slot;
  TavsenKindCounts counts;
};

struct TavsenDelivery {
  ULONG kindMask;
  ULONG flags;
  uint8_t* body;
  uint8_t* request;
  ULONG size;
  ULONG reply;
  NTSTATUS status;
  TavsenEndpoint* previous;
  TavsenEndpoint* current;
  LIST_ENTRY link;
  EX_RUNDOWN_REF rundown;
};

// ---- The per-stream cache (its slot locks live and die with the stream context) ----
void TavsenClearVerdictCache(TavsenStreamContext* context);
void TavsenReadVerdictCache(TavsenVerdictState* state);
bool TavsenCheckCachedVerdict(TavsenVerdictState* state);
bool TavsenApplyVerdict(TavsenVerdictState* state, ULONG kind);
bool TavsenStoreVerdict(TavsenVerdictState* state, ULONG kind);
NTSTATUS TavsenCmdInvalidateFileVerdictCache(const void* payload, ULONG payloadLength);  // 22
NTSTATUS TavsenInvalidateFileVerdictCache(HANDLE file, ULONG kindMask);

// ---- Delivery ----
NTSTATUS TavsenInitRequest(TavsenDelivery* delivery, ULONG kindMask, uint8_t* request);
void TavsenSendRequestToClients(TavsenDelivery* delivery, TavsenVerdictState* state);
NTSTATUS TavsenSendRequestToClient(TavsenDelivery* delivery, TavsenVerdictState* state);
bool TavsenIsValidVerdict(ULONG verdict);
// Holds the pending request with this sequence number for the caller (release
// its rundown when done).
NTSTATUS TavsenFindPendingRequest(TavsenEndpoint* endpoint, ULONG64 sequence,
                                  TavsenDelivery** request);

// ---- Requests: the facts the process and file code gathered ----
struct TavsenBytes {
  const void* data;
  ULONG length;
};

struct TavsenFileOpenFacts {
  ULONG processId;
  ULONG64 processUniqueId;
  ULONG64 processFlags;  // bit 0x2: no image, so no hashes
  PCUNICODE_STRING imageName;
  PCUNICODE_STRING commandLine;
  const UCHAR* md5;     // 16 bytes or null
  const UCHAR* sha256;  // 32 bytes or null
  PCUNICODE_STRING fileName;
  ULONG sessionId;
  TavsenBytes sid;  // the SID and RtlLengthSid of it
  ULONG fileFlags;
  ULONG64 fileSize;
};

struct TavsenSectionFacts {
  ULONG processId;
  ULONG64 processUniqueId;
  ULONG64 processFlags;
  PCUNICODE_STRING imageName;
  PCUNICODE_STRING commandLine;
  PCUNICODE_STRING fileName;
  TavsenBytes sid;
  const UCHAR* md5;
  const UCHAR* sha256;
  ULONG64 logonSessionId;
  ULONG sessionId;
  TavsenBytes privileges;  // TOKEN_PRIVILEGES as the token answers it
  ULONG parentProcessId;
  ULONG64 parentUniqueId;
  PCUNICODE_STRING parentImageName;
};

// The nine version strings in the resource order of the request's references.
enum TavsenRequestVersionString : ULONG {
  kVersionCompanyName,
  kVersionFileDescription,
  kVersionFileVersion,
  kVersionInternalName,
  kVersionLegalCopyright,
  kVersionLegalTrademarks,
  kVersionOriginalFilename,
  kVersionProductName,
  kVersionProductVersion,
};
// The count is the version parser's, so both headers can meet in one unit.
static_assert(kVersionProductVersion + 1 == kVersionStringCount);

struct TavsenProcessStartFacts {
  ULONG processId;
  ULONG64 processUniqueId;
  PCUNICODE_STRING imageName;
  PCUNICODE_STRING commandLine;
  PCUNICODE_STRING currentDirectory;
  TavsenBytes sid;
  const UCHAR* md5;
  const UCHAR* sha256;
  ULONG64 processFlags;
  ULONG64 logonSessionId;
  ULONG sessionId;
  TavsenBytes privileges;
  ULONG creatingProcessId;
  ULONG64 creatingUniqueId;
  ULONG parentProcessId;
  ULONG64 parentUniqueId;
  PCUNICODE_STRING parentImageName;
  ULONG parentChildCount;
  TavsenBytes peResult;
  USHORT characteristics;
  USHORT dllCharacteristics;
  USHORT subsystem;
  ULONG imageType;
  PCUNICODE_STRING versionStrings[kVersionStringCount];
  ULONG64 fileVersion;
  ULONG64 productVersion;
};

// Writes the request into a new "SMHH" block (free with TavsenFreeRequest);
// the delivery header is left for the send.
NTSTATUS TavsenAssembleFileOpenRequest(const TavsenFileOpenFacts& facts, uint8_t** request);
NTSTATUS TavsenAssembleSectionRequest(const TavsenSectionFacts& facts, uint8_t** request);
NTSTATUS TavsenAssembleProcessStartRequest(const TavsenProcessStartFacts& facts, uint8_t** request);
void TavsenFreeRequest(uint8_t* request);

// The whole question: cache, request, delivery, outcome. The state's slot is
// the stream's slot of the kind (null: no cache). True: allowed.
bool TavsenBuildFileOpenRequest(const TavsenFileOpenFacts& facts, TavsenVerdictState* state);
bool TavsenBuildSectionRequest(const TavsenSectionFacts& facts, TavsenVerdictState* state);
bool TavsenBuildProcessStartRequest(const TavsenProcessStartFacts& facts,
                                    TavsenVerdictState* state);

}  // namespace tavsen
