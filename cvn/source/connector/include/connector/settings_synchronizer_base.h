// The lock bookkeeping shared by the section and task synchronisers. The locks
// only record what the network agent says it holds and report a breach of the
// lock protocol through the SDK's assertion check; they block nothing.
//
// A synchroniser built on this base is a member of the connector: AddRef,
// Release and QueryInterface forward to the connector, so it lives exactly as
// long as the connector does.
#pragma once

#include <set>
#include <string>

#include "connector/sdk_errors.h"
#include "platform/mgmtsdk/qvconn.h"

namespace VELTA::CVN {

inline constexpr char kSettingsSynchronizerBaseSource[] =
    "cvn\\source\\connector\\include\\connector\\settings_synchronizer_base";

template <class I>
class SettingsSynchronizerBase : public I {
 public:
  SettingsSynchronizerBase() = default;
  ~SettingsSynchronizerBase() override = default;
  SettingsSynchronizerBase(const SettingsSynchronizerBase&) = delete;
  SettingsSynchronizerBase& operator=(const SettingsSynchronizerBase&) = delete;

  void LockList(long) override {
    QVSTD::assertion_check(!isListLock_, "!isListLock_", kSettingsSynchronizerBaseSource, __LINE__);
    isListLock_ = true;
  }

  void UnlockList() override {
    QVSTD::assertion_check(isListLock_, "isListLock_", kSettingsSynchronizerBaseSource, __LINE__);
    QVSTD::assertion_check(lockedItems_.empty(), "lockedItems_.empty()",
                           kSettingsSynchronizerBaseSource, __LINE__);
    isListLock_ = false;
  }

  void LockItem(const wchar_t* szwName, long) override {
    if (szwName == nullptr || *szwName == L'\0') RaiseNullName(__LINE__);
    QVSTD::assertion_check(lockedItems_.find(szwName) == lockedItems_.end(),
                           "lockedItems_.find(szwName) == lockedItems_.end()",
                           kSettingsSynchronizerBaseSource, __LINE__);
    lockedItems_.insert(szwName);
  }

  void UnlockItem(const wchar_t* szwName) override {
    if (szwName == nullptr || *szwName == L'\0') RaiseNullName(__LINE__);
    QVSTD::assertion_check(lockedItems_.find(szwName) != lockedItems_.end(),
                           "lockedItems_.find(szwName) != lockedItems_.end()",
                           kSettingsSynchronizerBaseSource, __LINE__);
    lockedItems_.erase(szwName);
  }

  long GetFlags() override { return 3; }

  // For tests and logs: what the agent holds now.
  bool list_locked() const { return isListLock_; }
  const std::set<std::wstring>& locked_items() const { return lockedItems_; }

 private:
  [[noreturn]] static void RaiseNullName(int line) {
    QVERR_throwError(SdkError::kModule, SdkError::kNullArgument, kSettingsSynchronizerBaseSource,
                     line, nullptr, "szwName");
  }

  std::set<std::wstring> lockedItems_;
  bool isListLock_ = false;
};

}  // namespace VELTA::CVN
