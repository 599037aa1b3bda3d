/*
 * Runs one update as two engine stages in a fixed order: first the updater itself, then the bases,
 * with the task acting as the observer of both. The constructor fills a service locator that the
 * engine tasks draw on, and the tasks must be created before deferred_start, because a stage
 * without a task counts as done. During a stage the engine calls back into the observer methods,
 * which store result codes and progress in members and write product events. PublishResult and
 * QuishellVerdict later read those members. Teardown goes the other way round: tasks, locator,
 * then the cache folder.
 */
#include "velta/updates/update_task.h"

#include <cstdio>
#include <optional>

#include "component/ozu/exception.h"
#include "component/ozu_utils/services.h"
#include "extlib/corvak/common_nodrel_sdk/src/ftbridge/ozu_component/ftbridge_component.h"
#include "platform/base/text.h"
#include "platform/fs/operations.h"
#include "qel/interfaces/environment.h"
#include "qel/qel_env/service_locator.h"
#include "qel/qel_env/servicelocatorfactry.h"
#include "tool/system/files.h"
#include "tool/system/impersonation.h"
#include "velta/detail/settings_log.h"
#include "velta/eventnotifier/product_event_writer.h"
#include "velta/updates/bases_folders.h"
#include "velta/updates/update_events.h"
#include "velta/updates/updater_services.h"
#include "velta/updates/updater_settings.h"

