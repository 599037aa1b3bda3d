#include "velta/tasks/task.h"

#include <exception>
#include <optional>
#include <stdexcept>

#include "logging/channel.h"
#include "platform/base/text.h"
#include "platform/security/account.h"
#include "platform/security/sid.h"
#include "platform/security/thread_priority.h"
#include "platform/security/token.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/system/error.h"
#include "tool/system/impersonation.h"
#include "tool/system/privileges.h"
#include "tool/system/velta_error.h"
#include "tool/system/work_queue.h"
#include "velta/tasks/task_files.h"
#include "velta/tasks/task_log.h"
#include "velta/tasks/task_names.h"

namespace VELTA::BL {

namespace {
constexpr char kChannel[] = "task";

std::string Utf8(const std::wstring& text) { return platform::WideToUtf8(text); }

class HubSignalSink final : public TaskSignalSink {
 public:
  HubSignalSink(SettingsSignalCommutator& commutator, WorkQueue& queue)
      : commutator_(commutator), queue_(queue) {}
  void Raise(const TaskStateChangedSignal& signal) override {
    queue_.Post(signals::MakeFireTask(commutator_, signal));
  }
  void Raise(const TaskCompletePercentSignal& signal) override {
    queue_.Post(signals::MakeFireTask(commutator_, signal));
  }

