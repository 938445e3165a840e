// The reader's core library at work against the operator emulator: loads it by name as the
// reader does, logs in, lists the papers, asks for the parts of the first one and prints the
// downloads the queue hands to the download thread.
//   papers_demo <user> <password>
// The program folder (MORVEX_PROGRAM_DIR) holds libKeelson.so and Morvex.ini.
#include <cstdio>
#include <cstring>
#include <thread>

#include "keelson/Keelson.h"
#include "platform/module.h"

namespace {

template <class F>
F Bind(plat::HMODULE module, const char* name) {
  auto fn = reinterpret_cast<F>(plat::GetProcAddress(module, name));
  if (fn == nullptr) {
    std::fprintf(stderr, "no export %s\n", name);
    std::exit(2);
  }
  return fn;
}

#define BIND(name) auto k##name = Bind<decltype(&::name)>(module, #name)

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: papers_demo <user> <password>\n");
    return 2;
  }
  plat::HMODULE module = plat::LoadLibrary("Keelson.dll");
  if (module == nullptr) {
    std::fprintf(stderr, "Keelson.dll not found in the program folder\n");
    return 2;
  }
  BIND(Initialize);
  BIND(Login);
  BIND(PaperInitialize);
  BIND(GetPaperCount);
  BIND(GetPaperName);
  BIND(ReqPaperDetail);
  BIND(GetPaperPartCount);
  BIND(GetPartIDByIndex);
  BIND(GetPaperPartProperty);
  BIND(GetPartState);
  BIND(IsURLQueneEmpty);
  BIND(GetDownFile);
  BIND(TerMinateURLQueneThread);
  BIND(FreeSource);

  kInitialize(plat::HWND{}, 1);
  const int login = kLogin(argv[1], argv[2], 0);
  std::printf("login as %s: %d\n", argv[1], login);
  if (login != 16385) {
    kFreeSource();
    return 1;
  }
  std::printf("paper list: %d\n", kPaperInitialize(nullptr, 0));
  int first = -1;
  for (int i = 0; i < kGetPaperCount(); ++i) {
    int id = 0, type = 0;
    char name[KEELSON_TEXT_SIZE] = {}, date[KEELSON_TEXT_SIZE] = {};
    if (kGetPaperName(i, &id, name, date, &type) != 1) continue;
    date[std::strcspn(date, "\n")] = 0;
    std::printf("  paper %d (type %d) %s, %s\n", id, type, name, date);
    if (first == -1) first = id;
  }
  if (first == -1) {
    kFreeSource();
    return 1;
  }
  std::printf("parts of paper %d: %d\n", first, kReqPaperDetail(1, &first));
  for (int i = 0; i < kGetPaperPartCount(first); ++i) {
    const int part = kGetPartIDByIndex(first, i);
    char url[KEELSON_URL_SIZE] = {};
    unsigned len = sizeof url - 1;
    kGetPaperPartProperty(first, part, 2, url, &len);
    std::printf("  part %d state %d %s\n", part, kGetPartState(first, part), url);
  }
  // The download thread's side: take what the queue holds, then the quit entry.
  std::printf("queued downloads:\n");
  std::thread worker([&] {
    while (kIsURLQueneEmpty() == 0) {
      char url[KEELSON_URL_SIZE] = {};
      int paper = 0, part = 0;
      if (kGetDownFile(url, &paper, &part) == 1)
        std::printf("  download paper %d part %d from %s\n", paper, part, url);
    }
    kTerMinateURLQueneThread();
    char url[KEELSON_URL_SIZE] = {};
    int paper = 0, part = 0;
    kGetDownFile(url, &paper, &part);
    std::printf("  then %s\n", url);
  });
  worker.join();
  kFreeSource();
  return 0;
}
