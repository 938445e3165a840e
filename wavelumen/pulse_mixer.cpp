/*
 * Reads and sets the volume of the default sink through PulseAudio's threaded main loop, turning
 * its asynchronous requests into calls with a deadline. A call connects if needed, asks for the
 * sink and may then set a volume on it. Callbacks on the loop's thread fill a Reply and signal one
 * event, which the caller's thread waits on. The loop's lock guards the context and a pending
 * reply, and a mutex keeps two calls from sharing the event.
 */
#include "wavelumen/pulse_mixer.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "platform/clock.h"
#include "platform/sync.h"

namespace wavelumen {

// Rounds down: 32768 stays 32768, 65534 stays 65534, and 65535 becomes PA_VOLUME_NORM, 65536.
// Larger input is cut to 65535 first.
uint32_t CPulseMixer::ToServer(uint32_t value) {
  return uint32_t(uint64_t(std::min(value, kMaximum)) * PA_VOLUME_NORM / kMaximum);
}

// Rounds up to undo ToServer: (65534 * 65535 + 65535) / 65536 gives 65534 again. Sinks amplified
// beyond 100 % read as 65535; their product needs the 64 bits.
uint32_t CPulseMixer::FromServer(uint32_t volume) {
  return uint32_t(
      std::min<uint64_t>(kMaximum, (uint64_t(volume) * kMaximum + PA_VOLUME_NORM - 1) / PA_VOLUME_NORM));
}

namespace {

// What one request learns; written by the server thread's callbacks under the loop's lock.
struct Reply {
  plat::HANDLE wake;
  bool done = false;
  bool ok = false;
  uint32_t index = 0;
  pa_cvolume volume{};
  pa_channel_map map{};
};

// Runs with info set for a sink found, then with info null at the end or on an error. The first
// sink is copied, as info is gone after the callback; if none came, ok stays false.
void OnSink(pa_context*, const pa_sink_info* info, int /*eol*/, void* data) {
  auto* r = static_cast<Reply*>(data);
  if (info) {
    if (!r->ok) {
      r->ok = true;
      r->index = info->index;
      r->volume = info->volume;
      r->map = info->channel_map;
    }
    return;
  }
  r->done = true;
  plat::SetEvent(r->wake);
}

void OnSuccess(pa_context*, int success, void* data) {
  auto* r = static_cast<Reply*>(data);
  r->ok = success != 0;
  r->done = true;
  plat::SetEvent(r->wake);
}

bool OnLeft(pa_channel_position_t p) {
  return p == PA_CHANNEL_POSITION_FRONT_LEFT || p == PA_CHANNEL_POSITION_REAR_LEFT ||
         p == PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER || p == PA_CHANNEL_POSITION_SIDE_LEFT ||
         p == PA_CHANNEL_POSITION_TOP_FRONT_LEFT || p == PA_CHANNEL_POSITION_TOP_REAR_LEFT;
}

bool OnRight(pa_channel_position_t p) {
  return p == PA_CHANNEL_POSITION_FRONT_RIGHT || p == PA_CHANNEL_POSITION_REAR_RIGHT ||
         p == PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER || p == PA_CHANNEL_POSITION_SIDE_RIGHT ||
         p == PA_CHANNEL_POSITION_TOP_FRONT_RIGHT || p == PA_CHANNEL_POSITION_TOP_REAR_RIGHT;
}

constexpr const char* kDefaultSink = "@DEFAULT_SINK@";

}  // namespace

struct CPulseMixer::Impl {
  std::string server;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;  // under the loop's lock
  // Resets itself when a wait takes it and stays set until then, so a signal sent between a check
  // and the wait is not lost.
  plat::HANDLE wake = plat::CreateEvent(nullptr, false, false, nullptr);
  // One call at a time: the wake-up event serves one waiter.
  std::mutex calls;

  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  static void OnState(pa_context*, void* data) { plat::SetEvent(static_cast<Impl*>(data)->wake); }

  // Call with the loop's lock held. The callback is removed first, so that disconnecting does not
  // signal the event for a context being dropped.
  void DropContext() {
    if (!context) return;
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
  }

  // Waits on the platform clock until `done` holds (true), the connection fails or the
  // deadline passes (false). `done` is read under the loop's lock.
  bool Wait(const std::function<bool()>& done, uint64_t deadline) {
    // The wait is outside the lock, or the loop's thread could not run the callbacks. A signal
    // left from an earlier request costs just one more turn, because `done` decides. It is tested
    // before the connection, so a reply that came just before a break still counts.
    for (;;) {
      bool finished, good;
      {
        Lock lock(loop);
        finished = done();
        good = context && PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
      }
      if (finished) return true;
      if (!good) return false;
      const uint64_t now = plat::GetTickCount64();
      if (now >= deadline) return false;
      plat::WaitForSingleObject(wake, plat::DWORD(deadline - now));
    }
  }

  bool Connect(uint64_t deadline) {
    {
      Lock lock(loop);
      if (context && pa_context_get_state(context) == PA_CONTEXT_READY) return true;
      DropContext();
      context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Wavelumen");
      if (!context) return false;
      pa_context_set_state_callback(context, &Impl::OnState, this);
      if (pa_context_connect(context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                             nullptr) < 0) {
        DropContext();
        return false;
      }
    }
    return Wait([this] { return context && pa_context_get_state(context) == PA_CONTEXT_READY; }, deadline);
  }

