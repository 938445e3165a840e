#pragma once
// Following a tracker's redirect: the new tracker's name is looked up on the manager thread
// (never on a dispatcher thread, where a slow lookup would stall every connection it serves),
// and a chain of redirects ends after a few.
#include <cstdint>
#include <string>

namespace hawser {

class CTaskMgr;

constexpr int kMaxAnnounceRedirects = 5;
// Peer id of the records made for trackers and the peers they list.
constexpr char kTrackerPeerId[] = "BT00001-000000000000";

// Announces task `taskNumber` to `target` ("http://host[:port]") from the manager thread, unless
// `followed` redirects already led here.
void FollowAnnounceRedirect(CTaskMgr& mgr, uint32_t taskNumber, const std::string& target, int followed);

}  // namespace hawser
