#include "settings/settings_ser/default_network_profiles.h"

#include <iterator>

namespace VELTA::Settings {

namespace {

struct ProfileRow {
  std::uint32_t id;
  const wchar_t* name;
  const wchar_t* description;
};

// A port condition that is off carries no range.
struct RuleRow {
  std::uint32_t profile;
  const wchar_t* name;
  NetworkDirection direction;
  bool use_protocol;
  std::uint32_t protocol;
  bool use_local_port;
  std::uint32_t local_min, local_max;
  bool use_remote_port;
  std::uint32_t remote_min, remote_max;
  const wchar_t* application;  // nullptr: no application condition
};

constexpr ProfileRow kProfiles[] =
    {
        {0, L"DNS Server",
         L"The DNS Server service enables DNS name resolution by answering queries and update "
         L"requests for DNS names."},  // DnsServer
        {1, L"DNS Client",
         L"The DNS Client service enables DNS name resolution by performing queries for DNS "
         L"names."},  // DnsClient
        {2, L"DHCP",
         L"The DHCP Server service uses the Dynamic Host Configuration Protocol (DHCP) to "
         L"automatically allocate IP addresses."},  // Dhcp
        {3, L"Active Directory Domain Services",
         L"Active Directory Domain Services"},  // ActiveDirectoryDomainServices
        {4, L"Active Directory Certificate Services",
         L"Active Directory Certificate Services"},  // ActiveDirectoryCertificateServices
        {5, L"Active Directory Federation Services",
         L"Active Directory Federation Services"},  // ActiveDirectoryFederationServices
        {6, L"Active Directory Lightweight Directory Services",
         L"Active Directory Lightweight Directory Services"},  // ActiveDirectoryLightweightDirectoryServices
        {7, L"Microsoft SQL Server", L"Microsoft SQL Server"},         // SqlServer
        {8, L"Hyper-V", L"Hyper-V"},                                   // HyperV
        {9, L"File Transfer Protocol", L""},                           // FileTransferProtocol
        {10, L"Remote Desktop Services", L""},                         // RemoteDesktopServices
        {11, L"Remote Access", L"Routing and remote access service"},  // RemoteAccess
        {12, L"Kerberos keys distribution center", L""},    // KerberosKeyDistributionCenter
        {13, L"Group Policy Object", L""},                  // GroupPolicyObject
        {14, L"Windows Event Log", L""},                    // WindowsEventLog
        {15, L"Remote Procedure Call service (RPC)", L""},  // RemoteProcedureCall
        {16, L"Microsoft Windows system components", L""},  // WindowsSystemComponents
        {17, L"Active Directory Rights Management Services",
         L""},  // ActiveDirectoryRightsManagementServices
};

// Rules in the order each profile lists them. Names repeat across and within
// profiles; they identify nothing.
constexpr RuleRow kRules[] = {
    {0, L"DNS Inbound (TCP)", NetworkDirection::Inbound, true, 6, true, 53, 53, true, 1, 65535,
     nullptr},
    {0, L"DNS Outbound (TCP)", NetworkDirection::Outbound, true, 6, true, 1, 65535, true, 53, 53,
     nullptr},
    {0, L"DNS Inbound (UDP)", NetworkDirection::Inbound, true, 17, true, 53, 53, true, 1, 65535,
     nullptr},
    {0, L"DNS Outbound (UDP)", NetworkDirection::Outbound, true, 17, true, 1, 65535, true, 53, 53,
     nullptr},
    {0, L"RPC Assigned port numbers", NetworkDirection::Inbound, true, 6, true, 49152, 65535, false,
     0, 0, L"%systemroot%\\system32\\dns.exe"},
    {0, L"RPC Endpoint Mapper", NetworkDirection::Inbound, true, 6, true, 135, 135, false, 0, 0,
     L"%systemroot%\\system32\\svchost.exe"},
    {1, L"DNS Outbound (TCP)", NetworkDirection::Outbound, true, 6, true, 1, 65535, true, 53, 53,
     nullptr},
    {1, L"DNS Outbound (UDP)", NetworkDirection::Outbound, true, 17, true, 1, 65535, true, 53, 53,
     nullptr},
    {2, L"DHCP Server", NetworkDirection::Both, true, 17, true, 68, 68, true, 67, 67, nullptr},
    {2, L"DHCP Client", NetworkDirection::Both, true, 17, true, 67, 67, true, 68, 68, nullptr},
    {2, L"MADCAP", NetworkDirection::Inbound, true, 17, true, 2535, 2535, false, 0, 0, nullptr},
    {2, L"DHCP failover", NetworkDirection::Inbound, true, 6, true, 647, 647, false, 0, 0, nullptr},
    {3, L"LDAP (TCP)", NetworkDirection::Inbound, true, 6, true, 389, 389, false, 0, 0, nullptr},
    {3, L"LDAP (UDP)", NetworkDirection::Inbound, true, 17, true, 389, 389, false, 0, 0, nullptr},
    {4, L"CERTSVC-DCOM", NetworkDirection::Inbound, true, 6, true, 135, 135, false, 0, 0, nullptr},
    {4, L"CERTSVC-RPC-NP", NetworkDirection::Inbound, true, 6, true, 445, 445, false, 0, 0,
     nullptr},
    {5, L"AD FS HTTP Services (TCP-In)", NetworkDirection::Inbound, true, 6, true, 80, 80, false, 0,
     0, L"SYSTEM"},
    {5, L"AD FS HTTPS Services (TCP-In)", NetworkDirection::Inbound, true, 6, true, 443, 443, false,
     0, 0, L"SYSTEM"},
    {5, L"AD FS Smart-card Authentication Service (TCP-In)", NetworkDirection::Inbound, true, 6,
     true, 49443, 49443, false, 0, 0, L"SYSTEM"},
    {6, L"Active Directory Web", NetworkDirection::Inbound, true, 6, true, 9389, 9389, false, 0, 0,
     nullptr},
    {7, L"SQL Server", NetworkDirection::Inbound, true, 6, true, 1433, 1433, false, 0, 0, nullptr},
    {8, L"Hyper-V Replica", NetworkDirection::Both, true, 6, true, 49152, 65535, false, 0, 0,
     L"SYSTEM"},
    {8, L"Hyper-V Replica: Kerberos authentication", NetworkDirection::Both, true, 6, true, 80, 80,
     false, 0, 0, L"SYSTEM"},
    {8, L"Hyper-V Replica: certificate authentication", NetworkDirection::Both, true, 6, true, 443,
     443, false, 0, 0, L"SYSTEM"},
    {8, L"Hyper-V dynamic migration", NetworkDirection::Both, true, 6, true, 6600, 6600, false, 0,
     0, L"%systemroot%\\system32\\vmms.exe"},
    {8, L"Hyper-V dynamic migration: SMB", NetworkDirection::Both, true, 6, true, 445, 445, false,
     0, 0, nullptr},
    {8, L"Hyper-V dynamic migration: cluster service", NetworkDirection::Both, true, 6, true, 3343,
     3343, false, 0, 0, nullptr},
    {8, L"Hyper-V WMI (Async-In)", NetworkDirection::Both, true, 6, false, 0, 0, false, 0, 0,
     L"%systemroot%\\system32\\wbem\\unsecapp.exe"},
    {8, L"Hyper-V WMI (DCOM-In)", NetworkDirection::Both, true, 6, true, 135, 135, false, 0, 0,
     L"%systemroot%\\system32\\svchost.exe"},
    {8, L"Hyper-V WMI (TCP-In)", NetworkDirection::Both, true, 6, false, 0, 0, false, 0, 0,
     L"%systemroot%\\system32\\svchost.exe"},
    {8, L"Hyper-V (REMOTE_DESKTOP_TCP_IN)", NetworkDirection::Both, true, 6, true, 2179, 2179,
     false, 0, 0, L"%systemroot%\\system32\\vmms.exe"},
    {8, L"Hyper-V (RPC-EPMAP)", NetworkDirection::Both, true, 6, true, 135, 135, false, 0, 0,
     L"SYSTEM"},
    {9, L"Application Layer Gateway Service (ALG)", NetworkDirection::Inbound, true, 6, true, 21,
     21, false, 0, 0, nullptr},
    {9, L"Managing application of the Trivial FTP protocol", NetworkDirection::Inbound, true, 17,
     true, 69, 69, false, 0, 0, nullptr},
    {10, L"Remote Desktop Protocol (TCP)", NetworkDirection::Inbound, true, 6, true, 3389, 3389,
     false, 0, 0, L"%SystemRoot%\\System32\\svchost.exe"},
    {10, L"Remote Desktop Protocol (UDP)", NetworkDirection::Inbound, true, 17, true, 3389, 3389,
     false, 0, 0, L"%SystemRoot%\\System32\\svchost.exe"},
    {10, L"Remote Desktop Shadow", NetworkDirection::Inbound, true, 6, false, 0, 0, false, 0, 0,
     L"%SystemRoot%\\System32\\RdpSa.exe"},
    {10, L"Remote Desktop (RDP over WebSocket)", NetworkDirection::Inbound, true, 6, true, 3387,
     3387, false, 0, 0, L"SYSTEM"},
    {10, L"Remote Desktop (RDP traffic over secure WebSocket)", NetworkDirection::Inbound, true, 6,
     true, 3392, 3392, false, 0, 0, L"SYSTEM"},
    {10, L"Remote Desktop Services - WMI", NetworkDirection::Inbound, true, 6, true, 135, 135,
     false, 0, 0, L"%SystemRoot%\\System32\\svchost.exe"},
    {10, L"Remote Desktop Services (NP-IN)", NetworkDirection::Inbound, true, 6, true, 445, 445,
     false, 0, 0, L"SYSTEM"},
    {10, L"Remote Desktop Services (RPC)", NetworkDirection::Inbound, true, 6, true, 49152, 65535,
     false, 0, 0, L"%SystemRoot%\\System32\\svchost.exe"},
    {10, L"RemoteApp and Configure Connection Manager (RPC)", NetworkDirection::Inbound, true, 6,
     true, 5504, 5504, false, 0, 0, L"%SystemRoot%\\System32\\svchost.exe"},
    {11, L"Remote Access Quarantine (TCP-In)", NetworkDirection::Inbound, true, 6, true, 7250, 7250,
     false, 0, 0, L"%systemroot%\\system32\\rqs.exe"},
    {11, L"Remote Access Management (WMI-In)", NetworkDirection::Inbound, true, 6, true, 49152,
     65535, false, 0, 0, L"%SystemRoot%\\System32\\svchost.exe"},
    {11, L"Remote Access Management (Services-RPC-In)", NetworkDirection::Inbound, true, 6, true,
     49152, 65535, false, 0, 0, L"%SystemRoot%\\System32\\services.exe"},
    {11, L"Remote Access Management (RRAS-RPC-In)", NetworkDirection::Inbound, true, 6, true, 49152,
     65535, false, 0, 0, L"%SystemRoot%\\System32\\remrras.exe"},
    {11, L"Remote Access Management (NPS-RPC-In)", NetworkDirection::Inbound, true, 6, true, 49152,
     65535, false, 0, 0, L"%systemroot%\\system32\\iashost.exe"},
    {11, L"Remote Access Management (NPS-RPC-In)", NetworkDirection::Inbound, false, 6, true, 445,
     445, false, 0, 0, L"SYSTEM"},
    {11, L"Remote Access Management (NPS-RPC-In)", NetworkDirection::Inbound, true, 6, true, 135,
     135, false, 0, 0, L"%systemroot%\\system32\\svchost.exe"},
    {11, L"GRE (47, IP protocol)", NetworkDirection::Inbound, true, 47, false, 0, 0, false, 0, 0,
     nullptr},
    {11, L"IPSec AH (51, IP protocol)", NetworkDirection::Inbound, true, 51, false, 0, 0, false, 0,
     0, nullptr},
    {11, L"IPSec ESP (50, IP protocol)", NetworkDirection::Inbound, true, 50, false, 0, 0, false, 0,
     0, nullptr},
    {11, L"L2TP", NetworkDirection::Inbound, true, 17, true, 1701, 1701, false, 0, 0, nullptr},
    {11, L"PPTP", NetworkDirection::Inbound, true, 6, true, 1723, 1723, false, 0, 0, nullptr},
    {11, L"WinRM 1.1 (port 80)", NetworkDirection::Inbound, true, 6, true, 80, 80, false, 0, 0,
     nullptr},
    {11, L"WinRM 1.1 (port 443)", NetworkDirection::Inbound, true, 6, true, 443, 443, false, 0, 0,
     nullptr},
    {11, L"WinRM 2.0", NetworkDirection::Inbound, true, 6, true, 5985, 5986, false, 0, 0, nullptr},
    {12, L"Kerberos (TCP)", NetworkDirection::Inbound, true, 6, true, 88, 88, false, 0, 0, nullptr},
    {12, L"Kerberos (UDP)", NetworkDirection::Inbound, true, 17, true, 88, 88, false, 0, 0,
     nullptr},
    {12, L"Kerberos password v5 (TCP)", NetworkDirection::Inbound, true, 6, true, 464, 464, false,
     0, 0, nullptr},
    {12, L"Kerberos password v5 (UDP)", NetworkDirection::Inbound, true, 17, true, 464, 464, false,
     0, 0, nullptr},
    {12, L"Domain controllers locator", NetworkDirection::Inbound, true, 17, true, 389, 389, false,
     0, 0, nullptr},
    {13, L"DCOM (TCP)", NetworkDirection::Inbound, true, 6, true, 49152, 65535, false, 0, 0,
     nullptr},
    {13, L"DCOM (UDP)", NetworkDirection::Inbound, true, 17, true, 49152, 65535, false, 0, 0,
     nullptr},
    {13, L"ICMP", NetworkDirection::Inbound, true, 1, false, 0, 0, false, 0, 0, nullptr},
    {13, L"LDAP", NetworkDirection::Inbound, true, 6, true, 389, 389, false, 0, 0, nullptr},
    {13, L"SMB", NetworkDirection::Inbound, true, 6, true, 445, 445, false, 0, 0, nullptr},
    {13, L"WMI", NetworkDirection::Inbound, true, 6, true, 135, 135, false, 0, 0, nullptr},
    {14, L"RPC/NP 1", NetworkDirection::Inbound, true, 6, true, 139, 139, false, 0, 0, nullptr},
    {14, L"RPC/NP 2", NetworkDirection::Inbound, true, 6, true, 445, 445, false, 0, 0, nullptr},
    {14, L"RPC/NP 3", NetworkDirection::Inbound, true, 17, true, 137, 137, false, 0, 0, nullptr},
    {14, L"RPC/NP 4", NetworkDirection::Inbound, true, 17, true, 138, 138, false, 0, 0, nullptr},
    {15, L"RPC", NetworkDirection::Inbound, true, 6, true, 135, 135, false, 0, 0, nullptr},
    {15, L"RPC over HTTPS", NetworkDirection::Inbound, true, 6, true, 593, 593, false, 0, 0,
     nullptr},
    {15, L"NetBIOS datagram service", NetworkDirection::Inbound, true, 17, true, 138, 138, false, 0,
     0, nullptr},
    {15, L"NetBIOS names resolution", NetworkDirection::Inbound, true, 17, true, 137, 137, false, 0,
     0, nullptr},
    {15, L"NetBIOS sessions service", NetworkDirection::Inbound, true, 6, true, 139, 139, false, 0,
     0, nullptr},
    {15, L"SMB", NetworkDirection::Inbound, true, 6, true, 445, 445, false, 0, 0, nullptr},
    {16, L"Simple Mail Transfer Protocol", NetworkDirection::Inbound, true, 6, true, 25, 25, false,
     0, 0, nullptr},
    {16, L"WINS Replication (TCP)", NetworkDirection::Inbound, true, 6, true, 42, 42, false, 0, 0,
     nullptr},
    {16, L"WINS Replication (UDP)", NetworkDirection::Inbound, true, 17, true, 42, 42, false, 0, 0,
     nullptr},
    {16, L"Windows Time Service (W32Time): NTP", NetworkDirection::Inbound, true, 17, true, 123,
     123, false, 0, 0, nullptr},
    {16, L"Certification Service (CertSvc): RPC", NetworkDirection::Inbound, true, 6, true, 135,
     135, false, 0, 0, nullptr},
    {16, L"Netlogon: NetBIOS names resolution", NetworkDirection::Inbound, true, 17, true, 137, 137,
     false, 0, 0, nullptr},
    {16, L"Netlogon: NetBIOS datagram service", NetworkDirection::Inbound, true, 17, true, 138, 138,
     false, 0, 0, nullptr},
    {16, L"DFS namespaces: NetBIOS session service", NetworkDirection::Inbound, true, 6, true, 139,
     139, false, 0, 0, nullptr},
    {16, L"DFS namespaces: LDAP TCP", NetworkDirection::Inbound, true, 6, true, 389, 389, false, 0,
     0, nullptr},
    {16, L"DFS namespaces: LDAP UDP", NetworkDirection::Inbound, true, 17, true, 389, 389, false, 0,
     0, nullptr},
    {16, L"Cluster service (SclusSvc): SMB", NetworkDirection::Outbound, true, 6, true, 445, 445,
     false, 0, 0, nullptr},
    {16, L"DFS namespaces: SMB", NetworkDirection::Inbound, true, 6, true, 445, 445, false, 0, 0,
     nullptr},
    {16, L"LDAP SSL (ProfSvc, CscService)", NetworkDirection::Inbound, true, 6, true, 636, 636,
     false, 0, 0, nullptr},
    {16, L"Node of universal PNP devices", NetworkDirection::Inbound, true, 6, true, 2869, 2869,
     false, 0, 0, nullptr},
    {16, L"Global catalogue 1 (ProfSvc, CscService)", NetworkDirection::Inbound, true, 6, true,
     3268, 3268, false, 0, 0, nullptr},
    {16, L"Global catalogue 2 (ProfSvc, CscService)", NetworkDirection::Inbound, true, 6, true,
     3269, 3269, false, 0, 0, nullptr},
    {16, L"Cluster service UDP", NetworkDirection::Inbound, true, 17, true, 3343, 3343, false, 0, 0,
     nullptr},
    {16, L"Cluster service TCP", NetworkDirection::Inbound, true, 6, true, 3343, 3343, false, 0, 0,
     nullptr},
    {16, L"Distributed File System replication (DFSR)", NetworkDirection::Inbound, true, 6, true,
     5722, 5722, false, 0, 0, nullptr},
    {16, L"Certification Service (CertSvc)", NetworkDirection::Inbound, true, 6, true, 49152, 65535,
     false, 0, 0, nullptr},
    {16, L"Cluster Service (ClusSvc)", NetworkDirection::Inbound, true, 17, true, 49152, 65535,
     false, 0, 0, nullptr},
    {16, L"Cluster Service (ClusSvc): ICMP4", NetworkDirection::Inbound, true, 1, false, 0, 0,
     false, 0, 0, nullptr},
    {16, L"Cluster Service (ClusSvc): ICMP6", NetworkDirection::Inbound, true, 58, false, 0, 0,
     false, 0, 0, nullptr},
    {16, L"Link-Local Multicast Name Resolution", NetworkDirection::Both, true, 17, true, 5355,
     5355, false, 0, 0, nullptr},
    {17, L"World Wide Web Services (HTTP Traffic-In)", NetworkDirection::Inbound, true, 6, true, 80,
     80, false, 0, 0, L"SYSTEM"},
    {17, L"World Wide Web Services (HTTPS Traffic-In)", NetworkDirection::Inbound, true, 6, true,
     443, 443, false, 0, 0, L"SYSTEM"},
};

std::shared_ptr<NetworkRule> BuildRule(const RuleRow& row) {
  std::shared_ptr<NetworkRule> rule;
  if (row.use_remote_port)
    rule = std::make_shared<NetworkRule>(
        row.name, row.direction, row.use_protocol, row.protocol, row.use_local_port,
        PortRange(row.local_min, row.local_max), true, PortRange(row.remote_min, row.remote_max));
  else if (row.use_local_port)
    rule = std::make_shared<NetworkRule>(row.name, row.direction, row.use_protocol, row.protocol,
                                         true, PortRange(row.local_min, row.local_max));
  else
    rule = std::make_shared<NetworkRule>(row.name, row.direction, row.use_protocol, row.protocol);
  if (row.application) {
    rule->UseApplications = true;
    rule->Applications = {row.application};
  }
  return rule;
}

}  // namespace

std::shared_ptr<NetworkProfile> CreateDefaultNetworkProfile(std::uint32_t id) {
  if (id >= std::size(kProfiles)) return nullptr;
  RecordList<NetworkRule> rules;
  for (const RuleRow& row : kRules)
    if (row.profile == id) rules.push_back(BuildRule(row));
  const ProfileRow& profile = kProfiles[id];
  return std::make_shared<NetworkProfile>(profile.name, profile.description, std::move(rules));
}

}  // namespace VELTA::Settings
