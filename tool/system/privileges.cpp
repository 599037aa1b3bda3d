#include "tool/system/privileges.h"

#include "platform/etw/etw.h"

#include <cstdio>
#include <map>
#include <string>

#include "platform/base/error.h"
#include "platform/base/os_identity.h"
#include "platform/security/thread_priority.h"
#include "platform/security/token.h"
#include "tool/system/bl_log.h"

namespace VELTA::util {

namespace sec = platform::security;

namespace {

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%x", value);
  return text;
}

constexpr DWORD kTlsOutOfIndexes = 0xFFFFFFFFu;
thread_local std::map<DWORD, GUID*> activity_slots;

}  // namespace

void EnableDebugPrivileges() {
  sec::Token token;
  if (DWORD err =
          sec::OpenCurrentProcessToken(sec::TOKEN_ADJUST_PRIVILEGES | sec::TOKEN_QUERY, &token);
      err != ERROR_SUCCESS) {
    BL::Log(100,
            "EnableDebugPrivileges(): OpenProcessToken() return error code " + std::to_string(err));
    return;
  }
  sec::LUID luid;
  if (DWORD err = sec::LookupPrivilegeValue(L"SeDebugPrivilege", &luid); err != ERROR_SUCCESS) {
    BL::Log(100, "EnableDebugPrivileges(): LookupPrivilegeValue() return error code " +
                     std::to_string(err));
    return;
  }
  bool not_all_assigned = false;
  if (DWORD err =
          sec::AdjustTokenPrivileges(token, {{luid, sec::SE_PRIVILEGE_ENABLED}}, &not_all_assigned);
      err != ERROR_SUCCESS) {
    BL::Log(100, "EnableDebugPrivileges(): AdjustTokenPrivileges() return error code " +
                     std::to_string(err));
    return;
  }
  if (not_all_assigned)
    BL::Log(100, "EnableDebugPrivileges(): The token does not have the specified privilege.");
}

SetThreadMode::SetThreadMode() {
  saved_priority_ = sec::GetThreadPriority();
  active_ = true;
  io_priority_changed_ = true;
  saved_io_priority_ = 2;
  if (platform::IsVersionAtLeast(6, 2, 0)) {
    if (DWORD err = sec::SetThreadPriority(sec::THREAD_MODE_BACKGROUND_BEGIN);
        err != ERROR_SUCCESS) {
      BL::Log(200, "Unable to set THREAD_MODE_BACKGROUND_BEGIN: err=0x" + Hex(err));
      active_ = false;
    }
  } else if (DWORD err = sec::SetThreadPriority(sec::THREAD_PRIORITY_IDLE); err != ERROR_SUCCESS) {
    BL::Log(200, "Unable to set THREAD_PRIORITY_IDLE: err=0x" + Hex(err));
    active_ = false;
  }
  if (active_) {
    HRESULT hr = sec::SetThreadIoPriority(1, &saved_io_priority_);
    if (hr < 0) {
      io_priority_changed_ = false;
      BL::Log(200, "Unable to change io priority: status=0x" + Hex(static_cast<std::uint32_t>(hr)));
    }
  }
}

SetThreadMode::~SetThreadMode() {
  Restore();
}

void SetThreadMode::Restore() noexcept {
  if (!active_) return;
  try {
    if (io_priority_changed_) {
      HRESULT hr = sec::SetThreadIoPriority(saved_io_priority_);
      if (hr < 0)
        BL::Log(200,
                "Unable to change io priority: status=0x" + Hex(static_cast<std::uint32_t>(hr)));
      io_priority_changed_ = false;
    }
    if (platform::IsVersionAtLeast(6, 2, 0)) {
      if (DWORD err = sec::SetThreadPriority(sec::THREAD_MODE_BACKGROUND_END);
          err != ERROR_SUCCESS) {
        BL::Log(200, "Unable to set THREAD_MODE_BACKGROUND_END: err=0x" + Hex(err));
      }
    } else if (DWORD err = sec::SetThreadPriority(saved_priority_); err != ERROR_SUCCESS) {
      BL::Log(200, "Unable to revert to priority=" + std::to_string(saved_priority_) + ": err=0x" +
                       Hex(err));
    }
  } catch (...) {
    // Logging failed; the thread's state is restored as far as it could be.
  }
  active_ = false;
}

DWORD EnumerateTraceGuidsEx(int, const void*, ULONG, void*, ULONG, ULONG*) {
  return ERROR_NOT_FOUND;
}

DWORD EventAccessControl(const GUID* guid, ULONG operation, const platform::security::Sid* sid,
                         ULONG rights, bool allow) {
  if (guid == nullptr || sid == nullptr) return ERROR_INVALID_PARAMETER;
  // The host's event tracing keeps the list in effect and its persistent copy
  // under HKLM\System\CurrentControlSet\Control\WMI\Security together.
  return ::EventAccessControl(guid, operation, sid, rights, static_cast<BOOLEAN>(allow ? 1 : 0));
}

DWORD EventAccessRemove(const GUID* guid) {
  if (guid == nullptr) return ERROR_INVALID_PARAMETER;
  return ::EventAccessRemove(guid);
}

DWORD EventActivityIdControl(ULONG, GUID* activity_id, DWORD tls_index) {
  if (activity_id == nullptr) return ERROR_INVALID_PARAMETER;
  if (tls_index == kTlsOutOfIndexes) {
    BL::Log(200, "EventActivityIdControl failed: tls index is out of bound");
    BL::Log(
        200,
        "EventActivityIdControl failed: unable to set GUID to the thread local storage status=0x" +
            Hex(ERROR_INVALID_PARAMETER));
    return ERROR_INVALID_PARAMETER;
  }
  activity_slots[tls_index] = activity_id;
  return ERROR_SUCCESS;
}

GUID* ActivityIdSlot(DWORD tls_index) {
  auto it = activity_slots.find(tls_index);
  return it == activity_slots.end() ? nullptr : it->second;
}

}  // namespace VELTA::util
