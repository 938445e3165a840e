// The hardware address of a network adapter as the reader shows it.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "keelson/Keelson.h"
#include "scrivener/SafeFormat.h"

namespace {

struct Adapter {
  unsigned index;
  unsigned char address[6];
};

// Non-loopback interfaces with a six-byte hardware address, in interface index order.
std::vector<Adapter> Adapters() {
  std::vector<Adapter> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET || (it->ifa_flags & IFF_LOOPBACK))
      continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    if (link->sll_halen != 6) continue;
    Adapter a{static_cast<unsigned>(link->sll_ifindex), {}};
    std::memcpy(a.address, link->sll_addr, 6);
    out.push_back(a);
  }
  freeifaddrs(list);
  std::sort(out.begin(), out.end(), [](const Adapter& a, const Adapter& b) { return a.index < b.index; });
  return out;
}

}  // namespace

int GetMac_One(char* buf, int lana) {
  if (buf == nullptr || lana < 0) return 0;
  const auto adapters = Adapters();
  if (static_cast<size_t>(lana) >= adapters.size()) return 0;
  const unsigned char* a = adapters[lana].address;
  // The separators are the full-width hyphen in GBK.
  SafeFormat(buf, 18, "%02X%02X\xA3\xAD%02X%02X\xA3\xAD%02X%02X\n", a[0], a[1], a[2], a[3], a[4], a[5]);
  return 1;
}

int GetMacAddr(char* buf) { return GetMac_One(buf, 0); }
