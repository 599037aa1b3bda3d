#include "platform/mgmtsdk/host/registration_watch.h"

#include <stdexcept>
#include <string>

#include "platform/base/handle.h"
#include "platform/registry/registry.h"
#include "platform/threading/sync.h"

namespace nodrel::host {
namespace {

namespace reg = platform::registry;

HKEY Key(void* key) {
  return static_cast<HKEY>(key);
}

}  // namespace

RegistrationWatch::RegistrationWatch(CallRecords& records) : records_(records) {
  HKEY key = nullptr;
  const LONG opened =
      reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, kAgentComponentKey, 0, reg::KEY_ALL_ACCESS, &key);
  if (opened != ERROR_SUCCESS) {
    throw std::runtime_error("cannot open the agent's component key: " + std::to_string(opened));
  }
  key_ = key;
  changed_ = platform::threading::CreateEvent(false, false);
  stop_ = platform::threading::CreateEvent(true, false);
  // Armed before the thread starts: a write from the first moment on is seen.
  if (changed_ == nullptr || stop_ == nullptr || !Arm()) {
    if (changed_ != nullptr) platform::CloseHandle(changed_);
    if (stop_ != nullptr) platform::CloseHandle(stop_);
    reg::RegCloseKey(key);
    throw std::runtime_error("cannot watch the agent's component key");
  }
  // A write made before the watch began is answered too.
  AnswerWrites();
  thread_ = std::thread([this] { Watch(); });
}

RegistrationWatch::~RegistrationWatch() {
  platform::threading::SetEvent(stop_);
  thread_.join();
  platform::CloseHandle(changed_);
  platform::CloseHandle(stop_);
  reg::RegCloseKey(Key(key_));
}

bool RegistrationWatch::Arm() {
  return reg::RegNotifyChangeKeyValue(Key(key_), false, reg::REG_NOTIFY_CHANGE_LAST_SET, changed_,
                                      true) == ERROR_SUCCESS;
}

void RegistrationWatch::AnswerWrites() {
  DWORD installed = 0;
  if (reg::QueryDwordValue(Key(key_), L"ConnInstalled", &installed) != ERROR_SUCCESS ||
      installed == 0) {
    return;
  }
  // The answer is itself a change of the key: the value taken back to 0 tells
  // the next write of the installer from this one.
  reg::SetDwordValue(Key(key_), L"ConnInstalled", 0);
  reg::SetDwordValue(Key(key_), L"ConnAnswered", ++answers_);
  records_.Add("ConnInstalled", Json::Object({{"value", Json::Integer(installed)},
                                              {"answer", Json::Integer(answers_)}}));
}

void RegistrationWatch::Watch() {
  const HANDLE waits[] = {stop_, changed_};
  for (;;) {
    const DWORD woken =
        platform::threading::WaitForMultipleObjects(2, waits, false, platform::threading::INFINITE);
    if (woken != platform::threading::WAIT_OBJECT_0 + 1) return;
    // Armed again before reading, so no write after the read is missed.
    if (!Arm()) {
      records_.Add("fault", Json::Object({{"where", Json::String("ConnInstalled")},
                                          {"what", Json::String("the watch ended")}}));
      return;
    }
    AnswerWrites();
  }
}

}  // namespace nodrel::host
