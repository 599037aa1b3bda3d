// How the central server's client reaches the server: directly, through the
// proxy server of the Connection section, or through the host's proxy looked
// up per request with the proxy provider, whose credentials it asks for when
// the proxy demands them.
#pragma once

#include <string>

#include "tool/http/proxied_client.h"

namespace VELTA::Settings {
struct OrsaServerSettings;
}

namespace VELTA::BL {

class SystemMonitorAgent;

// The registry value DisableProxyORSA; read again for every client.
bool ReadProxyDisabled();

// The proxy order of the Connection section (14), read anew at each call.
// `specified` tells whether an explicit proxy server was given.
http::proxy_choice MakeProxy(SystemMonitorAgent& agent,
                             const Settings::OrsaServerSettings& settings, bool& specified);

// The per-request resolution: the host's proxy from the proxy provider;
// false (direct) when it has none. Never throws.
bool ResolveAutoProxy(SystemMonitorAgent& agent, const std::wstring& url,
                      http::proxy_answer& answer);

// The credentials for a proxy that demanded them: the stored ones, else the
// console user's answer to the prompt; empty when there are none. Never
// throws.
http::proxy_credentials ResolveProxyCredentials(SystemMonitorAgent& agent,
                                                const std::wstring& target,
                                                const std::wstring& proxy);

}  // namespace VELTA::BL
