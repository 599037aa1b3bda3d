// The connections the host lends the cloud-client modules (see
// qel/interfaces/client_services.h), over the platform's sockets and TLS.
#pragma once

#include "qel/interfaces/client_services.h"

namespace qel_env {

ozu::result_t OpenTlsChannel(const char* host, std::uint16_t port,
                             const ozu::types::vector_t<std::uint8_t>* pins,
                             std::uint32_t pin_count, std::uint32_t timeout_ms,
                             qel::host::IChannel** out);
ozu::result_t OpenDatagramChannel(const char* host, std::uint16_t port, qel::host::IChannel** out);

}  // namespace qel_env
