#pragma once
// A share: one local file offered to peers of our own client. Its metainfo is made by hashing the
// file; the share is announced to the operator's tracker until the tracker confirms it, and
// greetings, interest, metainfo and block requests are answered as a finished download answers
// them.
#include <cstdint>
#include <string>
#include <vector>

#include "hawser/p2p_task.h"
#include "hawser/rate_meter.h"

namespace hawser {

// Makes the task manager build shares.
void RegisterSeedTaskFactory();

// A task's own UDP link to the rendezvous server; none when it cannot be made.
std::shared_ptr<CSocketBase> TrackerConnection(CTaskBase* task);

// The announcement (0x1004) of a task's content to the operator's tracker: scrambled for the
// task's tracker link, plain for a one-shot link.
std::vector<uint8_t> PublishMessageOf(CTaskBase& task, bool scrambled);
// Hands the scrambled announcement to the task's tracker link, made when missing; the link sends
// it again until the tracker answers. False when there is no link to hand it to.
bool SendPublishOverTrackerLink(CTaskBase& task);

class CSeedTask : public CP2PTask {
 public:
  // `publish`: announce the share (a new share); without it the share is never announced.
  CSeedTask(bool publish, const std::string& path);
  ~CSeedTask() override;

  int Start() override;
  void Resume() override;
  void Stop() override;
  void SaveConfig() override;
  void ForgetConfig() override {}
  // The shared file is the user's: nothing of it is ever deleted.
  void DeleteFiles() override {}
  void DeleteCopy() override;
  void PublishNow() override;
  int ConnectMore() override { return 0; }
  int ConnectFew() override { return 0; }
  int OnMessage(int type, const uint8_t* bytes, uint32_t length, CSocketBase* conn, int deferred) override;
  void DropPeer(CSocketBase* conn) override;
  void OnTick() override;
  int StatusWithPeers(uint8_t* record, uint32_t capacity) override {
    return FillStatusRecord(record, capacity, true, true);
  }
  int Status(uint8_t* record, uint32_t capacity) override {
    return FillStatusRecord(record, capacity, false, true);
  }

  bool Publishes() const { return publish_; }
  // Publish messages handed to a link so far (tracker link and one-shot links).
  uint32_t PublishSends() const { return publishSends_.load(); }

 private:
  // The scrambled announcement over the task's own link to the tracker, made when missing.
  void PublishOverTrackerLink();
  void OnPublishAnswer(CSocketBase* conn, const uint8_t* bytes, uint32_t length);

  bool publish_;
  CRateMeter downloadMeter_, uploadMeter_;
  std::atomic<uint32_t> publishSends_{0};
  uint32_t ticks_ = 0;
};

}  // namespace hawser