 private:
  SettingsSignalCommutator& commutator_;
  WorkQueue& queue_;
};
}  // namespace

bool TaskLogEnabled(int level) { return logging::channel_enabled<kChannel>(level); }
void TaskLog(int level, const std::string& text) { logging::channel_log<kChannel>(level, text); }

std::shared_ptr<TaskSignalSink> MakeHubSignalSink(SettingsSignalCommutator& commutator,
                                                  WorkQueue& queue) {
  return std::make_shared<HubSignalSink>(commutator, queue);
}

Task::Task(const TaskCreation& creation, std::shared_ptr<Concurrency::scheduler> scheduler,
           bool low_priority)
    : category_(creation.category),
      ptid_(creation.ptid),
      rtid_(creation.rtid),
      name_(creation.name),
      settings_(creation.settings),
      scheduler_(std::move(scheduler)),
      low_priority_(low_priority),
      signals_(creation.signals),
      services_(creation.services) {}

Task::~Task() {
  if (TaskLogEnabled(500)) TaskLog(500, "Task destroyed: " + Utf8(name_) + ", " + Ids());
}

std::string Task::Ids() const { return "ptid = " + Utf8(ptid_) + ", rtid = " + Utf8(rtid_); }

void Task::RaiseState(std::int32_t state, std::uint16_t reason) {
  if (signals_) signals_->Raise(TaskStateChangedSignal{GetType(), state, rtid_, ptid_, reason});
}

void Task::Start() {
  TaskLog(500, "Starting task: " + Ids() + ", low priority = " + (low_priority_ ? "true" : "false"));
  auto result = detail::CreateDefaultTaskResultHolder(static_cast<std::uint32_t>(GetType()));
  {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
  }
  RaiseState(2, 0);
  // Made under the lock: a stop or a shutdown that comes while the task starts
  // sees either no job or the whole one.
  std::lock_guard lock(mutex_);
  job_ = Concurrency::task::run(scheduler_, [this, self = weak_from_this().lock()] {
    if (low_priority_)
      ExecuteLowPriority();
    else
      Execute();
  });
}

Concurrency::task Task::Job() const {
  std::lock_guard lock(mutex_);
  return job_;
}

bool Task::IsStarted() const { return Job().valid(); }

void Task::Execute() {
  RaiseState(3, 0);
  TaskLog(500, "Task started: " + Ids());
  Run();
}

void Task::ExecuteLowPriority() {
  const int priority = platform::security::GetThreadPriority();
  TaskLog(500, "Task use low priority. Current priority: " + std::to_string(priority) +
                   ", task: " + Ids());
  const pthread_t thread = pthread_self();
  const std::string ids = Ids();
  auto token = cancellation_.get_token();
  auto registration = token.register_callback([thread, priority, ids] {
    // The cancelling thread lifts the task's thread back, so that it reaches
    // its next cancellation check quickly.
    const bool boosted =
        platform::security::SetThreadPriority(thread, priority) == ERROR_SUCCESS;
    TaskLog(500, std::string("Task boosted: ") + (boosted ? "1" : "0") + ", " + ids);
  });
  TaskLog(500, "Task use low priority. Registered cancel callback: " + Ids());
  struct Unregister {
    Concurrency::cancellation_token& token;
    Concurrency::cancellation_token_registration& registration;
    ~Unregister() { token.deregister_callback(registration); }
  } unregister{token, registration};
  VELTA::util::SetThreadMode background;
  RaiseState(3, 0);
  TaskLog(500, "Task started: " + Ids());
  Run();
  TaskLog(500, "Task use low priority. Execution end priority: " +
                   std::to_string(platform::security::GetThreadPriority()) + ", task: " + Ids());
}

bool Task::IsFinished() const {
  const Concurrency::task job = Job();
  if (!job.valid()) throw Concurrency::invalid_operation("the task has no job");
  return job.is_done() || cancellation_.get_token().is_canceled();
}

bool Task::Stop() {
  if (IsFinished()) return false;
  TaskLog(500, "Stopping task: " + Ids());
  RaiseState(4, 0);
  cancellation_.cancel();
  Job().wait();
  RaiseState(5, 0);
  TaskLog(500, "Task stopped: " + Ids());
  return true;
}

std::shared_ptr<Settings::TaskResultHolderBase> Task::GetResult() {
  if (IsFinished()) {
    TaskLog(500, "Fetch task result: " + Ids());
  } else {
    TaskLog(500, "Waiting for task result: " + Ids());
  }
  // A stop may have cancelled a job that still runs: the result is read only
  // once the job has ended.
  try {
    Job().wait();
  } catch (const std::exception& e) {
    TaskLog(200, std::string("Task wait failed: ") + e.what() + ", " + Ids());
    throw;
  }
  std::lock_guard lock(mutex_);
  return result_ ? result_->Clone() : nullptr;
}

std::shared_ptr<Settings::TaskSettingsHolderBase> Task::GetSettings() const {
  std::lock_guard lock(mutex_);
  return settings_ ? settings_->Clone() : nullptr;
}

std::shared_ptr<Settings::TaskSettingsHolderBase> Task::GetSettingsHolder() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

std::shared_ptr<Settings::TaskResultHolderBase> Task::GetResultHolder() const {
  std::lock_guard lock(mutex_);
  return result_;
}

void Task::ThrowIfCanceled() const {
  if (IsCancellationRequested()) Concurrency::cancel_current_task();
}

bool Task::IsCancellationRequested() const { return cancellation_.get_token().is_canceled(); }

Concurrency::cancellation_token Task::GetCancellationToken() const {
  return cancellation_.get_token();
}

void Task::SetCompletePercent(std::uint16_t percent) {
  if (percent > 100) percent = 99;
  if (signals_) signals_->Raise(TaskCompletePercentSignal{GetType(), percent, rtid_, ptid_});
}

ResponseTaskServices& Task::Services() const {
  if (services_ == nullptr)
    throw ProductError(17, __FILE__, __LINE__, "Response Task Services not initialized");
  return *services_;
}

void Task::CommitState(std::int32_t state, std::uint32_t error, const std::wstring& comment) {
  state_committed_ = true;
  TaskLog(500, std::string("Commiting task state: ") + TaskStateToString(state) + ", " + Ids());
  CommitResult(error, comment);
  RaiseState(state, state == 8 ? 113 : 0);
}

void Task::CommitResult(std::uint32_t error, const std::wstring& comment) {
  TaskLog(500, "Commiting task result: error = " + std::to_string(error) +
                   ", comment = " + Utf8(comment) + ", " + Ids());
  auto result = GetResultHolder();
  if (!result) return;
  result->GetResult().SystemErrorCode = error;
  result->GetResult().Comment = comment;
}

void Task::CommitStateWithEvents(const std::function<void()>& write_events, std::int32_t state,
                                 std::uint32_t error, const std::wstring& comment) {
  try {
    if (write_events) write_events();
  } catch (const std::exception& e) {
    TaskLog(200, std::string("Task events were not written: ") + e.what() + ", " + Ids());
  }
  Task::CommitState(state, error, comment);
}

void Task::CommitStateWithObjectEvents(const std::function<void()>& write_events,
                                       std::int32_t state, std::uint32_t error,
                                       const std::wstring& comment) {
  CommitStateWithEvents(category_ == kGroupLocalCategory ? std::function<void()>() : write_events,
                        state, error, comment);
}

void Task::CommitFailure(const std::exception& e, std::uint32_t code,
                         const std::wstring& comment) {
  TaskLog(200, std::string("Task execution failed: ") + e.what() + ", " + Ids());
  SetBackTrace(e.what());
  CommitState(8, code, comment);
}

Task::SpecificHandler Task::ProductAndOtherErrors(const std::wstring& comment) {
  return [this, comment](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const ProductError& e) {
      CommitFailure(e, ProductErrorToWin32(e.code()), comment);
      return true;
    } catch (const Concurrency::task_canceled&) {
      return false;
    } catch (const error::win32exception&) {
      return false;
    } catch (const std::exception& e) {
      CommitFailure(e, 1287, comment);
      return true;
    } catch (...) {
      return false;
    }
  };
}

