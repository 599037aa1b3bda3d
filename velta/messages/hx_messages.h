// The behaviour events the endpoint-protection product reports for the
// processes of a threat: process starts, file and registry operations, code
// injections, URL requests and connections. Each carries the threat id that
// ties it to the product's detections. Built once from a filled record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velta/messages/event.h"
#include "velta/messages/threat_messages.h"

namespace VELTA::Messages {

// Numbers start at 0, strings and byte arrays empty, so a field the producer leaves out looks the
// same as one reported as 0 or empty.
struct HXProcessCreateRecord {
  ThreatId threatId{};
  std::uint32_t processId = 0;
  // Windows reuses process ids once a process has ended, so processId alone cannot tell two
  // processes apart over time.
  std::uint64_t uniqueProcessId = 0;
  std::uint32_t parentProcessId = 0;
  std::uint64_t uniqueParentProcessId = 0;
  std::uint64_t startTime = 0;
  std::wstring commandLine;
  std::uint32_t sessionId = 0;
  std::uint64_t logonSessionId = 0;
  std::uint32_t integrityLevel = 0;
  // Held as bytes, not as text; the vector owns them and carries their length.
  std::vector<std::uint8_t> userSID;
  std::wstring fileName;
  std::string md5;
  std::string sha256;
  std::uint64_t fileSize = 0;
  std::uint64_t creationTime = 0;
  std::uint64_t modificationTime = 0;
  std::vector<std::uint8_t> ownerSID;
  std::uint32_t trustedStatus = 0;
};

// Has room for two files, each with a name, size and digests. When the producer fills no target,
// those members keep their empty defaults.
struct HXFileOperationRecord {
  ThreatId threatId{};
  std::uint64_t operationTime = 0;
  std::uint32_t processId = 0;
  std::uint64_t uniqueProcessId = 0;
  std::wstring fileName;
  std::uint64_t fileSize = 0;
  std::string md5;
  std::string sha256;
  std::uint32_t operationType = 0;
  std::uint64_t creationTime = 0;
  std::uint64_t changeTime = 0;
  std::wstring targetFileName;
  std::uint64_t targetFileSize = 0;
  std::string targetMd5;
  std::string targetSha256;
};

// The calling and target halves have matching members of the same types, so swapping the two sides
// still compiles; check the prefix when filling or reading.
struct HXCodeInjectRecord {
  ThreatId threatId{};
  std::uint64_t operationTime = 0;
  std::uint32_t callingProcessId = 0;
  std::uint64_t callingUniqueProcessId = 0;
  std::uint32_t callingSessionId = 0;
  std::vector<std::uint8_t> callingProcessUserSID;
  std::wstring callingProcessImagePath;
  std::uint64_t callingProcessCreateTime = 0;
  std::uint32_t injectionType = 0;
  std::uint32_t targetProcessId = 0;
  std::uint64_t targetUniqueProcessId = 0;
  std::uint32_t targetSessionId = 0;
  std::vector<std::uint8_t> targetProcessUserSID;
  std::wstring targetProcessImagePath;
  std::uint64_t targetProcessCreateTime = 0;
};

struct HXRegistryOperationRecord {
  ThreatId threatId{};
  std::uint64_t operationTime = 0;
  std::uint32_t processId = 0;
  std::uint64_t uniqueProcessId = 0;
  std::wstring regKeyPath;
  std::wstring regValueName;
  // 16 bits wide here but 32 in HXFileOperationRecord: a value such as 0x10001 would be cut to 1.
  std::uint16_t operationType = 0;
  std::uint16_t newValueType = 0;
  // A byte array with its own length, so zero bytes inside the value are kept. An empty array does
  // not tell an absent value from one of zero length.
  std::vector<std::uint8_t> newValue;
};

struct HXURLRequestRecord {
  ThreatId threatId{};
  std::uint64_t requestTime = 0;
  std::uint32_t processId = 0;
  std::uint64_t uniqueProcessId = 0;
  std::wstring url;
  std::wstring referrer;
  std::wstring userAgent;
  std::wstring method;
  std::wstring fileName;
  std::uint64_t creationTime = 0;
  std::uint64_t changeTime = 0;
  std::uint64_t fileSize = 0;
  std::string md5;
  std::string sha256;
};

struct HXConnectionOperationRecord {
  ThreatId threatId{};
  std::uint64_t requestTime = 0;
  std::uint32_t processId = 0;
  std::uint64_t uniqueProcessId = 0;
  std::uint32_t protocol = 0;
  // Both address forms exist side by side and nothing in the struct ties them to the version, so
  // the code that fills the record has to keep all three in step.
  std::uint8_t sourceIpVersion = 0;
  std::vector<std::uint8_t> sourceIPv6;
  std::uint32_t sourceIPv4 = 0;
  // An unset port is 0 here, while NetworkConnectionData uses 0xFFFF. The 32-bit type does not
  // limit the value to 65535.
  std::uint32_t sourcePort = 0;
  std::uint8_t destinationIpVersion = 0;
  std::vector<std::uint8_t> destinationIPv6;
  std::uint32_t destinationIPv4 = 0;
  std::uint32_t destinationPort = 0;
};

// Adds no state of its own: the constructors are inherited and the data sits in the record, so a
// new field belongs there. The other message classes below follow the same pattern, each paired
// with its own record.
class HXProcessCreate : public ThreatMessage<HXProcessCreate, HXProcessCreateRecord> {
 public:
  using ThreatMessage::ThreatMessage;
};

class HXFileOperation : public ThreatMessage<HXFileOperation, HXFileOperationRecord> {
 public:
  using ThreatMessage::ThreatMessage;
};

class HXCodeInject : public ThreatMessage<HXCodeInject, HXCodeInjectRecord> {
 public:
  using ThreatMessage::ThreatMessage;
};

class HXRegistryOperation : public ThreatMessage<HXRegistryOperation, HXRegistryOperationRecord> {
 public:
  using ThreatMessage::ThreatMessage;
};

class HXURLRequest : public ThreatMessage<HXURLRequest, HXURLRequestRecord> {
 public:
  using ThreatMessage::ThreatMessage;
};

class HXConnectionOperation
    : public ThreatMessage<HXConnectionOperation, HXConnectionOperationRecord> {
 public:
  using ThreatMessage::ThreatMessage;
};

}  // namespace VELTA::Messages
