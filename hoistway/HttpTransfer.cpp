// HTTP PUT through libcurl's multi interface, driven by a loop of our own: every limit is
// measured on the platform clock, the cancel event is looked at on every turn, and the body is
// handed to libcurl one block of 4096 bytes at a time with the pause after each block, or
// unpaced in large reads that are still reported block by block. A session whose upload ended
// well goes back to the manager with its open connection, for the next upload to the server.
#include <curl/curl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>

#include "hoistway/CommTaskManager.h"
#include "hoistway/HttpAnswerHead.h"
#include "hoistway/Task.h"
#include "hoistway/UploadUrl.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "scrivener/TraceManager.h"

namespace hoistway {

namespace {

constexpr uint64_t kStepTimeoutMs = 60000;
constexpr size_t kHttpBlockSize = 4096;
constexpr long kNoSocketPollMs = 10;
// libcurl's timers up to this long (the next address to try, a transfer to run at once) are
// waited for in real time, as libcurl counts them. A longer one is its connect limit, which it
// keeps counting after the connect: it is waited for on the platform clock with our own limit.
constexpr long kRealTimerMaxMs = 1000;
// Unpaced, libcurl takes the body in pieces of this size: fewer reads, sends and wake-ups per
// byte, which leaves a busy server more of the machine when several uploads run at once.
constexpr long kUploadBufferSize = 512 * 1024;
// A kept connection idle for longer is not used again: a server may drop an idle connection
// just as the next request goes out on it, and servers give at least this much.
constexpr long kKeptConnectionMaxIdleS = 2;

class HttpUpload {
 public:
  HttpUpload(CTask& task, TransferContext& context) : task_(task), context_(context) {}
  ~HttpUpload() {
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (headers_) curl_slist_free_all(headers_);
  }

  void Run();

 private:
  enum class Outcome { kDone, kFailed, kCancelled };

  bool Setup();
  // One wait for sockets, the cancel, libcurl's own timer or the end of a pause.
  void Wait();
  // The failure code for the step the request is in.
  int StepFailure() const;
  int FailureOf(CURLcode result) const;
  void ReportProgress();
  void Finish(CURLcode result);
  // After a clean end: the session, with the connection libcurl keeps open, goes back to the
  // manager before the task says it is done, so that the upload started next finds it.
  void KeepSession();

  static size_t OnRead(char* buffer, size_t size, size_t count, void* self);
  static size_t OnHeader(char* buffer, size_t size, size_t count, void* self);
  static size_t OnBody(char* buffer, size_t size, size_t count, void* self);
  static int OnConnected(void* self, char*, char*, int, int);
  static int OnSeek(void* self, curl_off_t offset, int origin);
  static curl_socket_t OnOpenSocket(void* self, curlsocktype, curl_sockaddr* address);

  uint64_t Now() const { return plat::GetTickCount64(); }

  CTask& task_;
  TransferContext& context_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  CHttpAnswerHead head_;
  std::deque<uint64_t> blockEnds_;  // handed but not yet reported
  uint64_t handed_ = 0;
  uint64_t uploaded_ = 0;
  uint64_t reported_ = 0;  // the end of the last block reported; a resent body reports nothing twice
  uint64_t lastStep_ = 0;
  uint64_t pauseUntil_ = 0;
  bool pauseDue_ = false;
  bool paused_ = false;
  bool connected_ = false;
  bool bodyStarted_ = false;
  bool readFailed_ = false;
  bool noSocket_ = false;
};

size_t HttpUpload::OnRead(char* buffer, size_t size, size_t count, void* self) {
  auto* up = static_cast<HttpUpload*>(self);
  if (up->context_.CancelSignalled()) return CURL_READFUNC_ABORT;
  if (up->pauseDue_) {
    up->pauseDue_ = false;
    up->paused_ = true;
    up->pauseUntil_ = up->Now() + BlockPauseMs();
    return CURL_READFUNC_PAUSE;
  }
  const uint64_t left = up->context_.fileSize - up->handed_;
  if (left == 0) return 0;
  // One block per call while blocks are paced. Unpaced, as many whole blocks as libcurl has
  // room for go in one read and one send; each block is still reported on its own.
  const bool paced = BlockPauseMs() != 0;
  const size_t room = size * count;
  size_t want = room < kHttpBlockSize || paced ? std::min(room, kHttpBlockSize)
                                               : room / kHttpBlockSize * kHttpBlockSize;
  want = static_cast<size_t>(std::min<uint64_t>(want, left));
  const size_t got = std::fread(buffer, 1, want, up->context_.file);
  if (got == 0) {
    // Shorter than announced, or unreadable: the request cannot be completed honestly.
    CTraceManager::Instance()->Trace(3, "ReadFile failed, error %d\n", errno);
    up->readFailed_ = true;
    return CURL_READFUNC_ABORT;
  }
  for (size_t done = 0; done < got; done += kHttpBlockSize)
    up->blockEnds_.push_back(up->handed_ + std::min(got, done + kHttpBlockSize));
  up->handed_ += got;
  up->bodyStarted_ = true;
  up->lastStep_ = up->Now();
  up->pauseDue_ = paced;
  return got;
}

// The answer's body (an error page, a DAV listing) is not wanted; libcurl would write it to
// the program's standard output.
size_t HttpUpload::OnBody(char*, size_t size, size_t count, void*) { return size * count; }

size_t HttpUpload::OnHeader(char* buffer, size_t size, size_t count, void* self) {
  auto* up = static_cast<HttpUpload*>(self);
  up->lastStep_ = up->Now();
  return up->head_.AddLine(std::string_view(buffer, size * count)) ? size * count : 0;
}

int HttpUpload::OnConnected(void* self, char*, char*, int, int) {
  auto* up = static_cast<HttpUpload*>(self);
  up->connected_ = true;
  up->lastStep_ = up->Now();
  return CURL_PREREQFUNC_OK;
}

// libcurl sends the request again on a fresh connection when a kept one turned out closed
// before the answer: the body starts over.
int HttpUpload::OnSeek(void* self, curl_off_t offset, int origin) {
  auto* up = static_cast<HttpUpload*>(self);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > up->context_.fileSize ||
      std::fseek(up->context_.file, static_cast<long>(offset), SEEK_SET) != 0)
    return CURL_SEEKFUNC_FAIL;
  up->handed_ = static_cast<uint64_t>(offset);
  up->uploaded_ = std::min(up->uploaded_, up->handed_);
  up->blockEnds_.clear();
  up->pauseDue_ = false;
  return CURL_SEEKFUNC_OK;
}

curl_socket_t HttpUpload::OnOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
  curl_socket_t s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (s == CURL_SOCKET_BAD) static_cast<HttpUpload*>(self)->noSocket_ = true;
  return s;
}

