/*
 * The redirect count is checked on the calling thread; the rest runs as a job on the manager,
 * which looks the task up again, resolves the target and opens an announce connection that carries
 * the raised count.
 */
#include "hawser/announce_redirect.h"

#include <memory>

#include "hawser/engine_utils.h"
#include "hawser/metainfo.h"
#include "hawser/peer_record.h"
#include "hawser/task_manager.h"
#include "hawser/tcp_connections.h"

namespace hawser {

void FollowAnnounceRedirect(CTaskMgr& mgr, uint32_t taskNumber, const std::string& target, int followed) {
  // Counts 0 to 4 go on; a count of 5 is logged and dropped.
  if (followed >= kMaxAnnounceRedirects) {
    EngineLog("task %u: redirect to %s not followed, %d redirects in a row", taskNumber, target.c_str(),
              followed);
    return;
  }
  mgr.PostManagerJob([&mgr, taskNumber, target, followed] {
    // The job carries the task number, not a pointer, so a task removed or stopped in the meantime
    // ends it here.
    std::shared_ptr<CTaskBase> task = mgr.FindTaskByNumber(taskNumber);
    if (!task || task->GetRunState() == kRunStopped) return;
    uint32_t address = 0;
    uint16_t port = 0;
    if (ParseUrl(target, &address, &port) != 0 || address == 0 || port == 0) {
      EngineLog("task %u: the redirect target %s cannot be reached", taskNumber, target.c_str());
      return;
    }
    // Done before connecting, so a failed connect does not undo it.
    if (CMetainfo* m = task->Metainfo()) m->AddTracker(target, false);
    auto tracker =
        std::make_unique<CPeerRecord>(address, port, 0, reinterpret_cast<const uint8_t*>(kTrackerPeerId));
    std::shared_ptr<CSocketBase> conn = mgr.CreateConnection(kKindAnnounce, std::move(tracker), task.get());
    if (!conn) return;
    // Read only when the reply is in, long after the connect started.
    static_cast<CAnnounceConnection*>(conn.get())->redirectsFollowed = followed + 1;
    task->AddConnection(conn.get());
  });
}

}  // namespace hawser
