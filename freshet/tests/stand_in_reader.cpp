// Stands in for the reader program: appends "<pid> <content of version.txt>" to starts.log in
// its working folder, then waits until it is ended.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

int main() {
  std::string version;
  {
    std::ifstream in("version.txt");
    std::getline(in, version);
  }
  {
    std::ofstream out("starts.log", std::ios::app);
    out << getpid() << ' ' << version << '\n';
  }
  for (;;) pause();
}
