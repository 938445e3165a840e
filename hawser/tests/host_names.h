#pragma once
// Host names that resolve to the addresses a test gives them, and no others, for as long as the
// object lives: the engine's own server names point into a test's namespace.
#include <arpa/inet.h>

#include <map>
#include <string>

#include "hawser/engine_utils.h"

namespace hawser::test {

class HostNames {
 public:
  HostNames() { SetHostResolver(Resolve); }
  ~HostNames() {
    SetHostResolver(nullptr);
    Table().clear();
  }
  HostNames(const HostNames&) = delete;
  HostNames& operator=(const HostNames&) = delete;

  void Add(const std::string& name, const std::string& dotted) { Table()[name] = inet_addr(dotted.c_str()); }

 private:
  static std::map<std::string, uint32_t>& Table() {
    static std::map<std::string, uint32_t> names;
    return names;
  }
  static bool Resolve(const std::string& host, uint32_t* addr) {
    auto it = Table().find(host);
    if (it == Table().end()) return false;
    *addr = it->second;
    return true;
  }
};

}  // namespace hawser::test
