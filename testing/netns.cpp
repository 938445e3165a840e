#include "testing/netns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

#include "testing/prerequisites.h"
#include "testing/source_tree.h"

namespace morvex::test {
namespace {

bool LoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(fd);
  return ok;
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFSIGNALED(status)) std::fprintf(stderr, "the test's child ended by signal %d\n", WTERMSIG(status));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A test that needs a namespace and runs without root fails, with one line saying so.
bool RootForNamespaces() {
  const ::testing::AssertionResult root = HaveRoot("network namespaces");
  if (!root) ADD_FAILURE() << root.message();
  return root;
}

}  // namespace

bool OnlyLoopback() {
  struct if_nameindex* names = if_nameindex();
  if (!names) return false;
  bool only = true;
  for (const struct if_nameindex* n = names; n->if_index != 0; ++n)
    if (std::strcmp(n->if_name, "lo") != 0) only = false;
  if_freenameindex(names);
  return only;
}

int RunInNetNamespace(const std::function<int()>& body) {
  if (!RootForNamespaces()) return -1;
  // The child reports through a pipe whether it got its namespace, so that a body's own exit
  // status is never taken for a failure to set up.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  // Buffered output would otherwise be written twice, or never by the child's _exit.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(ready[0]);
    close(ready[1]);
    return -1;
  }
  if (pid == 0) {
    close(ready[0]);
    const char ok = (unshare(CLONE_NEWNET) == 0 && LoopbackUp()) ? 1 : 0;
    (void)!write(ready[1], &ok, 1);
    close(ready[1]);
    if (!ok) _exit(255);
    int r = 255;
    // An exception ends the body with 255; it is named, so that the failure can be told apart.
    try {
      r = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the test body threw: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "the test body threw\n");
    }
    std::fflush(nullptr);
    _exit(r & 0xFF);
  }
  close(ready[1]);
  char ok = 0;
  ssize_t n;
  while ((n = read(ready[0], &ok, 1)) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  int status = WaitFor(pid);
  return (n == 1 && ok) ? status : -1;
}

std::string NetnsRunScript() { return SourcePath("testing/netns-run").string(); }

int RunCommandInNetNamespace(const std::vector<std::string>& argv) {
  if (argv.empty() || !RootForNamespaces()) return -1;
  const std::string script = NetnsRunScript();
  std::vector<char*> args;
  args.push_back(const_cast<char*>(script.c_str()));
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execv(script.c_str(), args.data());
    _exit(127);
  }
  return WaitFor(pid);
}

}  // namespace morvex::test
