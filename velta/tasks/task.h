// The base of every response task: identifiers, settings and result holders,
// the optional 'Run As' identity, the cancellation source and the job that
// runs the task on the process's task scheduler. A task never stores its
// state: it raises state and progress signals, which the task manager turns
// into stored history, results and product events.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>

#include "tool/system/concurrency.h"
#include "velta/detail/settings_signals.h"
#include "velta/tasks/run_as_credential.h"

class WorkQueue;

namespace VELTA::Settings {
class TaskSettingsHolderBase;
class TaskResultHolderBase;
}  // namespace VELTA::Settings

namespace platform::security {
class Token;
}

namespace VELTA::BL {

class ResponseTaskServices;

// Where a task's signals go: the agent's task hub in the service.
class TaskSignalSink {
 public:
  virtual ~TaskSignalSink() = default;
  virtual void Raise(const TaskStateChangedSignal& signal) = 0;
  virtual void Raise(const TaskCompletePercentSignal& signal) = 0;
};

// Posts each signal as a fire job on the hub's work queue ("fire signal: "
// at 400); the queue's thread delivers them in posting order.
std::shared_ptr<TaskSignalSink> MakeHubSignalSink(SettingsSignalCommutator& commutator,
                                                  WorkQueue& queue);

// What the task manager hands to every concrete task's constructor.
struct TaskCreation {
  std::int32_t category = 0;
  std::wstring ptid;
  std::wstring rtid;
  std::wstring name;
  std::shared_ptr<Settings::TaskSettingsHolderBase> settings;
  std::shared_ptr<TaskSignalSink> signals;
  // The agent's services for the response tasks; none in a manager without them.
  ResponseTaskServices* services = nullptr;
};

using AccessToken = std::shared_ptr<platform::security::Token>;

// A running job keeps its task alive: the manager may release the record of a
// run (at shutdown) before the job has ended.
class Task : public std::enable_shared_from_this<Task> {
 public:
  Task(const TaskCreation& creation, std::shared_ptr<Concurrency::scheduler> scheduler,
       bool low_priority);
  virtual ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  virtual std::int32_t GetType() const = 0;

  std::int32_t GetCategory() const { return category_; }
  std::wstring GetName() const { return name_; }
  std::wstring GetPersistentId() const { return ptid_; }
  std::wstring GetRuntimeId() const { return rtid_; }
  bool IsLowPriority() const { return low_priority_; }

  // Creates the result holder, signals Starting and starts the job.
  void Start();
  // False when the job has already ended; otherwise signals Stopping,
  // cancels, waits (rethrowing what the job kept) and signals Stopped.
  bool Stop();
  // A clone of the result holder once the job has ended (waiting for it).
  std::shared_ptr<Settings::TaskResultHolderBase> GetResult();
  std::shared_ptr<Settings::TaskSettingsHolderBase> GetSettings() const;
  // Whether the job has ended or cancellation was requested;
  // Concurrency::invalid_operation before Start.
  bool IsFinished() const;
  // Whether Start has made the job.
  bool IsStarted() const;
  // Waits until the job has returned; what the wait raises (a task that never
  // started among it) is logged at 200 as "Task didn't reach a terminal
  // state: ". Task destructors that wait for their run call it, and so does
  // the manager's shutdown for runs that have committed their final state.
  void WaitForRunToEnd() noexcept;

  void SetRunAsCredential(std::unique_ptr<RunAsCredential> credential);
  AccessToken SetRunAsToken(AccessToken token);
  bool HasRunAsCredential() const { return static_cast<bool>(credential_); }
  bool HasRunAsToken() const { return static_cast<bool>(token_); }
  AccessToken GetRunAsToken() const { return token_; }
  std::wstring GetAccount() const { return account_; }

 protected:
  virtual void Run() = 0;
  virtual void CommitState(std::int32_t state, std::uint32_t error, const std::wstring& comment);
  virtual void CommitResult(std::uint32_t error, const std::wstring& comment);

  std::shared_ptr<Settings::TaskSettingsHolderBase> GetSettingsHolder() const;
  std::shared_ptr<Settings::TaskResultHolderBase> GetResultHolder() const;
  // The settings holder as the task's own holder type (for example
  // Settings::TaskSettingsHolder<Settings::RemoveFileSettings>); std::bad_cast
  // for a holder of another type or none, which the run frame ends Failed 1287.
  template <class Holder>
  Holder& SettingsHolderAs() const {
    auto holder = GetSettingsHolder();
    if (!holder) throw std::bad_cast();
    return dynamic_cast<Holder&>(*holder);
  }
  // The result holder as the task's own holder type; std::bad_cast as above.
  template <class Holder>
  Holder& ResultHolderAs() const {
    auto holder = GetResultHolder();
    if (!holder) throw std::bad_cast();
    return dynamic_cast<Holder&>(*holder);
  }
  void ThrowIfCanceled() const;
  bool IsCancellationRequested() const;
  Concurrency::cancellation_token GetCancellationToken() const;
  void SetCompletePercent(std::uint16_t percent);
  // Logs the account on with the credential and installs its token; the
  // previous token is returned. A failed logon throws error::win32exception
  // "unable to logon user".
  AccessToken LogonRunAsUser();

