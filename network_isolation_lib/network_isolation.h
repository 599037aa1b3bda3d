// Network isolation through Windows Filtering Platform filters: a dynamic
// session of the product's own with one provider and one sublayer, blocking
// filters on the outbound connect and inbound accept layers (loopback
// excepted) and permit filters for the rules that must still pass. Each
// replacement of the filter set is one WFP transaction; everything the
// engine added goes when its session closes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/handle.h"
#include "platform/base/win_types.h"

namespace logging {
class logger;
}

namespace network_isolation {

// The engine's logging channel "ni", taken once.
logging::logger& Logger();

enum ExclusionType : std::int32_t {
  Protocol = 1,
  RemotePort = 2,
  LocalPort = 3,
  Direction = 4,
  LocalAddress = 5,
  RemoteAddress = 6,
  Application = 7,
};

struct PortRange {
  std::uint16_t low = 0;
  std::uint16_t high = 0;
  bool operator==(const PortRange&) const = default;
};

// One match condition of a permit rule. Conditions of one field are
// alternatives, conditions of different fields all must hold.
struct Condition {
  std::int32_t typeOfExclusion = 0;
  std::variant<std::uint8_t, PortRange, std::uint32_t, std::wstring> value;
};

// Direction bits: 0x1 inbound (the accept layers), 0x2 outbound (the connect layers).
inline constexpr std::int32_t kInbound = 0x1;
inline constexpr std::int32_t kOutbound = 0x2;

struct Rule {
  std::wstring name;
  std::wstring description;
  std::int32_t direction = 0;
  std::vector<Condition> conditions;
};

class IEngine {
 public:
  // Replaces the isolation filters by the blocking filters and the permit
  // filters of the rules; 0, or throws error::win32exception.
  virtual std::uint32_t Apply(const std::vector<Rule>& rules) = 0;
  // Removes every isolation filter; 0, or throws error::win32exception.
  virtual std::uint32_t Clear() = 0;
  virtual ~IEngine() = default;
};

// The application identifier of the ALE layers for a file: "System" (any
// case) gives the UTF-16 text "System" with its terminator; any other path
// is expanded, opened and named by its lower-cased device path
// ("\device\harddiskvolume1\dir\a.exe"), as UTF-16LE bytes with the
// terminator. A Win32 code, 0 on success; FWP_E_NULL_POINTER without an
// output.
DWORD NiGetAppIdFromFileName(const wchar_t* file_name, std::vector<std::uint8_t>* app_id);

class WfpEngine : public IEngine {
 public:
  // Loads the WFP client and IP Helper libraries, binds the management calls
  // by name and opens the session with the provider and the sublayer.
  // Throws error::win32exception; a client library that is missing or lacks
  // a call fails the construction.
  WfpEngine();
  ~WfpEngine() override;
  WfpEngine(const WfpEngine&) = delete;
  WfpEngine& operator=(const WfpEngine&) = delete;

  std::uint32_t Apply(const std::vector<Rule>& rules) override;
  std::uint32_t Clear() override;

  struct Api;

 private:
  void OpenSession();
  void BeginTransaction();
  void CommitTransaction();
  void AbortTransaction();
  void DeleteAllFilters();
  void AddAllFilters(const std::vector<Rule>& rules, const std::vector<std::uint32_t>& flags);
  void AddBlockingRules(const std::vector<std::uint32_t>& flags);
  std::uint32_t AddPermitRule(const Rule& rule, const std::vector<std::uint32_t>& flags);

  void* wfp_module_ = nullptr;
  void* iphlpapi_module_ = nullptr;
  HANDLE session_ = nullptr;
  std::unique_ptr<Api> api_;
};

// The product's fixed WFP objects, for those who look for them.
extern const GUID kProviderKey;  // {83884434-0c29-4a0c-bc9a-b0863fe44378}
extern const GUID kSublayerKey;  // {250eb986-efe8-4da1-8f88-41860c6648f3}

}  // namespace network_isolation
