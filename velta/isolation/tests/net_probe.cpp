// Another program of the simulated machine: for each "address:port" given,
// a TCP connect through the Winsock substitute, one line each with 0 or the
// WSA error the connect failed with.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/net/winsock.h"

namespace net = platform::net;

int main(int argc, char** argv) {
  net::WSADATA data{};
  if (net::WSAStartup(0x0202, &data) != 0) return 2;
  for (int i = 1; i < argc; ++i) {
    const std::string target = argv[i];
    const std::size_t colon = target.rfind(':');
    if (colon == std::string::npos) return 2;
    net::SOCKADDR_IN to{};
    to.sin_family = net::AF_INET_WS;
    to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(target.c_str() + colon + 1)));
    if (::inet_pton(AF_INET, target.substr(0, colon).c_str(), &to.sin_addr.S_addr) != 1) return 2;
    const net::SOCKET s = net::socket(net::AF_INET_WS, net::SOCK_STREAM_WS, net::IPPROTO_TCP_WS);
    if (s == net::INVALID_SOCKET) return 2;
    const int rc = net::connect(s, reinterpret_cast<const net::SOCKADDR*>(&to), sizeof to);
    std::printf("%d\n", rc == 0 ? 0 : net::WSAGetLastError());
    std::fflush(stdout);
    net::closesocket(s);
  }
  net::WSACleanup();
  return 0;
}