  // What a run commits: the texts of success and failure.
  struct RunTexts {
    std::wstring success;
    std::wstring failure;
  };
  // Handles an exception before the default handlers; true when it did.
  using SpecificHandler = std::function<bool(std::exception_ptr)>;
  // The frame every Run follows: the thread's user in the log, the 'Run As'
  // logon, impersonation of the task's token for the rest of the run, the
  // work, the Completed commit, and the handlers of cancellation, Win32 errors
  // and other exceptions (after `specific`).
  // A state commit that `work` makes itself ends the run: the frame then
  // commits nothing more.
  void RunFrame(const std::function<void()>& work, const RunTexts& texts,
                const SpecificHandler& specific = {});
  // The common start of a run: the thread's user in the log, then the 'Run
  // As' logon when the task has a credential.
  void LogUserAndLogOn();
  // The same frame without the common start (the thread's user, the 'Run As'
  // logon and impersonation): for tasks that choose their account themselves.
  void RunHandled(const std::function<void()>& work, const RunTexts& texts,
                  const SpecificHandler& specific = {});
  // The agent's services; VELTA::ProductError 17 when the task has none.
  ResponseTaskServices& Services() const;
  // For CommitState overrides: writes their product events, logs a failure
  // of that at 200, and always ends with the base commit.
  void CommitStateWithEvents(const std::function<void()>& write_events, std::int32_t state,
                             std::uint32_t error, const std::wstring& comment);
  // The same for per-object task-audit events, which the central server's
  // tasks (category 4) do not raise.
  void CommitStateWithObjectEvents(const std::function<void()>& write_events, std::int32_t state,
                                   std::uint32_t error, const std::wstring& comment);
  // A handler for RunFrame: a VELTA::ProductError fails the run with its Win32
  // code and any other exception but a cancellation or a Win32 error with
  // 1287, both with the task's own comment.
  SpecificHandler ProductAndOtherErrors(const std::wstring& comment);
  // Waits until the job has ended; Concurrency::invalid_operation for a task
  // that was never started. For destructors of tasks that wait for their run.
  void WaitForJob();
  // Writes the text as the result's BackTrace.
  void SetBackTrace(const std::string& text);
  // The failure line "Task execution failed: ", the text as the result's
  // BackTrace and the Failed state with `code` and `comment`.
  void CommitFailure(const std::exception& e, std::uint32_t code, const std::wstring& comment);
  std::string Ids() const;  // "ptid = <ptid>, rtid = <rtid>"

 private:
  void Execute();
  void ExecuteLowPriority();
  void RaiseState(std::int32_t state, std::uint16_t reason);
  // The job, read under the lock (Start makes it on another thread).
  Concurrency::task Job() const;

  mutable std::mutex mutex_;
  std::int32_t category_;
  std::wstring ptid_;
  std::wstring rtid_;
  std::wstring name_;
  std::unique_ptr<RunAsCredential> credential_;
  AccessToken token_;
  std::wstring account_;
  Concurrency::cancellation_token_source cancellation_;
  Concurrency::task job_;
  std::shared_ptr<Settings::TaskResultHolderBase> result_;
  std::shared_ptr<Settings::TaskSettingsHolderBase> settings_;
  std::shared_ptr<Concurrency::scheduler> scheduler_;
  bool low_priority_;
  std::shared_ptr<TaskSignalSink> signals_;
  ResponseTaskServices* services_;
  std::atomic<bool> state_committed_{false};
};

struct NormalPriorityTaskTrait {
  static constexpr bool kLowPriority = false;
};
struct LowPriorityTaskTrait {
  static constexpr bool kLowPriority = true;
};

template <std::int32_t Code, class Trait>
class TaskImpl : public Task {
 public:
  static constexpr std::int32_t kType = Code;
  explicit TaskImpl(const TaskCreation& creation)
      : Task(creation, Concurrency::scheduler::process(), Trait::kLowPriority) {}
  std::int32_t GetType() const override { return Code; }
};

}  // namespace VELTA::BL
