// Client of the management server's web API (JSON over HTTPS): liveness,
// login, the host's administration group and the IOC-scan group tasks the
// remediation action center places there. One object per operation of its
// caller, used by one thread; every call blocks until its answer is handled.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace web::json {
class value;
}  // namespace web::json

namespace VELTA::Settings {
struct IocScannerSettings;
struct TaskSchedule;
}  // namespace VELTA::Settings

namespace VELTA::BL {

// A group task of the management server as its task view lists it.
struct GroupTaskRef {
  std::wstring taskId;
  std::wstring name;
};

class CvnOpenApiFacade {
 public:
  // The client of "https://<address>:<port>": no proxy, one connection,
  // compressed answers, the server's certificate checked against the
  // machine's ROOT store, 30 s per request.
  CvnOpenApiFacade(const std::wstring& address, std::uint16_t port);
  ~CvnOpenApiFacade();
  CvnOpenApiFacade(const CvnOpenApiFacade&) = delete;
  CvnOpenApiFacade& operator=(const CvnOpenApiFacade&) = delete;

  // The management server's address as the host's network agent records it;
  // "" when it records none or cannot be read.
  static std::wstring GetServerAddress();

  // Whether the server takes a request of this client without a new login.
  bool IsConnectionAlive();
  // `account` is "user", "domain\user" or "domain/user" (UTF-8). Throws
  // std::runtime_error when refused.
  void Login(const std::string& account, const std::string& password);
  // The administration group of the first managed host of that Windows host
  // name, or -1 when none matches.
  std::int32_t FindHostGroupId(const std::wstring& hostName);

  // The product's "ioc-scan" group tasks of the group, in the server's order.
  std::vector<GroupTaskRef> GetIocScanGroupTasks(std::int32_t groupId);
  // The id the server gives the new task.
  std::wstring AddIocScanTask(std::int32_t groupId, const std::wstring& displayName,
                              const Settings::IocScannerSettings& settings,
                              const Settings::TaskSchedule& schedule);
  void DeleteIocScanTask(const std::wstring& taskId);

  // The User-Agent text this client sends.
  const std::wstring& UserAgent() const { return user_agent_; }

 private:
  class Client;
  std::unique_ptr<Client> client_;
  std::wstring user_agent_;
};

// The User-Agent text for an OS version, a service-pack text, the machine's
// width and the product version.
std::wstring CvnUserAgent(std::uint32_t major, std::uint32_t minor, std::uint32_t build,
                          const std::wstring& service_pack, bool x64,
                          const std::wstring& product_version);

// The readers of the server's answers the client takes fields from; a field
// that is missing or mistyped throws web::json::json_exception.
//
// The first managed host of a ChunkAccessor.GetItemsChunk answer
// ("pChunk"."QVCSP_ITERATOR_ARRAY"[0]."value"); none when the array is empty.
struct CvnFoundHost {
  std::string display_name;
  std::int32_t group_id = -1;
  std::string unique_name;
  std::string host_name;
  std::wstring address;  // "QVHST_WKS_IP_LONG"."value" (most significant octet first) as text
};
std::optional<CvnFoundHost> ReadFoundHost(const web::json::value& chunk);
// The group tasks of a SrvView.GetRecordRange answer, in its order.
std::vector<GroupTaskRef> ReadGroupTaskRecords(const web::json::value& range);
// The cookies of a Set-Cookie header ("name=value[; attributes]", several
// joined by ", ") into `cookies`, replacing those of the same name.
void ReadSetCookie(const std::string& header, std::map<std::string, std::string>& cookies);

}  // namespace VELTA::BL
