// The reports of the monitor module: one UTF-8 JSON object per pipe message,
// its kind in "FuntionType" (spelled so by the module).
#include <cpprest/json.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "extlib/cctool/include/cctool/text/codecs.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "velta/ummon/ummon_channel.h"
#include "velta/ummon/ummon_json.h"
#include "velta/ummon/ummon_log.h"

namespace VELTA {

namespace {

using Json = web::json::value;
using detail::ReadEncodedText;
using detail::ReadFrames;
using detail::ReadInteger;
using detail::ReadNumber;
using detail::ReadText;
using Messages::CodeInjectionInfo;
using Messages::ConsoleKeyboardInputInfo;

const Json& Field(const Json& object, const char* key) {
  if (!object.has_field(key)) throw std::runtime_error(std::string("Report key not found: ") + key);
  return object.at(key);
}

[[noreturn]] void WrongType(const char* key, const char* expected) {
  throw std::runtime_error(std::string("Report key ") + key + " is not " + expected);
}

std::int64_t NowSeconds() {
  return platform::FileTimeToUnixSeconds(platform::GetSystemTimeAsFileTime());
}

}  // namespace

namespace detail {

// A JSON integer read as a signed 32-bit value.
std::int32_t ReadInteger(const Json& object, const char* key) {
  const Json& value = Field(object, key);
  if (!value.is_integer() || !value.as_number().is_int32()) WrongType(key, "an integer");
  return value.as_number().to_int32();
}

// A JSON number read as an unsigned 64-bit value; a floating-point one is
// converted, saturating at the ends of the range.
std::uint64_t ReadNumber(const Json& object, const char* key) {
  const Json& value = Field(object, key);
  if (!value.is_number()) WrongType(key, "a number");
  const auto& number = value.as_number();
  if (number.is_uint64()) return number.to_uint64();
  if (number.is_int64()) return static_cast<std::uint64_t>(number.to_int64());
  const double d = number.to_double();
  if (!(d > 0)) return 0;
  if (d >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}

std::wstring ReadText(const Json& object, const char* key) {
  const Json& value = Field(object, key);
  if (!value.is_string()) WrongType(key, "a text");
  return platform::Utf8ToWide(value.as_string());
}

// Base64 of UTF-8 bytes, cut at the first NUL.
std::wstring ReadEncodedText(const Json& object, const char* key, std::string* utf8) {
  const Json& value = Field(object, key);
  if (!value.is_string()) WrongType(key, "a text");
  std::vector<std::uint8_t> bytes;
  if (!cctool::text::Base64Decode(value.as_string(), bytes)) {
    throw std::runtime_error(std::string("Report key ") + key + " is not Base64");
  }
  const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  std::string text(bytes.begin(), end);
  auto wide = platform::TryUtf8ToWide(text);
  if (!wide) throw std::runtime_error("conv_to_utf8 called MultiByteToWideChar() failed.");
  if (utf8) *utf8 = std::move(text);
  return *wide;
}

std::wstring ReadFrames(const Json& object, const char* key) {
  const Json& value = Field(object, key);
  if (!value.is_array()) WrongType(key, "an array");
  std::wstring joined;
  bool first = true;
  for (const auto& frame : value.as_array()) {
    if (!frame.is_string()) WrongType(key, "an array of texts");
    if (!first) joined += L'|';
    joined += platform::Utf8ToWide(frame.as_string());
    first = false;
  }
  return joined;
}

std::string HexText(const std::vector<std::uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (auto b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

}  // namespace detail

bool UserModeApiMonitorChannel::CheckCaller(std::uint32_t reported_pid,
                                            std::uint32_t client_pid) const {
  if (reported_pid == client_pid) return true;
  UMMON_LOG(300) << "Report dropped: CallingProcessId " << reported_pid
                 << " is not the pipe client's process " << client_pid;
  return false;
}

void UserModeApiMonitorChannel::ParseReport(const Report& report) {
  try {
    if (report.bytes.empty()) {
      UMMON_LOG(200) << "Publish message failed: recieved message is invalid";
      return;
    }
    const std::string utf8(report.bytes.begin(), report.bytes.end());
    if (!platform::TryUtf8ToWide(utf8)) {
      throw std::runtime_error("conv_to_utf8 called MultiByteToWideChar() failed.");
    }
    UMMON_LOG(400) << "Recieved packet:\r\n" << utf8;
    const Json document = Json::parse(utf8);
    if (!document.is_object()) throw std::runtime_error("Report is not a JSON object");
    const std::int32_t type = ReadInteger(document, "FuntionType");
    if (type < Messages::kUmConsoleReadInput || type > Messages::kUmDotModuleLoaded) return;
    // Every kind names its writer first; a report about another process is forged.
    const auto caller = static_cast<std::uint32_t>(ReadInteger(document, "CallingProcessId"));
    if (!CheckCaller(caller, report.client_pid)) return;
    switch (type) {
      case Messages::kUmConsoleReadInput:
        ParseConsoleInput(&document, caller);
        break;
      case Messages::kUmCreatingProcess:
        ParseCreatingProcess(&document, caller);
        break;
      case Messages::kUmDotModuleLoaded:
        ParseDotNetModule(&document, caller);
        break;
      default:
        ParseCodeInjection(&document, type, caller);
        break;
    }
  } catch (const std::exception& e) {
    UMMON_LOG(200) << "Publish message failed: " << e.what();
  }
}

void UserModeApiMonitorChannel::ParseConsoleInput(const void* object, std::uint32_t caller) {
  const Json& report = *static_cast<const Json*>(object);
  ConsoleKeyboardInputInfo info;
  info.processId = caller;
  info.sessionId = static_cast<std::uint32_t>(ReadInteger(report, "CallingSessionId"));
  info.processCreateTime = ReadNumber(report, "CallingProcessCreateTime");
  info.imagePath = ReadText(report, "CallingProcessImagePath");
  std::string original;
  std::wstring text = ReadEncodedText(report, "ConsoleBuffer", &original);
  const std::int32_t input_type = report.has_field("InputType") ? ReadInteger(report, "InputType")
                                                                : Messages::kInputInteractive;
  const auto line_end = text.find_first_of(L"\r\n");
  if (line_end != std::wstring::npos) text.resize(line_end);
  info.receiveTime = NowSeconds();
  if (text.size() > Messages::kMaxConsoleText) {
    text.resize(Messages::kMaxConsoleText);
    UMMON_LOG(300) << "ConsoleKeyboardInputNotify: Console buffer was truncated to 8K";
  }
  if (text.empty()) {
    UMMON_LOG(300)
        << "ConsoleKeyboardInputNotify: Console buffer has zero bytes and will be skipped";
    return;
  }
  info.text = std::move(text);

  auto process = FindProcess(info.processId, info.processCreateTime);
  if (!process) {
    QueueConsoleInput(std::make_shared<Messages::ConsoleKeyboardInput>(nullptr, input_type, info));
    throw std::runtime_error("Console keyboard input message delayed: process not found pid=" +
                             std::to_string(info.processId));
  }
  process->stats().console->add();
  info.uniqueProcessId = static_cast<std::int64_t>(process->unique_pid());
  UMMON_LOG(400) << "ConsoleKeyboardInputNotify:\r\n"
                 << "InputType : " << Messages::InteractiveInputTypeName(input_type) << "\r\n"
                 << "PID       : " << info.processId << "\r\n"
                 << "UPID      : " << info.uniqueProcessId << "\r\n"
                 << "Name      : " << platform::WideToUtf8(info.imagePath) << "\r\n"
                 << "StartTime : " << detail::UtcFileTimeText(info.processCreateTime) << "\r\n"
                 << "OriginBuf : " << original << "\r\n"
                 << "ConsoleBuf: " << platform::WideToUtf8(info.text);
  auto message = std::make_shared<Messages::ConsoleKeyboardInput>(nullptr, input_type, info);
  PublishConsoleInput(message, process);
}

void UserModeApiMonitorChannel::ParseCodeInjection(const void* object, std::int32_t type,
                                                   std::uint32_t caller) {
  const Json& report = *static_cast<const Json*>(object);
  CodeInjectionInfo info;
  info.functionType = type;
  info.callingProcessId = caller;
  info.callingThreadId = static_cast<std::uint32_t>(ReadInteger(report, "CallingThreadId"));
  info.callingSessionId = static_cast<std::uint32_t>(ReadInteger(report, "CallingSessionId"));
  info.callingProcessCreateTime = ReadNumber(report, "CallingProcessCreateTime");
  info.callingImagePath = ReadText(report, "CallingProcessImagePath");
  info.targetProcessId = static_cast<std::uint32_t>(ReadInteger(report, "TargetProcessId"));
  info.targetProcessCreateTime = ReadNumber(report, "TargetProcessCreateTime");
  info.sectionAddress = ReadNumber(report, "TargetProcessSectionAddress");
  info.sectionSize = ReadNumber(report, "TargetProcessSectionSize");
  info.sectionProtect =
      static_cast<std::uint32_t>(ReadNumber(report, "TargetProcessSectionProtect"));
  info.callingStackFrames = ReadFrames(report, "CallingProcessStackFrames");
  info.receiveTime = NowSeconds();

  auto target = FindProcess(info.targetProcessId, info.targetProcessCreateTime);
  if (!target) {
    QueueCodeInjection(info);
    throw std::runtime_error(
        "Code injection message delayed: target process was not found in the cache");
  }
  info.targetUniqueProcessId = static_cast<std::int64_t>(target->unique_pid());
  auto calling = FindProcess(info.callingProcessId, info.callingProcessCreateTime);
  if (!calling) {
    QueueCodeInjection(info);
    throw std::runtime_error(
        "Code injection message delayed: calling process not found in the cache");
  }
  info.callingUniqueProcessId = static_cast<std::int64_t>(calling->unique_pid());
  UMMON_LOG(500) << "CodeInjectNotify:\r\n"
                 << "Type              : " << Messages::UserModeApiFunctionTypeName(type) << "\r\n"
                 << "CallingPID        : " << info.callingProcessId << "\r\n"
                 << "CallingUPID       : " << info.callingUniqueProcessId << "\r\n"
                 << "CallingName       : " << platform::WideToUtf8(info.callingImagePath) << "\r\n"
                 << "CallingStartTime  : " << detail::UtcFileTimeText(info.callingProcessCreateTime)
                 << "\r\n"
                 << "TargetPID         : " << info.targetProcessId << "\r\n"
                 << "TargetUPID        : " << info.targetUniqueProcessId << "\r\n"
                 << "TargetStartTime   : " << detail::UtcFileTimeText(info.targetProcessCreateTime)
                 << "\r\n"
                 << "CallingStackFrames: " << platform::WideToUtf8(info.callingStackFrames);
  context_.MessageBrokerProxy().Process(
      std::make_shared<Messages::CodeInjection>(std::move(calling), std::move(target), info));
}

void UserModeApiMonitorChannel::ParseCreatingProcess(const void* object, std::uint32_t caller) {
  const Json& report = *static_cast<const Json*>(object);
  BL::CreationTrace trace;
  trace.kind = 9;
  trace.creator_pid = caller;
  ReadInteger(report, "CallingThreadId");
  ReadInteger(report, "CallingSessionId");
  trace.creator_start_time = ReadNumber(report, "CallingProcessCreateTime");
  ReadText(report, "CallingProcessImagePath");
  ReadInteger(report, "TargetProcessId");
  trace.child_start_time = ReadNumber(report, "TargetProcessCreateTime");
  trace.image = ReadText(report, "TargetProcessImagePath");
  trace.arguments = ReadText(report, "TargetProcessArguments");
  trace.call_trace = ReadFrames(report, "CallingProcessStackFrames");
  context_.CreationTraces().Add(std::move(trace));
}

std::shared_ptr<system_audit::runtime_process_info> UserModeApiMonitorChannel::FindProcess(
    std::uint32_t pid, std::uint64_t create_time) {
  try {
    return context_.ProcessCache().get_by_pid(pid, create_time);
  } catch (const system_audit::not_found_error&) {
    return nullptr;
  }
}

void UserModeApiMonitorChannel::PublishConsoleInput(
    const std::shared_ptr<Messages::ConsoleKeyboardInput>& message,
    const std::shared_ptr<system_audit::runtime_process_info>& process) {
  auto& cache = context_.ProcessCache();
  std::shared_ptr<system_audit::runtime_process_info> parent, grandparent;
  try {
    parent = cache.get_by_unique_pid(process->parent_unique_pid());
    grandparent = cache.get_by_unique_pid(parent->parent_unique_pid());
  } catch (const system_audit::not_found_error&) {
  }
  message->SetProcesses(process, std::move(parent), std::move(grandparent));
  context_.MessageBrokerProxy().Process(message);
}

}  // namespace VELTA
