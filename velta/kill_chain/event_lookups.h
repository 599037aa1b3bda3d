// What the kill-chain builder reads back: its record types, filled from the
// rows of events.db, and the exception of an unknown process. The queries
// themselves are members of EventStorage.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace VELTA::kill_chain {

// An unknown process ("process not found").
class event_not_found : public std::exception {
 public:
  explicit event_not_found(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The signature flags of a file or image as a trust status: 1 trusted (0x4),
// else 2 untrusted (0x40), else 0.
enum TrustStatus : std::uint32_t { kTrustUnknown = 0, kTrusted = 1, kUntrusted = 2 };
inline constexpr std::uint32_t kTrustedFlag = 0x4;
inline constexpr std::uint32_t kUntrustedFlag = 0x40;
std::uint32_t TrustStatusOf(std::uint32_t signature_flags);

// Hashes and ids are lower-case hexadecimal texts; texts are UTF-8.
struct FileRecord {
  std::uint64_t timestamp = 0;
  std::uint64_t upid = 0;
  std::string unique_id;
  std::string name;
  std::string md5;
  std::string sha256;
  std::uint32_t type = 0;
  std::uint64_t creation_time = 0;
  std::uint64_t last_write_time = 0;
  std::uint64_t size = 0;
  std::uint32_t attributes = 0;
  std::string vendor_name;
  std::uint32_t trust_status = kTrustUnknown;
  bool sent = false;
  std::string owner;
  std::uint32_t zone_id = 0;

  // The same file event: time stamp, upid and unique id text (byte for byte).
  bool operator==(const FileRecord& other) const {
    return timestamp == other.timestamp && upid == other.upid && unique_id == other.unique_id;
  }
};

struct RenameRecord {
  std::uint64_t timestamp = 0;
  std::uint64_t upid = 0;
  std::string name;
  std::string ex_name;
};

struct ConnectionRecord {
  std::uint64_t timestamp = 0;
  std::uint64_t upid = 0;
  std::string local_endpoint;
  std::string remote_endpoint;
  std::uint8_t direction = 0;
};

struct RequestPart {
  std::string url;
  std::string referrer;
  std::string user_agent;
  std::string method;
  // Empty when the request's address is.
  std::string local_endpoint;
  std::string remote_endpoint;
};

struct RequestRecord {
  std::uint64_t timestamp = 0;
  std::uint64_t upid = 0;
  RequestPart request;
};

struct ResponseRecord {
  std::uint64_t timestamp = 0;
  std::uint64_t upid = 0;
  RequestPart request;
  std::string content_type;
  // Filled by GetHttpResponses and GetHttpExchanges only.
  std::uint64_t content_size = 0;
  std::string content_md5;
  std::string content_sha256;
};

// A process's HTTP requests and responses, the requests read once for both.
struct HttpExchanges {
  std::vector<RequestRecord> requests;
  std::vector<ResponseRecord> responses;
};

struct InjectionRecord {
  std::uint64_t timestamp = 0;
  std::uint64_t upid = 0;
  std::uint64_t subject_upid = 0;
};

struct RegistryRecord {
  std::uint64_t timestamp = 0;
  std::uint64_t upid = 0;
  std::string key;
  std::string value;
  std::string data;
  std::uint8_t data_type = 0;
};

struct RegistryChanges {
  std::vector<RegistryRecord> created;
  std::vector<RegistryRecord> modified;
};

struct ProcessRecord {
  // From process_start_table.
  std::uint64_t timestamp = 0;
  std::uint64_t parent_upid = 0;
  std::uint64_t upid = 0;
  std::uint32_t pid = 0;
  std::string command_line;
  std::string user;
  std::uint32_t terminal_session_id = 0;
  std::uint64_t logon_session_id = 0;
  std::uint32_t logon_session_type = 0;
  std::uint32_t integrity_level = 0;
  std::uint64_t start_time = 0;
  bool is_critical = false;
  // From the process's first process_image_table row, when there is one.
  std::string unique_id;
  std::string image_name;
  std::string md5;
  std::string sha256;
  std::uint32_t type = 0;
  std::uint64_t created = 0;
  std::uint64_t modified = 0;
  std::uint64_t size = 0;
  std::uint32_t attributes = 0;
  std::string vendor_name;
  std::uint32_t trust_status = kTrustUnknown;
  std::string owner;
  std::uint32_t zone_id = 0;
  std::string last_modifier_name;
  std::string last_modifier_md5;
  std::string last_modifier_sha256;
  std::uint32_t executions_count = 0;
  std::uint64_t first_execution = 0;
};

}  // namespace VELTA::kill_chain
