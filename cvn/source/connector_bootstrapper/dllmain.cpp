// The plug-in's entry and its three exports, as the network agent loads and
// drives them: QVCONN_Init once after loading, QVCONN_CreateConnector for the
// connector, QVCONN_Deinit once before unloading.
#include <exception>
#include <string>

#include "connector/connector.h"
#include "connector/event_processors.h"
#include "connector/sdk_errors.h"
#include "connector/tracer_provider.h"
#include "connector/veltares_messages.h"
#include "platform/base/debug_output.h"
#include "platform/mgmtsdk/qvconn.h"

namespace {

constexpr char kEntrySource[] = "connector_bootstrapper\\dllmain";

// The entry's own records, on the connector channel when logging is on.
class EntryLog : public VELTA::CVN::TracerProvider {
 public:
  template <class T>
  void Write(int level, const T& text) const {
    Log(level) << text;
  }
};

// DLL_PROCESS_ATTACH. The host's kernel32 substitute knows no Windows before
// 6.0 without GetLogicalProcessorInformation, so the export table is left alone.
__attribute__((constructor)) void OnProcessAttach() {
  platform::OutputDebugStringW(L"QVCONN dll loading attach");
  platform::OutputDebugStringW(L"QVCONN dll loading other");
}

// DLL_PROCESS_DETACH: every other notification reason writes the same text.
__attribute__((destructor)) void OnProcessDetach() {
  platform::OutputDebugStringW(L"QVCONN dll loading other");
}

}  // namespace

extern "C" {

bool QVCONN_Init(QVERR::Error** /*ppError*/) {
  // The localized texts the installation puts beside the plug-in.
  VELTA::CVN::InstallVeltaresMessageTable();
  // The trace configuration of the registry (Trace "Configuration").
  VELTA::CVN::events::ReconfigureTrace();
  try {
    if (logging::log_manager::enabled()) {
      EntryLog log;
      log.Write(VELTA::CVN::LogLevel::kDebug, "Logging was inited  ::QVCONN_INITDLL");
      log.Write(VELTA::CVN::LogLevel::kDebug, L"VELTA 4.0 connector ::QVCONN_INITDLL");
    }
  } catch (const std::exception& error) {
    EntryLog().Write(
        VELTA::CVN::LogLevel::kError,
        std::string("Common error in QVCONN_INITDLL(QVERR::Error**  ppError)") + error.what());
  }
  return true;
}

void QVCONN_Deinit() {
  EntryLog log;
  log.Write(VELTA::CVN::LogLevel::kDebug, L"VELTA 4.0 QVCONN_DEINITDLL begin");
  log.Write(VELTA::CVN::LogLevel::kDebug, L"VELTA 4.0 QVCONN_DEINITDLL finish");
}

void QVCONN_CreateConnector(void* /*first*/, void* /*second*/, QVCONN::Connector** ppConnector,
                            QVERR::Error** ppError) {
  using VELTA::CVN::LogLevel::kDebug;
  using VELTA::CVN::LogLevel::kError;
  EntryLog log;
  QVSTD::AutoPtr<QVERR::Error> failure;
  try {
    log.Write(kDebug, "Try to create Connector: QVCONN_CREATECONNECTOR");
    QVSTD::AutoPtr<QVCONN::Connector> connector(new QVSTD::RcClassImpl<VELTA::CVN::Connector>(log));
    log.Write(kDebug, "Connector object created: QVCONN_CREATECONNECTOR");
    if (!connector) {
      QVERR_throwError(VELTA::CVN::SdkError::kModule, VELTA::CVN::SdkError::kObjectNotCreated,
                       kEntrySource, __LINE__, nullptr, nullptr);
    }
    if (ppConnector != nullptr) {
      connector->AddRef();
      *ppConnector = connector.get();
    }
    connector.reset();
    log.Write(kDebug, "Connector was created successfully: QVCONN_CREATECONNECTOR");
  } catch (QVERR::Error* error) {
    failure = QVSTD::AutoPtr<QVERR::Error>(error);
    QVERR::SayFailure(error, 5, L"", kEntrySource, __LINE__);
    if (!failure) {
      QVERR_CreateError(VELTA::CVN::SdkError::kModule, VELTA::CVN::SdkError::kObjectNotCreated,
                        kEntrySource, __LINE__, nullptr, nullptr, failure.out());
    }
  }
  if (failure) {
    QVERR::SayFailure(failure.get(), 1, L"", kEntrySource, __LINE__);
    if (ppError != nullptr) {
      failure->AddRef();
      *ppError = failure.get();
    }
    log.Write(kError, "Connector creating fail");
  }
}

}  // extern "C"
