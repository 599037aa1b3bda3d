// The self-defence calls over the sensor driver's command port.
#include <cstring>

#include "velta/feature_views.h"
#include "velta/qvcomm/qvcomm.h"

namespace VELTA::BL {
namespace {

class CommandPortSession : public SelfDefenceSession {
 public:
  explicit CommandPortSession(QvcommClient* client) : client_(client) {}
  ~CommandPortSession() override { QvcommDisconnect(client_); }

  std::int32_t QueryProtection(std::uint32_t pid, Protection* out) override {
    std::uint8_t record[16] = {};
    const HRESULT hr = QvcommQueryProcessProtection(client_, pid, record);
    if (SUCCEEDED(hr)) {
      // Process id, denied process access, denied thread access, flags.
      std::memcpy(&out->denied_process_access, record + 4, 4);
      std::memcpy(&out->denied_thread_access, record + 8, 4);
      std::memcpy(&out->flags, record + 12, 4);
    }
    return hr;
  }
  std::int32_t SetSelfDefenceFlags(std::uint32_t set_mask, std::uint32_t clear_mask) override {
    return QvcommSetSelfDefenceFlags(client_, set_mask, clear_mask);
  }
  std::int32_t Protect(std::uint32_t pid, std::uint32_t process_access,
                       std::uint32_t thread_access) override {
    return QvcommProtectProcess(client_, pid, process_access, thread_access);
  }
  std::int32_t Unprotect(std::uint32_t pid) override {
    return QvcommUnprotectProcess(client_, pid);
  }

 private:
  QvcommClient* client_;
};

class CommandPortDriver : public SelfDefenceDriver {
 public:
  std::int32_t Connect(std::unique_ptr<SelfDefenceSession>* session) override {
    QvcommClient* client = nullptr;
    const HRESULT hr = QvcommConnectCommandPort(&client);
    if (SUCCEEDED(hr)) *session = std::make_unique<CommandPortSession>(client);
    return hr;
  }
};

}  // namespace

std::unique_ptr<SelfDefenceDriver> MakeSensorSelfDefenceDriver() {
  return std::make_unique<CommandPortDriver>();
}

}  // namespace VELTA::BL
