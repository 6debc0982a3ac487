#include <winsock2.h>
#include <ws2tcpip.h>

#include <vector>

#include "platform/net.hpp"

namespace cuewire::net {

// Winsock's own list of the local addresses (SIO_ADDRESS_LIST_QUERY) keeps the program to
// ws2_32, which it imports already: IP Helper would be one more DLL to load.
std::vector<std::string> lanAddresses() {
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    return {};
  }
  std::vector<char> buffer(16 * 1024);
  DWORD length = 0;
  const int rc = ::WSAIoctl(s, SIO_ADDRESS_LIST_QUERY, nullptr, 0, buffer.data(), static_cast<DWORD>(buffer.size()),
                            &length, nullptr, nullptr);
  ::closesocket(s);
  if (rc != 0) {
    return {};
  }
  const auto* list = reinterpret_cast<const SOCKET_ADDRESS_LIST*>(buffer.data());
  std::vector<asio::ip::address_v4> found;
  for (INT i = 0; i < list->iAddressCount; ++i) {
    const SOCKET_ADDRESS& a = list->Address[i];
    if (a.lpSockaddr == nullptr || a.lpSockaddr->sa_family != AF_INET) {
      continue;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(a.lpSockaddr);
    found.emplace_back(ntohl(in->sin_addr.s_addr));
  }
  return lanAddressTexts(found);
}

} // namespace cuewire::net