namespace VELTA::BL {

namespace {

constexpr const char* kTaskSource = "velta\\detail\\updater\\updatetask";

std::string TaskHex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// Orders the codes by weight for QuishellVerdict, since their numeric values don't sort that way:
// -10 ranks 4, below -6 with rank 7. An unlisted code ranks 0, even below the success code 0 with
// rank 1.
int QuishellRank(std::int32_t code) {
  switch (code) {
    case 0:
      return 1;
    case 2:
      return 2;
    case -3:
      return 3;
    case -10:
      return 4;
    case -4:
      return 5;
    case -5:
      return 6;
    case -6:
      return 7;
    default:
      return 0;
  }
}

// Selects the codes PublishMessage reports as a module that could not be downloaded. The set
// shares no code with IsNotConnectedCode, so the order of the two tests there doesn't matter.
bool IsModuleNotDownloadedCode(std::uint32_t code) {
  switch (code) {
    case 1:
    case 2:
    case 3:
    case 6:
    case 17:
    case 18:
    case 22:
    case 29:
    case 30:
      return true;
    default:
      return false;
  }
}

bool IsNotConnectedCode(std::uint32_t code) {
  // The gaps count: 35, 36, 37 and 39 are in neither group and produce no event.
  return (code >= 31 && code <= 34) || code == 38 || (code >= 40 && code <= 51);
}

}  // namespace

// Registers everything an engine task may request from the locator, so CreateTask can be called as
// soon as construction succeeds. Any failed registration is thrown and no half-equipped task is
// left behind.
UpdateTask::UpdateTask(std::wstring name, std::shared_ptr<updater::IUpdateEngine> engine)
    : name_(std::move(name)), engine_(std::move(engine)) {
  if (!engine_)
    throw ozu::ResultCodeException(kTaskSource, __LINE__, 0x80000001u,
                                   std::wstring_view(L"AddServices for IUpdater failed."));
  locator_ = qel_env::CreateServiceLocator();
  try {
    RegisterUpdaterDependencies(locator_.get());
    {
      // Made at once over the locator's weak view: the bridge factory keeps
      // the locator it is made over without a reference, and the view lives
      // as long as the locator (a service holder would make it over an
      // intercepting locator that goes when the creation ends).
      ozu::IServiceLocator* view = ozu_utils::WeakView(locator_.get());
      ozu::objptr<ozu::IObjectFactory> generic;
      // Each step runs only if the one before succeeded, so `code` holds the first failure and one
      // check after the chain covers all three.
      ozu::result_t code = file_transfer_bridge::GetObjectFactory(
          view, kFileTransferBridgeFactoryClass, generic.Receive());
      ozu::objptr<file_transfer_bridge::IFileTransferBridgeFactory> bridges;
      if (ozu::Succeeded(code))
        code = generic->CreateInstance(view, file_transfer_bridge::IFileTransferBridgeFactory::kIid,
                                       reinterpret_cast<void**>(bridges.Receive()));
      if (ozu::Succeeded(code))
        code = ozu_utils::AddServices(locator_.get(), kFileTransferBridgeFactoryClass,
                                      {file_transfer_bridge::IFileTransferBridgeFactory::kIid},
                                      bridges.get(), 0, false, "");
      CheckRegistration(code, kTaskSource, __LINE__,
                        L"AddServices for IFileTransferBridgeFactory failed.");
    }
    // The maker's structure meta-information registry and update events
    // subscription: the engine of this service subscribes the validation
    // itself (update_events.h).
    ozu::objptr<ProductWellness> wellness;
    // Running out of memory is turned into a result code, so it reaches the caller in the same
    // form as a failed registration.
    try {
      wellness = ozu::objptr<ProductWellness>::Attach(new ProductWellness);
    } catch (const std::bad_alloc&) {
      CheckRegistration(0x80000041u, kTaskSource, __LINE__,
                        L"CreateInstance for productWelness_ failed.");
    }
    CheckRegistration(ozu_utils::AddServices(
                          locator_.get(), kProductWellnessClass, {updater::IProductWellness::kIid},
                          static_cast<updater::IProductWellness*>(wellness.get()), 0, false, ""),
                      kTaskSource, __LINE__, L"AddServices for IProductWellness failed.");
    // The maker's TLS settings provider, certificate handler adaptor and
    // download filter factory: the engine of this service filters through the
    // product's filter below and checks certificates with its HTTP client.
    auto filter =
        ozu::objptr<UpdateComponentDownloadFilter>::Attach(new UpdateComponentDownloadFilter);
    CheckRegistration(
        ozu_utils::AddServices(
            locator_.get(), kComponentDownloadFilterClass,
            {updater::download_filter::IComponentDownloadFilter::kIid},
            static_cast<updater::download_filter::IComponentDownloadFilter*>(filter.get()), 0,
            false, ""),
        kTaskSource, __LINE__, L"AddServices for IComponentDownloadFilter failed.");
  } catch (...) {
    // The destructor doesn't run for an object whose constructor throws, so the locator has to be
    // shut down here before the exception goes on.
    ShutDownLocator();
    throw;
  }
}

// Serves both the failed constructor and the destructor. A failed shutdown is logged and the
// reference is dropped all the same; after that a further call finds no locator and does nothing.
void UpdateTask::ShutDownLocator() {
  if (!locator_) return;
  if (auto shutdown = locator_.Query<ozu_utils::IShutdown>()) {
    if (const auto code = shutdown->Shutdown(); ozu::Failed(code)) {
      VELTA_BL_LOG(300) << "UpdateTask: could not shut down the service locator: 0x"
                        << TaskHex(code);
    }
  }
  locator_.reset();
}

UpdateTask::~UpdateTask() {
  // The engine tasks hold the locator and use its services while they live, so they go before it
  // is shut down. The cache folder is removed last, when no task can still be working in it.
  self_update_task_.reset();
  bases_task_.reset();
  ShutDownLocator();
  // A missing folder is no failure: a run that downloaded nothing need not have created it. Other
  // errors are logged, since a destructor has no caller to report to.
  if (const DWORD result = files::remove_directory_tree(CacheFolder());
      result != 0 && result != ERROR_FILE_NOT_FOUND && result != ERROR_PATH_NOT_FOUND) {
    VELTA_BL_LOG(300) << "~UpdateTask: failed to remove updater cache folder: "
                      << platform::WideToUtf8(CacheFolder());
  }
}

std::wstring UpdateTask::CacheFolder() const {
  // The update folder has to end with a separator, as nothing is put between it and "Cache". A
  // task named "Daily" gets "Cache\Daily\" below it, so tasks with different names don't clear
  // each other's files.
  return GetUpdateFolder() + L"Cache\\" + name_ + L"\\";
}

void UpdateTask::CreateSelfUpdateTask(const std::wstring& product_version,
                                      const std::wstring& install_id,
                                      const std::wstring& base_folder,
                                      const std::wstring& temp_folder,
                                      const std::wstring& data_folder,
                                      const Settings::UpdateCommonSettings& common,
                                      const Settings::ConnectionOptions& connection) {
  // Starts from a fresh settings record and points it at the updater's own index and configuration
  // file. deferred_start runs the task made here as its first stage.
  updater::UpdaterSettings settings = UpdaterSettings();
  FillUpdaterSettings(settings, base_folder, temp_folder, data_folder, common, connection,
                      L"updaters/updater.xml", L"updcfg2.xml");
  updater::EngineTaskParameters parameters;
  parameters.target = MakeUpdateTarget(product_version, L"", install_id, {});
  updater::result_t result = 0;
  self_update_task_ = engine_->CreateTask(updater::EngineTaskKind::kSelfUpdate, settings,
                                          parameters, locator_.get(), &result);
  // The engine may answer null, a failure code or both. If the task is null while the code is
  // still 0, 0x8000004B stands in, so the exception never carries a success code.
  if (!self_update_task_ || updater::Failed(result))
    throw ozu::ResultCodeException(kTaskSource, __LINE__, result ? result : 0x8000004Bu,
                                   std::wstring_view(L"Can't create selfUpdateTask_"));
}

// A stage for which no task was created succeeds at once, which lets deferred_start go on to the
// next one. Whatever escapes Run, including an exception thrown by the observer methods of this
// class, becomes kEngineException and so leads to SetPstorAside.
updater::result_t UpdateTask::RunStage(updater::IEngineTask* task) {
  if (task == nullptr) return 0;
  try {
    return task->Run(*this);
  } catch (...) {
    return updater::kEngineException;
  }
}

// The engine's stored state may be what broke the run: the next provider
// starts from an empty storage.
void UpdateTask::SetPstorAside() {
  // The file is renamed and not deleted, so the last broken state can still be examined; an
  // earlier ".failed" copy is overwritten. A failed rename is logged and changes nothing for the
  // caller.
  const std::wstring folder = GetUpdateFolder();
  if (const DWORD error = platform::fs::MoveFileEx(
          folder + L"pstor.xml", folder + L"pstor.xml.failed", 0x1 /* MOVEFILE_REPLACE_EXISTING */);
      error != 0) {
    VELTA_BL_LOG(500) << "UpdateTask: unable to rename pstor.xml res = 0x" << TaskHex(error);
  }
}

// Returns true when neither stage failed. The user's token is fetched up front but put on the
// thread between the stages, so the self-update runs under the thread's own token. Not getting a
// user token is logged and doesn't stop the update.
bool UpdateTask::deferred_start() {
  // The user's token, put on this thread for the bases-update stage. The
  // thread's own token comes back when the run ends, so nothing that runs on
  // this worker later acts as the user.
  ozu::objptr<token::IToken> user_token;
  {
    // The provider is needed for this one request; the inner scope releases it before the long
    // stages begin.
    ozu::objptr<token::ITokenProvider> provider;
    updater::result_t res = locator_->GetService(token::ITokenProvider::kIid, 0,
                                                 reinterpret_cast<void**>(provider.Receive()));
    if (updater::Failed(res)) {
      VELTA_BL_LOG(500) << "UpdateTask::deferred_start Get token provider failed res = 0x"
                        << TaskHex(res);
    } else if (res = provider->GetImpersonationToken(user_token.Receive()); updater::Failed(res)) {
      VELTA_BL_LOG(500) << "UpdateTask::deferred_start create token failed res = 0x"
                        << TaskHex(res);
      user_token.reset();
    }
  }
  // Declared after user_token and so destroyed first: the thread gets its own token back before
  // the user's is released. It stays empty if the current token can't be opened.
  std::optional<winapi::impersonation_guard> restore;
  try {
    restore.emplace(winapi::open_current_token());
  } catch (const std::exception& e) {
    VELTA_BL_LOG(300) << "UpdateTask::deferred_start: " << e.what();
  }

  VELTA_BL_LOG(500) << "UpdateTask::SelfUpdate begin";
  updater::result_t result = 0;
  {
    // The scope ends the subscription with the stage, so this checker is gone before the one for
    // the bases is subscribed.
    SupdEventsSubscription subscription(engine_);
    result = RunStage(self_update_task_.get());
    VELTA_BL_LOG(500) << "UpdateTask::SelfUpdate: end res = 0x" << TaskHex(result);
  }
  // kEngineException (0x80000072) has the failure bit set too, so it must be tested before
  // Failed() to get its own treatment.
  if (result == updater::kEngineException) {
    SetPstorAside();
    return false;
  }
  if (updater::Failed(result)) {
    VELTA_BL_LOG(200) << "UpdateTask::supd bases failed = 0x" << TaskHex(result);
    // A failure during self-update needs a verdict even if none was recorded for it. -6 has the
    // highest rank, so QuishellVerdict will return it whatever quishell_ holds.
    if (self_update_quishell_ == 0) self_update_quishell_ = -6;
    PublishResult();
    return false;
  }
  // 0x20420001 has its top bit clear, so Failed() lets it through and it needs this test of its
  // own. Without it, a rejected self-update would run on into the bases stage.
  if (result == updater::kSelfUpdateRejected) {
    VELTA_BL_LOG(200) << "UpdateTask::supd bases rejected by product = 0x" << TaskHex(result);
    legacy_result_ = kSelfUpdateBasesRejected;
    if (self_update_quishell_ == 0) self_update_quishell_ = -6;
    PublishResult();
    return false;
  }
  // Saves the self-update's code before the second stage can overwrite quishell_, so that
  // QuishellVerdict can weigh both.
  self_update_quishell_ = quishell_.load();
  stage_ = 2;
  // Without a restore guard the user's token is not put on at all, because nothing would take it
  // off the worker thread again. If the impersonation itself fails, the stage goes on under the
  // thread's own token.
  if (user_token && restore) {
    if (const auto res = user_token->Impersonate(); updater::Failed(res)) {
      VELTA_BL_LOG(500) << "UpdateTask::deferred_start token imperonation failed res = 0x"
                        << TaskHex(res);
    }
  }

  // The counter moves on before the bases stage starts, since progress() stores figures only while
  // it is exactly 1.
  stage_counter_.fetch_add(1);
  VELTA_BL_LOG(500) << "UpdateTask::Update: begin";
  {
    UpdateEventsSubscription subscription(engine_);
    result = RunStage(bases_task_.get());
    VELTA_BL_LOG(500) << "UpdateTask::Update: end. res = " << result;
  }
  if (result == updater::kEngineException) {
    SetPstorAside();
    return false;
  }
  if (updater::Failed(result)) {
    if (IsStopRequested()) PublishResult();
    return false;
  }
  return true;
}

// Reports the code last left in legacy_result_ by the observer callbacks or by deferred_start. A
// cancelled run ends with a log line and writes no error event.
void UpdateTask::PublishResult() {
  const std::uint32_t code = legacy_result_.load();
  if (code == kCanceled) {
    VELTA_BL_LOG(400) << "UpdateTask::PublishResult(): canceled";
    return;
  }
  if (code == 0 || code == kNothingToUpdate || code == 35) {
    VELTA_BL_LOG(400) << "UpdateTask::PublishResult():update complete successfully";
  }
  // Rejected self-update bases are logged and return before the event below is written.
  if (code == kSelfUpdateBasesRejected) {
    VELTA_BL_LOG(200) << "UpdateTask::PublishResult():update failed bases corrupted: code = "
                      << code;
    return;
  }
  VELTA_BL_LOG(200) << "UpdateTask::PublishResult():update failed: code = " << code;
  if (auto* events = UpdateEvents()) events->WriteUpdateError({name_, L"", code});
}

// The self-update's code stands unless the later one ranks strictly higher. With -3 and -5 the
// ranks are 3 and 6, so -5 is returned; with 2 and 0 the ranks are 2 and 1, so 2 stays. On equal
// ranks the self-update's code is kept.
std::int32_t UpdateTask::QuishellVerdict() const {
  const std::int32_t a = self_update_quishell_.load();
  const std::int32_t b = quishell_.load();
  const std::int32_t verdict = QuishellRank(a) < QuishellRank(b) ? b : a;
  VELTA_BL_LOG(500) << "UpdateTask::QuishellVerdict: " << verdict;
  return verdict;
}

// The figures are stored only while stage_counter_ is 1; later records are ignored. The stop
// answer is given in either case, so the engine can be told to stop at every progress call.
updater::result_t UpdateTask::progress(const updater::ProgressRecord& record) {
  if (stage_counter_.load() == 1) {
    downloaded_bytes_ = record.downloaded_bytes;
    progress_value_ = record.progress;
    stage_value_ = record.stage;
  }
  return StopCheck();
}

updater::result_t UpdateTask::PublishMessage(std::uint32_t code, const std::wstring& param1,
                                             const std::wstring& param2) {
  VELTA_BL_LOG(200) << "UpdateTask::PublishMessage():update failed: code = " << code
                    << ", param1: " << platform::WideToUtf8(param1)
                    << ", param2: " << platform::WideToUtf8(param2);
  // The message has been logged by now; above stage 2 no event is written. The value compared is
  // the one progress() last stored, not the stage_ member.
  if (stage_value_.load() > 2) return 0;
  auto* events = UpdateEvents();
  if (events == nullptr) return 0;
  // param1 goes into either event, while param2 appears in the log alone. A code in neither group
  // is logged and otherwise ignored.
  if (IsModuleNotDownloadedCode(code))
    events->WriteModuleNotDownloaded({name_, param1, code});
  else if (IsNotConnectedCode(code))
    events->WriteNotConnectedToSource({name_, param1, code});
  return 0;
}

// The engine's callback, not to be confused with the overload without parameters: it just records
// the code, and the event follows when deferred_start calls the other one.
updater::result_t UpdateTask::PublishResult(std::uint32_t code, const std::wstring& message) {
  VELTA_BL_LOG(200) << "UpdateTask::PublishResult():update failed: code = " << code << ", message"
                    << platform::WideToUtf8(message);
  legacy_result_ = code;
  return 0;
}

// Of the engine's states, 1 and 4 become product events. The remaining ones still serve as a
// chance to pass on a stop request.
updater::result_t UpdateTask::StateNotification(int which, const std::wstring& text) {
  if (auto* events = UpdateEvents()) {
    if (which == 1) events->WriteSourceSelected({name_, text, 0});
    if (which == 4) events->WriteModuleDownloaded({name_, text, 0});
  }
  return StopCheck();
}

// The list of received files is of no use to this task; 0 lets the run continue.
updater::result_t UpdateTask::ObserveReceivedFiles(const std::vector<updater::FileCategory>&) {
  return 0;
}

// This task leaves the choice of files to the engine, so a call here means the engine was set up
// differently from what the task expects. It is thrown, not answered, to keep a wrong answer from
// steering the download.
updater::result_t UpdateTask::ShouldDownloadBase(const updater::ReceivedFile&) {
  throw ozu::ResultCodeException(kTaskSource, __LINE__, 0x8000004Bu,
                                 std::wstring_view(L"Unexpected ShouldDownloadBase call"));
}

updater::result_t UpdateTask::ShouldDownloadPatch(const updater::PatchDescriptor&,
                                                  const updater::PatchProperties&) {
  throw ozu::ResultCodeException(kTaskSource, __LINE__, 0x8000004Bu,
                                 std::wstring_view(L"Unexpected ShouldDownloadPatch call"));
}

// Writes the same member as PublishResult(code, message), so whichever of the two the engine calls
// last decides what is reported.
updater::result_t UpdateTask::PublishTaskLegacyResultCode(std::uint32_t code, const std::wstring&) {
  VELTA_BL_LOG(200) << "UpdateTask::PublishTaskLegacyResultCode():update failed: code = " << code;
  legacy_result_ = code;
  return 0;
}

updater::result_t UpdateTask::ObserveQuishellResult(std::int32_t code) {
  VELTA_BL_LOG(200) << "UpdateTask::ObserveQuishellResult: Update failed: code = " << code;
  // Each call replaces the previous code; within a stage the last one counts. deferred_start
  // copies it once the self-update has succeeded.
  quishell_ = code;
  return 0;
}

// End-of-life components are noted in the log and don't affect the result of the run.
updater::result_t UpdateTask::VisitEolComponentsList(const std::vector<std::string>& names) {
  for (const auto& name : names)
    VELTA_BL_LOG(200) << "UpdateTask::VisitEolComponentsList: EOL: " << name;
  return 0;
}

}  // namespace VELTA::BL
