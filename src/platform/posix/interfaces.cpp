#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "platform/net.hpp"

namespace cuewire::net {

std::vector<std::string> lanAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return {};
  }
  std::vector<asio::ip::address_v4> found;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without carrier (a bridge with nothing on it, an unplugged cable) reaches
    // nobody: up and running only.
    const unsigned wanted = IFF_UP | IFF_RUNNING;
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & wanted) != wanted ||
        (i->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    found.emplace_back(ntohl(in->sin_addr.s_addr));
  }
  ::freeifaddrs(list);
  return lanAddressTexts(found);
}

} // namespace cuewire::net