bool HttpUpload::Setup() {
  multi_ = task_.Manager()->HttpSessions().Take();
  if (multi_ == nullptr) multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  if (!multi_ || !easy_) return false;
  const UploadUrl& url = context_.url;
  // The port of the address is not used: uploads go to port 80.
  const std::string target = "http://" + url.host + ":80" + EncodeRequestPath(url.path);
  headers_ = curl_slist_append(nullptr, "Expect:");
  bool ok = curl_easy_setopt(easy_, CURLOPT_URL, target.c_str()) == CURLE_OK;
  curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_USERAGENT, "test");
  curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(context_.fileSize));
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &HttpUpload::OnRead);
  curl_easy_setopt(easy_, CURLOPT_READDATA, this);
  curl_easy_setopt(easy_, CURLOPT_SEEKFUNCTION, &HttpUpload::OnSeek);
  curl_easy_setopt(easy_, CURLOPT_SEEKDATA, this);
  curl_easy_setopt(easy_, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
  curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, kKeptConnectionMaxIdleS);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &HttpUpload::OnHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &HttpUpload::OnBody);
  curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &HttpUpload::OnConnected);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &HttpUpload::OnOpenSocket);
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kStepTimeoutMs));
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http");
  if (!context_.user.empty()) {
    curl_easy_setopt(easy_, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(easy_, CURLOPT_USERNAME, context_.user.c_str());
    curl_easy_setopt(easy_, CURLOPT_PASSWORD, context_.password.c_str());
  }
  return ok && curl_multi_add_handle(multi_, easy_) == CURLM_OK;
}

int HttpUpload::StepFailure() const {
  if (!connected_) return e_TaskConnectFailed;
  if (!bodyStarted_ && context_.fileSize != 0) return e_TaskSendRequestFailed;
  if (uploaded_ < context_.fileSize) return e_TaskInetWriteFileFailed;
  return e_TaskEndRequestFailed;
}

int HttpUpload::FailureOf(CURLcode result) const {
  if (readFailed_ || result == CURLE_READ_ERROR) return e_TaskReadLocalFileFailed;
  if (head_.Broken()) return e_TaskEndRequestFailed;
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_URL_MALFORMAT:
      return noSocket_ ? e_TaskInetOpenFailed : e_TaskConnectFailed;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
      return e_TaskInetOpenFailed;
    default:
      return StepFailure();
  }
}

void HttpUpload::ReportProgress() {
  curl_off_t sent = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK &&
      static_cast<uint64_t>(sent) > uploaded_) {
    uploaded_ = static_cast<uint64_t>(sent);
    lastStep_ = Now();
  }
  while (!blockEnds_.empty() && uploaded_ >= blockEnds_.front()) {
    if (blockEnds_.front() > reported_) {
      reported_ = blockEnds_.front();
      task_.OnBlockTransmitSuc(reported_);
    }
    blockEnds_.pop_front();
  }
}

