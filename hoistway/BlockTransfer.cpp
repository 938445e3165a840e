// The block protocol transfer: a start frame, then the file in blocks of 4096 bytes, each
// answered before the next goes; a block whose attempt fails goes again once on a connection
// taken afresh from the pool.
#include <cstring>
#include <vector>

#include "hoistway/BlockProtocol.h"
#include "hoistway/CommTaskManager.h"
#include "hoistway/Task.h"
#include "scrivener/TraceManager.h"

namespace hoistway {

namespace {

// Counts the first send too, so a block goes out at most twice.
constexpr int kBlockAttempts = 2;

// Reads one answer whole, by the length its header gives; empty when that fails.
std::vector<unsigned char> ReadAnswer(CBlockingSocket& socket) {
  std::vector<unsigned char> answer(CCommFrame::kHeaderSize);
  if (socket.ReceiveExact(answer.data(), answer.size()) != answer.size()) return {};
  const uint32_t length = AnswerLength(answer.data(), answer.size());
  if (length == 0) {
    // Nothing after a header like that can be told apart from the next answer.
    socket.CloseSocket();
    return {};
  }
  // Growing the vector keeps the header in front, so the caller parses a complete frame. A length
  // that got this far is at least 20, so taking off the 10 header bytes cannot wrap: an answer of
  // 30 leaves 20 to read.
  answer.resize(length);
  const size_t rest = length - CCommFrame::kHeaderSize;
  if (socket.ReceiveExact(answer.data() + CCommFrame::kHeaderSize, rest) != rest) return {};
  return answer;
}

bool SendFrame(CBlockingSocket& socket, const CCommFrame& frame) {
  uint32_t length = 0;
  const unsigned char* bytes = frame.GetFrameBuffer(length);
  return socket.SendAll(bytes, length);
}

}  // namespace

// Each exit that still holds a socket gives it back first and then reports one outcome to the
// task.
void RunBlockTransfer(CTask& task, TransferContext& context) {
  CTraceManager* trace = CTraceManager::Instance();
  CMorvexTPSockPool& pool = task.Manager()->SockPool();
  const std::string& host = context.url.host;
  CBlockingSocket* socket = nullptr;
  // Waits on the socket end when the task is cancelled.
  auto allocate = [&] {
    socket = pool.AllocateAConnectedSocket(host.c_str());
    if (socket) socket->SetCancelFd(context.wakeFd);
  };
  // The cancel descriptor comes off before the socket returns to the pool, because the next user
  // of the socket must not have its waits ended by this task's cancel.
  auto giveBack = [&] {
    if (socket) socket->SetCancelFd(-1);
    pool.ReleaseSocket(socket);
    socket = nullptr;
  };
  allocate();
  // Tested before the null check, so that an allocation that came back empty during a cancel ends
  // as cancelled and not as a connect failure.
  if (task.IsCancelling()) {
    giveBack();
    task.OnTaskCanceled();
    return;
  }
  if (socket == nullptr) {
    trace->Trace(3, "DoTaskMorvexTP Failed AllocateAConnectedSocket NULL\n");
    task.OnTaskFailed(e_TaskConnectFailed, true);
    return;
  }

  uint32_t session = 0;
  {
    auto start = BuildStartFrame(context.url.path, context.fileSize);
    std::vector<unsigned char> answer;
    if (start && SendFrame(*socket, *start)) answer = ReadAnswer(*socket);
    // The answer stays empty when the frame could not be built, sent or answered, so this one test
    // covers those cases as well as a whole answer that is too short, such as one of 24 bytes.
    if (answer.size() < kStartAnswerSize) {
      trace->Trace(3, "DoTaskMorvexTP ReadBlock  data fail\n");
      giveBack();
      task.OnTaskFailed(e_TaskOpenRequestFailed, true);
      return;
    }
    if (task.IsCancelling()) {
      giveBack();
      task.OnTaskCanceled();
      return;
    }
    if (!ParseStartAnswer(answer.data(), answer.size(), session)) {
      giveBack();
      task.OnTaskFailed(e_TaskOpenRequestFailed, true);
      return;
    }
  }

  std::vector<unsigned char> block(kBlockSize);
  uint64_t total = 0;
  for (uint32_t index = 0;; ++index) {
    // A short read without an error is the end of the file. A file of 10000 bytes goes as 4096,
    // 4096 and 1808.
    const size_t got = std::fread(block.data(), 1, block.size(), context.file);
    if (got < block.size() && std::ferror(context.file)) {
      trace->Trace(3, "ReadFile failed, error %d\n", errno);
      giveBack();
      task.OnTaskFailed(e_TaskReadLocalFileFailed, true);
      return;
    }
    if (task.IsCancelling()) {
      giveBack();
      task.OnTaskCanceled();
      return;
    }
    // Built once per block, so a second attempt repeats the same session, index and bytes on the
    // other connection.
    auto frame = BuildBlockFrame(session, index, block.data(), static_cast<uint32_t>(got));
    bool delivered = false;
    for (int attempt = 0; frame && attempt < kBlockAttempts && !delivered; ++attempt) {
      if (attempt > 0) {
        giveBack();
        // A cancel cuts socket waits short, which looks like a failed attempt; this test ends the
        // task before another connection is taken.
        if (task.IsCancelling()) {
          task.OnTaskCanceled();
          return;
        }
        allocate();
        if (socket == nullptr) break;
      }
      if (!SendFrame(*socket, *frame)) continue;
      if (task.IsCancelling()) {
        giveBack();
        task.OnTaskCanceled();
        return;
      }
      std::vector<unsigned char> answer = ReadAnswer(*socket);
      // An answer with a non-zero status counts as a failed attempt, just like a missing one.
      delivered = !answer.empty() && BlockAnswerAccepts(answer.data(), answer.size());
    }
    if (!delivered) {
      giveBack();
      task.OnTaskFailed(e_TaskInetWriteFileFailed, true);
      return;
    }
    if (task.IsCancelling()) {
      giveBack();
      task.OnTaskCanceled();
      return;
    }
    total += got;
    task.OnBlockTransmitSuc(total);
    // The size test spares an empty last block: 8192 bytes end after index 1.
    if (total >= context.fileSize || got < block.size()) break;
  }
  giveBack();
  task.OnTaskSuc();
}

}  // namespace hoistway
