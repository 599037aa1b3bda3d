// The network rule module and the network-connection filter: the rules of a
// network document or of the custom rules of the network-connection section
// compiled into one named rete network (one production per address pair of a
// rule), and the decision whether a network connection event is dropped.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rete/nodes.h"
#include "settings/settings_ser/registry_network_settings.h"
#include "velta/filters/filter_networks.h"

namespace VELTA::Messages {
class NetworkConnection;
class HttpRequest;
class FileDownload;
}  // namespace VELTA::Messages

namespace VELTA::BL::Filter {
class RuleNetwork;
}  // namespace VELTA::BL::Filter

namespace VELTA::BL {

class IQelService;

// The facts of one network event; owned by the caller for one match.
struct NetworkConnectionFacts {
  std::int32_t direction = 0;
  std::uint16_t localPort = 0;
  std::uint16_t remotePort = 0;
  std::wstring remoteAddress;
  std::wstring localAddress;
  std::wstring url;
  std::wstring path;
  std::wstring cmdline;
  std::wstring descr;
  std::wstring oname;
  std::wstring product;
  std::wstring version;
  std::wstring subject;
  std::wstring issuer;
  std::wstring md5;
  std::wstring sha256;
};

using NetworkRules = std::vector<std::shared_ptr<Settings::NetworkConnectionMatchRule>>;

class NetworkOperationsFilter {
 public:
  // The "//Filters/NetworkConnection" rules of the document at `path`; the
  // rules read before a failure (a malformed port is one). Never throws.
  static NetworkRules LoadRules(const std::wstring& path, const std::wstring& schema_path);

  // A network without productions never matches.
  NetworkOperationsFilter(const NetworkRules& rules, const std::wstring& name);
  ~NetworkOperationsFilter();
  NetworkOperationsFilter(const NetworkOperationsFilter&) = delete;
  NetworkOperationsFilter& operator=(const NetworkOperationsFilter&) = delete;

  // Every local pattern with every remote one; an empty side counts as one
  // empty pattern.
  static std::vector<std::pair<std::wstring, std::wstring>> AddressPairs(
      const std::vector<std::wstring>& local, const std::vector<std::wstring>& remote);
  static std::shared_ptr<rete::production_node> CreateProductionNode(
      const Settings::NetworkConnectionMatchRule& rule, const std::wstring& local,
      const std::wstring& remote);
  static std::list<std::shared_ptr<rete::production_node>> CreateProductions(
      const Settings::NetworkConnectionMatchRule& rule);
  static bool CreateFacts(const NetworkConnectionFacts& facts,
                          std::deque<rete::working_memory_element>& out);

  bool IsMatched(const NetworkConnectionFacts& facts) const;

  const std::wstring& Name() const;
  std::size_t ProductionCount() const;

 private:
  std::unique_ptr<Filter::RuleNetwork> inner_;
};

std::unique_ptr<NetworkOperationsFilter> MakeNetworkOperationsFilter(const NetworkRules& rules,
                                                                     const std::wstring& name);

}  // namespace VELTA::BL

namespace VELTA::BL::Filters {

class NetworkConnectionFilter : public Filter::FilterNetworks<NetworkOperationsFilter> {
 public:
  // Reads the two documents (data folder + name) against data folder +
  // "filters.xsd" and compiles every network before it keeps any.
  // `reputation` answers for downloaded files; the service passes one that
  // asks the agent for its cloud service on every call
  // (QelServiceLazyInit over SystemMonitorAgent::GetQelService).
  NetworkConnectionFilter(const Settings::NetworkConnectionNotificationSettings& settings,
                          const std::wstring& include_document_name,
                          const std::wstring& exclude_document_name,
                          const std::wstring& data_folder,
                          std::shared_ptr<IQelService> reputation = nullptr);
  ~NetworkConnectionFilter();
  NetworkConnectionFilter(const NetworkConnectionFilter&) = delete;
  NetworkConnectionFilter& operator=(const NetworkConnectionFilter&) = delete;

  // True: the event is dropped. A message without process is kept.
  bool IsFiltered(const Messages::NetworkConnection& message) const;
  // Filtered mode keeps a request only when an include network names it and
  // no exclude network does (each the custom one when in use, else the
  // predefined one).
  bool IsFiltered(const Messages::HttpRequest& message) const;
  // The cloud's reputation of the downloaded file is asked first, on every
  // call; a trusted file is dropped unless an include network names it. The
  // cloud service's absence leaves as product error 17.
  bool IsFiltered(const Messages::FileDownload& message) const;
  void CreateFacts(NetworkConnectionFacts& facts, const Messages::NetworkConnection& message) const;
  // Outbound; the url is "http://" host path for a path beginning with "/",
  // else the path as sent.
  void CreateFacts(NetworkConnectionFacts& facts, const Messages::HttpRequest& message) const;
  // No direction, addresses or ports; the url is the download's.
  void CreateFacts(NetworkConnectionFacts& facts, const Messages::FileDownload& message) const;

 private:
  std::shared_ptr<IQelService> reputation_;
};

}  // namespace VELTA::BL::Filters
