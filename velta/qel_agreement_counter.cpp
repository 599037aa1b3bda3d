/*
 * Stores how many agreement statistics were sent, and when the last one was counted, in two
 * registry values. Both public functions open their own key object, whose constructor throws if
 * the key cannot be opened or created; they catch that, log it and go on. A caller reads the
 * count, decides, sends, and then hands the same count to the update, which stores it plus one
 * with the new time.
 */
#include "velta/qel_agreement_counter.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "platform/registry/registry.h"
#include "velta/detail/settings_log.h"
#include "velta/registry_const_provider.h"

namespace VELTA::BL {

namespace {

namespace reg = platform::registry;

constexpr const wchar_t* kCounterValue = L"AgrCounter";
constexpr const wchar_t* kTimeValue = L"AgrTime";

class EnvironmentKey {
 public:
  EnvironmentKey() {
    const LONG status = reg::RegCreateKeyEx(
        HKEY_LOCAL_MACHINE, RegistryConstProvider::EnvironmentKeyPath(), 0,
        reg::KEY_READ | reg::KEY_SET_VALUE | reg::KEY_CREATE_SUB_KEY, &key_, nullptr);
    // A constructor that throws runs no destructor, so RegCloseKey sees just handles that were
    // really opened.
    if (status != ERROR_SUCCESS) Fail("open", status);
  }
  ~EnvironmentKey() { reg::RegCloseKey(key_); }
  EnvironmentKey(const EnvironmentKey&) = delete;
  EnvironmentKey& operator=(const EnvironmentKey&) = delete;

  // The stored number; false when absent. A stored value longer than `size`
  // bytes is an error.
  bool Read(const wchar_t* name, std::size_t size, std::uint64_t* value) {
    DWORD type = 0;
    std::uint8_t data[8] = {};
    DWORD length = sizeof data;
    const LONG status = reg::RegQueryValueEx(key_, name, &type, data, &length);
    if (status == ERROR_FILE_NOT_FOUND) return false;
    if (status != ERROR_SUCCESS) Fail("read", status);
    // The buffer holds 8 bytes, and a longer value already fails as a read error above. This check
    // adds the caller's own limit: a counter stored in 8 bytes is refused, since its size is 4.
    if (length > size) throw std::runtime_error("stored value is too long");
    *value = 0;
    // Puts the bytes together lowest first: 06 01 00 00 gives 0x106, or 262. A shorter value
    // leaves the upper bits zero.
    for (DWORD i = 0; i < length; ++i) *value |= std::uint64_t{data[i]} << (8 * i);
    return true;
  }
  void WriteCounter(std::uint32_t value) {
    if (const LONG status = reg::SetDwordValue(key_, kCounterValue, value); status != ERROR_SUCCESS)
      Fail("write", status);
  }
  void WriteTime(std::int64_t value) {
    if (const LONG status = reg::SetQwordValue(key_, kTimeValue, static_cast<std::uint64_t>(value));
        status != ERROR_SUCCESS)
      Fail("write", status);
  }

 private:
  [[noreturn]] static void Fail(const char* what, LONG status) {
    throw std::runtime_error(std::string("registry ") + what +
                             " failed: " + std::to_string(status));
  }
  HKEY key_ = nullptr;
};

}  // namespace

std::uint32_t ReadAgreementCounter(std::int64_t now) {
  std::uint32_t counter = 0;
  try {
    EnvironmentKey key;
    std::uint64_t stored = 0;
    if (key.Read(kCounterValue, 4, &stored)) {
      counter = static_cast<std::uint32_t>(stored);
    } else {
      key.WriteCounter(0);
    }
    std::uint64_t time = 0;
    if (!key.Read(kTimeValue, 8, &time)) {
      key.WriteTime(now);
      time = static_cast<std::uint64_t>(now);
    }
    // The window runs from the last counted send, so each send extends it. A gap of exactly 86400
    // seconds still counts; 86401 gives 0. The stored number stays as it is until the next update
    // writes 0 + 1.
    if (now - static_cast<std::int64_t>(time) > kAgreementWindowSeconds) return 0;
  } catch (const std::exception& e) {
    // The counter keeps what was read before the failure: 0 if the key did not open, the stored
    // number if the time could not be read.
    VELTA_BL_LOG(300) << "unable to gent AGR counter: " << e.what();
  }
  VELTA_BL_LOG(300) << "AGR counter = " << counter;
  return counter;
}

void UpdateAgreementCounter(std::uint32_t counted, std::int64_t now) {
  try {
    EnvironmentKey key;
    key.WriteCounter(counted + 1);
    key.WriteTime(now);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(300) << "unable to gent AGR counter: " << e.what();
  }
  char time[24];
  std::snprintf(time, sizeof time, "%llx", static_cast<unsigned long long>(now));
  VELTA_BL_LOG(300) << "Update AGR counter = " << (counted + 1) << ", time=0x" << time;
}

}  // namespace VELTA::BL