void HttpUpload::Wait() {
  const uint64_t now = Now();
  const uint64_t deadline = lastStep_ + kStepTimeoutMs;
  uint64_t ourMs = deadline > now ? deadline - now : 0;
  if (paused_) {
    const uint64_t pauseMs = pauseUntil_ > now ? pauseUntil_ - now : 0;
    // The pause sends nothing; only a cancel ends it early.
    plat::WaitForSingleObject(context_.cancelEvent, static_cast<plat::DWORD>(std::min(pauseMs, ourMs)));
    return;
  }
  long curlMs = -1;
  curl_multi_timeout(multi_, &curlMs);
  if (curlMs == 0 || ourMs == 0) return;
  fd_set reads, writes, errors;
  FD_ZERO(&reads);
  FD_ZERO(&writes);
  FD_ZERO(&errors);
  int maxFd = -1;
  curl_multi_fdset(multi_, &reads, &writes, &errors, &maxFd);
  pollfd fds[8];
  nfds_t n = 0;
  fds[n++] = pollfd{context_.wakeFd, POLLIN, 0};
  for (int fd = 0; fd <= maxFd && n < std::size(fds); ++fd) {
    short events = 0;
    if (FD_ISSET(fd, &reads)) events |= POLLIN;
    if (FD_ISSET(fd, &writes)) events |= POLLOUT;
    if (events) fds[n++] = pollfd{fd, events, 0};
  }
  // A short look while libcurl has no socket to show runs on real time too.
  if (maxFd < 0 && (curlMs < 0 || curlMs > kNoSocketPollMs)) curlMs = kNoSocketPollMs;
  if (curlMs > 0 && static_cast<uint64_t>(curlMs) < ourMs && curlMs <= kRealTimerMaxMs) {
    ::poll(fds, n, static_cast<int>(curlMs));
    return;
  }
  // Never a long wait in real time: our limit runs on the platform clock, which may pass it
  // first, and is looked at again only after the wait.
  if (curlMs > 0) ourMs = std::min(ourMs, static_cast<uint64_t>(curlMs));
  plat::FdSet readSet, writeSet;
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].events & POLLIN) plat::FdSetAdd(fds[i].fd, &readSet);
    if (fds[i].events & POLLOUT) plat::FdSetAdd(fds[i].fd, &writeSet);
  }
  timeval tv{static_cast<time_t>(ourMs / 1000), static_cast<suseconds_t>((ourMs % 1000) * 1000)};
  plat::select(0, &readSet, writeSet.fd_count ? &writeSet : nullptr, nullptr, &tv);
}

void HttpUpload::Run() {
  CTraceManager* trace = CTraceManager::Instance();
  if (!Setup()) {
    trace->Trace(0, "InternetOpen failed, error %d", 0);
    task_.OnTaskFailed(e_TaskInetOpenFailed, true);
    return;
  }
  trace->Trace(0, "InternetOpen suc\n");
  lastStep_ = Now();
  for (;;) {
    if (context_.CancelSignalled() || task_.IsCancelling()) {
      task_.OnTaskCanceled();
      return;
    }
    if (paused_ && Now() >= pauseUntil_) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    int running = 0;
    const uint64_t before = uploaded_;
    curl_multi_perform(multi_, &running);
    ReportProgress();
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        Finish(msg->data.result);
        return;
      }
    }
    // A complete answer decides, even one that came while the body was still going.
    if (head_.Complete() && head_.Status() >= 300) {
      Finish(CURLE_OK);
      return;
    }
    if (Now() >= lastStep_ + kStepTimeoutMs) {
      const int code = StepFailure();
      if (code == e_TaskEndRequestFailed) trace->Trace(0, "HttpEndRequest failed, error %d\n", 0);
      task_.OnTaskFailed(code, true);
      return;
    }
    // While the body flows, the socket had room a moment ago: no wait before the next block.
    if (uploaded_ == before || paused_) Wait();
  }
}

void HttpUpload::Finish(CURLcode result) {
  CTraceManager* trace = CTraceManager::Instance();
  if (context_.CancelSignalled() || task_.IsCancelling()) {
    task_.OnTaskCanceled();
    return;
  }
  if (!head_.Complete() || head_.Broken()) {
    trace->Trace(0, "HttpSendRequestEx failed, error %d\n", static_cast<int>(result));
    task_.OnTaskFailed(FailureOf(result), true);
    return;
  }
  const int status = head_.Status();
  trace->Trace(0, " OnHttpResponse Status:   %d\n", status);
  if (status >= 200 && status <= 205) {
    ReportProgress();
    if (result == CURLE_OK) KeepSession();
    if (context_.fileSize == 0) task_.OnBlockTransmitSuc(0);
    task_.OnTaskSuc();
  } else if (status == 401 || status == 407) {
    task_.OnAuthFail();
  } else {
    task_.OnTaskFailed(e_TaskServerRefused, true);
  }
}

void HttpUpload::KeepSession() {
  curl_multi_remove_handle(multi_, easy_);
  curl_easy_cleanup(easy_);
  easy_ = nullptr;
  task_.Manager()->HttpSessions().Give(multi_);
  multi_ = nullptr;
}

std::once_flag g_curlInit;

}  // namespace

void RunHttpTransfer(CTask& task, TransferContext& context) {
  std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpUpload upload(task, context);
  upload.Run();
}

}  // namespace hoistway
