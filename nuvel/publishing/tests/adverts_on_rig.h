#pragma once
// Video publishing's advertising side as the reader makes it, against the operator emulator:
// the core proxy's video-link entries bound to the advertising library linked into the test,
// and the upload passport asked of that library. Every call runs on the node rig's GUI thread,
// where the library's requests pump while they wait; the caller's thread moves the clock.
#include <cstdint>
#include <string>

#include "nuvel/publishing/tests/fake_publish_host.h"
#include "nuvel/reader/core_proxy.h"
#include "rosterly/tests/node_rig.h"

namespace publishing::test {

// Binds `proxy`'s video-link calls to the library on `rig`'s GUI thread; one rig at a time,
// until UnbindAdverts.
void BindAdvertsOnRig(TCoreProxy& proxy, rosterly_test::NodeRig& rig);
void UnbindAdverts(TCoreProxy& proxy);

// A publish host whose passport comes from the advertising library; the rest is recorded.
class RigPassportHost : public FakePublishHost {
 public:
  explicit RigPassportHost(rosterly_test::NodeRig& rig) : rig_(rig) {}
  int GetUploadPassport(int32_t company, int32_t paper, const std::string& nameGbk,
                        const std::string& passwordGbk, int32_t& passport) override;

 private:
  rosterly_test::NodeRig& rig_;
};

}  // namespace publishing::test
