// The network agent's side of a connector's registration: the installer
// writes "ConnInstalled" under the agent's own component key and waits for
// any change under that key. The watch answers each such write by taking the
// value back to 0 and counting the answer in "ConnAnswered", on its own
// thread, and records it.
#pragma once

#include <thread>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"
#include "platform/mgmtsdk/host/call_records.h"

namespace nodrel::host {

inline constexpr wchar_t kAgentComponentKey[] =
    L"SOFTWARE\\LumetricaLab\\Components\\34\\1103\\1.0.0.0";

class RegistrationWatch {
 public:
  // Creates the key when it is missing; throws std::runtime_error when the
  // key cannot be opened or watched.
  explicit RegistrationWatch(CallRecords& records);
  ~RegistrationWatch();
  RegistrationWatch(const RegistrationWatch&) = delete;
  RegistrationWatch& operator=(const RegistrationWatch&) = delete;

 private:
  void Watch();
  bool Arm();
  void AnswerWrites();

  CallRecords& records_;
  void* key_ = nullptr;
  HANDLE changed_ = nullptr;
  HANDLE stop_ = nullptr;
  DWORD answers_ = 0;
  std::thread thread_;
};

}  // namespace nodrel::host
