// The network lists the connector publishes to the console: "Quarantine"
// (the main service's quarantine store, reached through the facade) and
// "KillChain" (the kill-chain archive folder). The list is a member of the
// connector: its reference counting and queries are the connector's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connector/facade.h"
#include "connector/tracer_provider.h"
#include "platform/mgmtsdk/qvconn.h"

namespace VELTA::CVN {

class NetworkList : public QVCONN::NetworkList3, public TracerProvider {
 public:
  NetworkList(QVSTD::QVBaseQI& owner, const TracerProvider& tracer,
              std::shared_ptr<Facade::Quarantine> quarantine,
              std::shared_ptr<Facade::ApplicationEventNotifier> notifier);
  ~NetworkList() override = default;
  NetworkList(const NetworkList&) = delete;
  NetworkList& operator=(const NetworkList&) = delete;

  long AddRef() override { return owner_.AddRef(); }
  long Release() override { return owner_.Release(); }
  bool QueryInterface(const char* name, void** object) override {
    return owner_.QueryInterface(name, object);
  }

  void GetItem(const wchar_t* list_name, const wchar_t* item_id, QVPAR::Params** params) override;
  void GetItemsList(const wchar_t* list_name, std::int32_t position, std::int32_t count,
                    wchar_t*** ids, std::size_t* id_count) override;
  void DoAction(const wchar_t* list_name, const wchar_t* action_name, const wchar_t* const* ids,
                std::size_t id_count) override;
  void GetItemFile(const wchar_t* list_name, const wchar_t* item_id,
                   QVCONN::NetworkListItemsFile** file) override;
  void GetItemPackedFile(const wchar_t* list_name, const wchar_t* item_id,
                         QVCONN::NetworkListItemsFile** file) override;

  // Publishes "NLST: ItemDeleted" for the ids; nothing for none.
  void SendItemsDeleted(const std::wstring& list_name, const std::vector<std::wstring>& ids);

 private:
  void GetQuarantineItem(const std::wstring& item_id, QVPAR::Params** params);
  void GetKillChainItem(const std::wstring& item_id, QVPAR::Params** params);
  void HandOut(const std::wstring& path, std::int32_t scramble, const std::wstring& folder,
               QVCONN::NetworkListItemsFile** file);

  QVSTD::QVBaseQI& owner_;
  std::shared_ptr<Facade::Quarantine> quarantine_;
  std::shared_ptr<Facade::ApplicationEventNotifier> notifier_;
};

// The "iObjStatus" of a quarantine object's status.
std::int32_t NetworkListObjectStatus(std::int32_t status);

}  // namespace VELTA::CVN
