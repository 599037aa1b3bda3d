// The lock bookkeeping shared by the section and task synchronisers. The locks
// only record what the network agent says it holds and report a breach of the
// lock protocol through the SDK's assertion check; they block nothing. The
// agent calls from any of its threads, so the bookkeeping itself is guarded:
// each operation tests and changes it in one step, and reports after.
//
// A synchroniser built on this base is a member of the connector: AddRef,
// Release and QueryInterface forward to the connector, so it lives exactly as
// long as the connector does.
#pragma once

#include <mutex>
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
    bool was_free = false;
    {
      std::lock_guard lock(mutex_);
      was_free = !isListLock_;
      isListLock_ = true;
    }
    QVSTD::assertion_check(was_free, "!isListLock_", kSettingsSynchronizerBaseSource, __LINE__);
  }

  void UnlockList() override {
    bool was_held = false;
    bool no_items = false;
    {
      std::lock_guard lock(mutex_);
      was_held = isListLock_;
      no_items = lockedItems_.empty();
      isListLock_ = false;
    }
    QVSTD::assertion_check(was_held, "isListLock_", kSettingsSynchronizerBaseSource, __LINE__);
    QVSTD::assertion_check(no_items, "lockedItems_.empty()", kSettingsSynchronizerBaseSource,
                           __LINE__);
  }

  void LockItem(const wchar_t* szwName, long) override {
    if (szwName == nullptr || *szwName == L'\0') RaiseNullName(__LINE__);
    bool inserted = false;
    {
      std::lock_guard lock(mutex_);
      inserted = lockedItems_.insert(szwName).second;
    }
    QVSTD::assertion_check(inserted, "lockedItems_.find(szwName) == lockedItems_.end()",
                           kSettingsSynchronizerBaseSource, __LINE__);
  }

  void UnlockItem(const wchar_t* szwName) override {
    if (szwName == nullptr || *szwName == L'\0') RaiseNullName(__LINE__);
    bool erased = false;
    {
      std::lock_guard lock(mutex_);
      erased = lockedItems_.erase(szwName) == 1;
    }
    QVSTD::assertion_check(erased, "lockedItems_.find(szwName) != lockedItems_.end()",
                           kSettingsSynchronizerBaseSource, __LINE__);
  }

  long GetFlags() override { return 3; }

  // For tests and logs: what the agent holds now.
  bool list_locked() const {
    std::lock_guard lock(mutex_);
    return isListLock_;
  }
  std::set<std::wstring> locked_items() const {
    std::lock_guard lock(mutex_);
    return lockedItems_;
  }

 private:
  [[noreturn]] static void RaiseNullName(int line) {
    QVERR_throwError(SdkError::kModule, SdkError::kNullArgument, kSettingsSynchronizerBaseSource,
                     line, nullptr, "szwName");
  }

  mutable std::mutex mutex_;
  std::set<std::wstring> lockedItems_;
  bool isListLock_ = false;
};

}  // namespace VELTA::CVN
