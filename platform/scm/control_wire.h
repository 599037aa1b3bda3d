// What travels between a client and a service's dispatcher, little-endian:
// a control request is u32 control code, u32 event type, u32 event data length
// (at most 64 KiB) and the event data (device and session events carry their
// structure there); the answer is u32 result code and the seven u32 fields of
// SERVICE_STATUS. The starter sends the start arguments
// over fd 3 as u32 count then each as u32 byte length and UTF-8; the dispatcher
// answers "ready". The kernel host reads nothing there: it answers "ready" once
// the driver's entry has succeeded, or "error" and u32 the Win32 code of the
// entry's status when it failed.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/scm/service_database.h"

namespace platform::scm::detail {

inline constexpr std::size_t kReplySize = 32;
inline constexpr char kReady[] = "ready";
inline constexpr char kDriverFailed[] = "error";
static_assert(sizeof kDriverFailed == sizeof kReady);
inline constexpr std::size_t kMaxArguments = 256;
inline constexpr std::size_t kMaxArgumentBytes = 32768;

inline constexpr std::size_t kRequestHeaderSize = 12;
inline constexpr std::size_t kMaxEventData = 65536;

struct ControlRequest {
  DWORD control = 0;
  DWORD event_type = 0;
  std::vector<BYTE> event_data;
};
std::vector<BYTE> EncodeRequest(const ControlRequest& request);
// Parses one request from the bytes received so far: kNeedMore until the
// whole request is there, kMalformed for a length beyond the limit.
enum class RequestParse { kNeedMore, kMalformed, kDone };
RequestParse ParseRequest(const BYTE* data, std::size_t size, ControlRequest* request);
// The bytes a request can take at most.
inline constexpr std::size_t kMaxRequestSize = kRequestHeaderSize + kMaxEventData;

std::array<BYTE, kReplySize> EncodeReply(DWORD code, const ServiceStatus& status);
void DecodeReply(const BYTE* data, DWORD* code, ServiceStatus* status);

std::vector<BYTE> EncodeArguments(const std::vector<std::wstring>& arguments);

// Reads exactly size bytes from a socket within timeout_ms: false on time-out,
// error or end of stream.
bool ReadFully(int fd, void* data, std::size_t size, int timeout_ms);
bool WriteFully(int fd, const void* data, std::size_t size);
// A driver service's host program: the service manager's end of the start,
// fd 3 when the manager started the program (kept from its children), else
// -1; and the "ready" word on it, after which it is closed (set to -1).
int DriverStarterFd();
void AnswerDriverReady(int& starter);
// Reads the argument frame; false when it is malformed or does not arrive.
bool ReadArguments(int fd, int timeout_ms, std::vector<std::wstring>* arguments);

// The access right ControlService needs for a control; 0 for controls only the
// system sends.
DWORD AccessForControl(DWORD control);

}  // namespace platform::scm::detail
