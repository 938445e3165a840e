// A control's saved properties come from web pages (object parameters) and from host storage.
// The input is read both ways: as the stream form, and as NUL-separated name/value pairs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/com_persist.h"
#include "wavelumen/detached_actions.h"
#include "wavelumen/wavelumen_ctrl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wavelumen::DetachedActions actions;
  auto* ctrl = new wavelumen::CWavelumenCtrl(actions, nullptr, true);
  ctrl->Load(data, size);
  if (ctrl->state().url.size() > wavelumen::kMaxUrlBytes) __builtin_trap();

  plat::PropertyBag bag;
  std::string fields[2];
  int which = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      if (which == 1) bag.Write(fields[0], fields[1]), fields[0].clear(), fields[1].clear();
      which ^= 1;
    } else {
      fields[which].push_back(char(data[i]));
    }
  }
  ctrl->Load(bag);
  if (ctrl->state().url.size() > wavelumen::kMaxUrlBytes) __builtin_trap();
  // What it saves, it loads again to the same state.
  const std::string saved = ctrl->Save();
  const auto before = ctrl->state().url;
  ctrl->ResetState();
  if (ctrl->Load(reinterpret_cast<const uint8_t*>(saved.data()), saved.size()) != plat::S_OK)
    __builtin_trap();
  if (ctrl->state().url != before) __builtin_trap();
  ctrl->Release();
  return 0;
}
