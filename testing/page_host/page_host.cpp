// A web page's host for the player control, as a browser runs one: the program calls itself
// "iexplore", finds the control's class by its ProgID in the registry, loads its server, hands it
// the object tag's parameters through IPersistPropertyBag and activates it in place in a window
// of the page. What the viewer sees is written to a log; a command file steers it.
//
//   page_host <folder> <progid> [name=value ...]
//   page_host --register <module>   (as an installer does: the module's DllRegisterServer)
//
// <folder>/page.log gets a line whenever the control's play state, position, status or time text
// changes: "state S pos P status <text> time <text>". <folder>/page_commands is read every 100 ms,
// one command a line: "seek N" (the seek slider let go at N), "shot NAME" (the page saved as
// <folder>/NAME.png), "quit".
#include <QApplication>
#include <QLabel>
#include <QSlider>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "nuvel/widgets/message_loop.h"
#include "platform/com.h"
#include "platform/com_persist.h"
#include "platform/message.h"
#include "platform/module.h"
#include "wavelumen/tests/host_windows.h"

using namespace plat;

namespace {

int32_t GetI4(IDispatch* control, DISPID id) {
  DISPPARAMS none;
  VARIANT v;
  if (FAILED(control->Invoke(id, 0, DISPATCH_PROPERTYGET, none, &v))) return -1;
  VARIANT i4;
  return SUCCEEDED(VariantChangeType(i4, v, VT_I4)) ? i4.lVal : -1;
}

std::string LabelText(QWidget& page, const char* name) {
  auto* label = page.findChild<QLabel*>(name);
  return label ? label->text().toStdString() : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--register") {
    HMODULE module = LoadLibrary(argv[2]);
    auto* reg =
        module ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer")) : nullptr;
    // The module stays loaded to the end: libraries below it (the media engine's) keep what they
    // made at load in the process's own state.
    return reg && SUCCEEDED(reg()) ? 0 : 1;
  }
  if (argc < 3) return std::fprintf(stderr, "usage: %s <folder> <progid> [name=value ...]\n", argv[0]), 2;
  const std::string folder = argv[1];
  // The control asks which program hosts it: a browser.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): before the toolkit or any thread starts
  setenv("MORVEX_HOST_PROGRAM", "C:\\Program Files\\Internet Explorer\\IEXPLORE", 1);
  QApplication app(argc, argv);
  TMessageLoopAdapter adapter;
  std::FILE* log = std::fopen((folder + "/page.log").c_str(), "w");
  if (!log) return 1;
  const auto say = [&](const std::string& line) {
    std::fprintf(log, "%s\n", line.c_str());
    std::fflush(log);
  };

  CLSID clsid;
  IDispatch* control = nullptr;
  if (HRESULT hr = CLSIDFromProgID(argv[2], &clsid); FAILED(hr))
    return say("no class " + std::string(argv[2])), 1;
  if (HRESULT hr = CoCreateInstance(clsid, nullptr, IID_IDispatch, reinterpret_cast<void**>(&control));
      FAILED(hr) || !control)
    return say("not created: " + std::to_string(hr)), 1;
  PropertyBag bag;
  for (int i = 3; i < argc; ++i) {
    const std::string param = argv[i];
    const std::size_t eq = param.find('=');
    if (eq != std::string::npos) bag.Write(param.substr(0, eq), param.substr(eq + 1));
  }
  IPersistPropertyBag* persist = nullptr;
  if (SUCCEEDED(control->QueryInterface(IID_IPersistPropertyBag, reinterpret_cast<void**>(&persist)))) {
    if (FAILED(persist->Load(bag))) say("parameters refused");
    persist->Release();
  }

  // The page: a frame window, the browser's control site inside, the control in it.
  wavelumen::test::HostWindows windows;
  QWidget page;
  page.setWindowTitle("page");
  page.resize(408, 401);
  page.show();
  IInPlaceControl* inPlace = nullptr;
  if (FAILED(control->QueryInterface(IID_IInPlaceControl, reinterpret_cast<void**>(&inPlace))) ||
      FAILED(inPlace->InPlaceActivate(&page, windows.host)))
    return say("not activated"), 1;
  say("activated");

  std::string last;
  std::size_t commandsDone = 0;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    const std::string line = "state " + std::to_string(GetI4(control, 11)) + " pos " +
                             std::to_string(GetI4(control, 10)) + " status " + LabelText(page, "status") +
                             " time " + LabelText(page, "time");
    if (line != last) say(last = line);
    std::ifstream in(folder + "/page_commands");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    for (; commandsDone < lines.size(); ++commandsDone) {
      const std::string& c = lines[commandsDone];
      if (c.rfind("seek ", 0) == 0) {
        if (auto* slider = page.findChild<QSlider*>("seek")) {
          slider->setSliderDown(true);
          slider->setValue(std::atoi(c.c_str() + 5));
          slider->setSliderDown(false);
        }
      } else if (c.rfind("shot ", 0) == 0) {
        page.grab().save(QString::fromStdString(folder + "/" + c.substr(5) + ".png"));
      } else if (c == "quit") {
        QCoreApplication::quit();
      }
      say("done " + c);
    }
  });
  watch.start(100);
  const int result = QApplication::exec();
  inPlace->Close();
  inPlace->Release();
  control->Release();
  std::fclose(log);
  return result;
}
