// A connector plug-in that misbehaves on purpose, for the host's own tests:
// its section list raises a standard exception, its section read raises a
// plain number, a put keeps a reference to the agent's container and the
// integration keeps the agent's callback after it was stopped.
#include <stdexcept>
#include <string_view>

#include "platform/mgmtsdk/qvconn.h"

namespace {

class Sections : public QVCONN::SettingsSynchronizer {
 public:
  explicit Sections(QVSTD::QVBase& owner) : owner_(owner) {}
  long AddRef() override { return owner_.AddRef(); }
  long Release() override { return owner_.Release(); }
  bool QueryInterface(const char*, void** object) override {
    *object = nullptr;
    return false;
  }
  void LockList(long) override {}
  void UnlockList() override {}
  void LockItem(const wchar_t*, long) override {}
  void UnlockItem(const wchar_t*) override {}
  long GetFlags() override { return 3; }
  void GetSectionsList(wchar_t***, std::size_t*) override {
    throw std::runtime_error("the section list is broken");
  }
  void GetSection(const wchar_t*, long, QVPAR::Params**) override { throw 42; }
  void PutSection(const wchar_t*, QVPAR::Params* data, QVPAR::Params** unsupported) override {
    if (data != nullptr) data->AddRef();  // never given back
    *unsupported = nullptr;
  }
  bool DeleteSection(const wchar_t* name) override {
    QVERR_throwError("QVSTD", 1186, __FILE__, __LINE__, L"no such section",
                     name != nullptr && *name != 0 ? "pszwSection" : nullptr);
  }

 private:
  QVSTD::QVBase& owner_;
};

class Connector : public QVCONN::Connector {
 public:
  bool QueryInterface(const char* name, void** object) override {
    *object = nullptr;
    if (std::string_view(name) != "QVCONN::Connector") return false;
    AddRef();
    *object = static_cast<QVCONN::Connector*>(this);
    return true;
  }
  void GetSettingsSynchronizer(QVSTD::QVBaseQI** synchronizer) override {
    AddRef();
    *synchronizer = &sections_;
  }
  void GetPolicySynchronizer(QVSTD::QVBaseQI** synchronizer) override { *synchronizer = nullptr; }
  void GetTaskSettingsSynchronizer(QVSTD::QVBaseQI** synchronizer) override {
    *synchronizer = nullptr;
  }
  void GetTasksSynchronizer(QVSTD::QVBaseQI** synchronizer) override { *synchronizer = nullptr; }
  void GetAppSynchronizer(QVSTD::QVBaseQI** synchronizer) override { *synchronizer = nullptr; }
  void StartIntegration(QVCONN::IntegrationCallback* callback) override {
    callback->AddRef();  // kept past the stop
  }
  void StopIntegration() override {}

 private:
  Sections sections_{*this};
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) bool QVCONN_Init(QVERR::Error**) {
  return true;
}

__attribute__((visibility("default"))) void QVCONN_Deinit() {}

__attribute__((visibility("default"))) void QVCONN_CreateConnector(void*, void*,
                                                                   QVCONN::Connector** connector,
                                                                   QVERR::Error**) {
  *connector = new QVSTD::RcClassImpl<Connector>();
}

}  // extern "C"