  // Starts a request under the lock and waits for its reply; one that does not come in time is
  // cancelled, so that its callback never touches `reply` afterwards.
  bool Run(const std::function<pa_operation*(pa_context*)>& start, Reply& reply, uint64_t deadline) {
    reply.wake = wake;
    pa_operation* op;
    {
      Lock lock(loop);
      op = context ? start(context) : nullptr;
    }
    if (!op) return false;
    const bool done = Wait([&reply] { return reply.done; }, deadline);
    // Reading ok and releasing the operation need the lock. A reply landing after the deadline but
    // before this point still makes the call fail.
    Lock lock(loop);
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done && reply.ok;
  }

  bool DefaultSink(Reply& sink, uint64_t deadline) {
    if (!Connect(deadline)) return false;
    return Run(
        [&sink](pa_context* c) { return pa_context_get_sink_info_by_name(c, kDefaultSink, &OnSink, &sink); },
        sink, deadline);
  }

  bool SetSink(const Reply& sink, const pa_cvolume& volume, uint64_t deadline) {
    Reply set;
    return Run(
        [&](pa_context* c) {
          // By index, so the volume goes to the sink just read even if the default changes
          // meanwhile.
          return pa_context_set_sink_volume_by_index(c, sink.index, &volume, &OnSuccess, &set);
        },
        set, deadline);
  }

  // One call of the mixer: the default sink as it is now and, with `change`, the volume that
  // `change` makes of it set on that sink, all within kCallMs.
  bool Call(Reply& sink, const std::function<pa_cvolume(const Reply&)>& change) {
    std::lock_guard<std::mutex> serial(calls);
    // One deadline for all steps: if connecting takes 300 ms, 200 are left for the lookup and the
    // set.
    const uint64_t deadline = plat::GetTickCount64() + kCallMs;
    if (!DefaultSink(sink, deadline)) return false;
    return !change || SetSink(sink, change(sink), deadline);
  }
};

CPulseMixer::CPulseMixer(const std::string& server) : impl_(std::make_unique<Impl>()) {
  impl_->server = server;
  impl_->loop = pa_threaded_mainloop_new();
  if (!impl_->loop) return;
  pa_threaded_mainloop_set_name(impl_->loop, "wavelumen-pulse");
  if (pa_threaded_mainloop_start(impl_->loop) < 0) {
    pa_threaded_mainloop_free(impl_->loop);
    impl_->loop = nullptr;
    return;
  }
  Reply sink;
  // Decided once: a mixer without a sink here stays unavailable, while one that loses its server
  // later tries to connect again at the next call.
  available_ = impl_->DefaultSink(sink, plat::GetTickCount64() + kCallMs);
}

CPulseMixer::~CPulseMixer() {
  if (!impl_->loop) return;
  {
    Impl::Lock lock(impl_->loop);
    impl_->DropContext();
  }
  // Needs the lock released: it waits for the loop's thread to end, which may itself be waiting
  // for that lock.
  pa_threaded_mainloop_stop(impl_->loop);
  pa_threaded_mainloop_free(impl_->loop);
}

bool CPulseMixer::GetUniform(uint32_t& value) {
  Reply sink;
  if (!available_ || !impl_->Call(sink, nullptr)) return false;
  value = FromServer(pa_cvolume_max(&sink.volume));
  return true;
}

bool CPulseMixer::SetUniform(uint32_t value) {
  Reply sink;
  return available_ && impl_->Call(sink, [value](const Reply& s) {
    pa_cvolume volume;
    pa_cvolume_set(&volume, s.volume.channels, ToServer(value));
    return volume;
  });
}

bool CPulseMixer::GetLeftRight(uint32_t& left, uint32_t& right) {
  Reply sink;
  if (!available_ || !impl_->Call(sink, nullptr)) return false;
  pa_volume_t l = 0, r = 0;
  bool sides = false;
  for (unsigned c = 0; c < sink.volume.channels && c < sink.map.channels; ++c) {
    if (OnLeft(sink.map.map[c])) l = std::max(l, sink.volume.values[c]), sides = true;
    if (OnRight(sink.map.map[c])) r = std::max(r, sink.volume.values[c]), sides = true;
  }
  // A mono sink has no side, so its loudest channel stands for both.
  if (!sides) l = r = pa_cvolume_max(&sink.volume);
  left = FromServer(l);
  right = FromServer(r);
  return true;
}

bool CPulseMixer::SetLeftRight(uint32_t left, uint32_t right) {
  Reply sink;
  return available_ && impl_->Call(sink, [left, right](const Reply& s) {
    pa_cvolume volume;
    // Every channel gets the louder side first; the balance then lowers the other. 60000 and 30000
    // give 0.5 - 1 = -0.5, which halves the right; swapped, +0.5 halves the left. Unequal values
    // make the divisor at least 1, and a channel map that cannot balance keeps the louder value
    // throughout.
    pa_cvolume_set(&volume, s.volume.channels, ToServer(std::max(left, right)));
    // The balance moves every channel of a side, not only the first two of the line.
    if (left != right && pa_channel_map_can_balance(&s.map)) {
      const float balance =
          left > right ? float(right) / float(left) - 1.0f : 1.0f - float(left) / float(right);
      pa_cvolume_set_balance(&volume, &s.map, balance);
    }
    return volume;
  });
}

}  // namespace wavelumen