void Task::WaitForJob() {
  const Concurrency::task job = Job();
  if (!job.valid()) throw Concurrency::invalid_operation("the task has no job");
  job.wait();
}

void Task::WaitForRunToEnd() noexcept {
  try {
    WaitForJob();
  } catch (const std::exception& e) {
    TaskLog(200, std::string("Task didn't reach a terminal state: ") + e.what() + ", " + Ids());
  }
}

void Task::SetBackTrace(const std::string& text) {
  if (auto result = GetResultHolder()) result->GetResult().BackTrace = text;
}

void Task::SetRunAsCredential(std::unique_ptr<RunAsCredential> credential) {
  credential_ = std::move(credential);
  account_ = credential_ ? credential_->GetAccount() : std::wstring();
  TaskLog(500, "'Run As' credential assigned: " + Utf8(account_) + ", " + Ids());
}

AccessToken Task::SetRunAsToken(AccessToken token) {
  std::swap(token_, token);
  if (token_ && token_->valid()) {
    platform::security::Sid sid;
    std::string sid_text;
    if (platform::security::GetTokenUser(*token_, &sid) == ERROR_SUCCESS)
      sid_text = Utf8(platform::security::ConvertSidToStringSid(sid));
    std::wstring name, domain;
    if (!sid_text.empty() &&
        platform::security::LookupAccountSid(sid, &name, &domain) == ERROR_SUCCESS) {
      account_ = domain.empty() ? name : domain + L"\\" + name;
      TaskLog(500, "'Run As' token assigned: " + sid_text + ", account = " + Utf8(account_) +
                       ", " + Ids());
    } else {
      TaskLog(500, "'Run As' token assigned: " + sid_text + ", " + Ids());
    }
  }
  return token;
}

AccessToken Task::LogonRunAsUser() {
  auto password = credential_->DecryptPassword();
  auto token = std::make_shared<platform::security::Token>(
      LogonUserAccount(credential_->GetAccount(), password));
  return SetRunAsToken(std::move(token));
}

void Task::LogUserAndLogOn() {
  std::wstring user;
  try {
    user = winapi::get_user_name();
  } catch (const std::exception&) {
  }
  TaskLog(500, "User associated with the current thread: " + Utf8(user) + ", " + Ids());
  if (HasRunAsCredential()) LogonRunAsUser();
}

void Task::RunFrame(const std::function<void()>& work, const RunTexts& texts,
                    const SpecificHandler& specific) {
  // The impersonation of the task's token lasts until the frame ends, also
  // when it ends by an exception.
  struct Impersonation {
    bool active = false;
    ~Impersonation() {
      if (!active) return;
      try {
        winapi::impersonation_guard::revert();
      } catch (const std::exception& e) {
        TaskLog(200, e.what());
      }
    }
  } impersonation;
  std::optional<winapi::impersonation_guard> guard;
  RunHandled(
      [&] {
        LogUserAndLogOn();
        if (HasRunAsToken()) {
          TaskLog(500, "Running task: " + Utf8(name_) + ", as = " + Utf8(account_) + ", " + Ids());
          impersonation.active = true;
          guard.emplace();
          guard->impersonate(*token_);
        } else {
          TaskLog(500, "Running task: " + Utf8(name_) + ", " + Ids());
        }
        work();
      },
      texts, specific);
}

void Task::RunHandled(const std::function<void()>& work, const RunTexts& texts,
                      const SpecificHandler& specific) {
  state_committed_ = false;
  try {
    work();
    if (!state_committed_) CommitState(9, 0, texts.success);
  } catch (...) {
    auto error = std::current_exception();
    if (specific && specific(error)) return;
    try {
      std::rethrow_exception(error);
    } catch (const Concurrency::task_canceled& e) {
      TaskLog(300, std::string("Task execution canceled: ") + e.what() + ", " + Ids());
      CommitResult(1223, L"task execution canceled");
    } catch (const error::win32exception& e) {
      CommitFailure(e, e.code(), texts.failure);
    } catch (const std::exception& e) {
      CommitFailure(e, 1287, L"exception occured");
    }
  }
}

}  // namespace VELTA::BL
