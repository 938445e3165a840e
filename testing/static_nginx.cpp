/*
 * Writes an nginx configuration for one served folder, runs the server as a child process and
 * waits until it accepts connections. Start fixes the port and address that Url later joins into
 * links, so it comes first.
 */
#include "testing/static_nginx.h"

#include <fstream>

#include "testing/loopback.h"
#include "testing/poll_until.h"

namespace morvex::test {

namespace fs = std::filesystem;

bool StaticNginx::Start(const fs::path& root, const std::string& extraLocations, uint16_t port,
                        const std::string& address) {
  const std::string nginx = FindProgram("nginx");
  if (nginx.empty()) {
    error_ = "nginx is not installed (nginx-light, scripts/debian-packages.txt)";
    return false;
  }
  const fs::path dir = root.parent_path() / (root.filename().string() + ".nginx");
  fs::create_directories(dir / "tmp");
  const std::string d = dir.string();
  port_ = port != 0 ? port : FreeLoopbackPort();
  address_ = address;
  std::ofstream conf(dir / "nginx.conf");
  conf << "worker_processes 1;\npid \"" << d << "/nginx.pid\";\nerror_log \"" << d << "/error.log\";\n"
       << "events { worker_connections 64; }\nhttp {\n  access_log off;\n  sendfile on;\n"
       << "  client_body_temp_path \"" << d << "/tmp/body\";\n  proxy_temp_path \"" << d << "/tmp/proxy\";\n"
       << "  fastcgi_temp_path \"" << d << "/tmp/fastcgi\";\n  uwsgi_temp_path \"" << d << "/tmp/uwsgi\";\n"
       << "  scgi_temp_path \"" << d << "/tmp/scgi\";\n"
       << "  server {\n    listen " << address_ << ":" << port_ << ";\n    root \"" << root.string()
       << "\";\n"
       << extraLocations << "  }\n}\n";
  // Flushes the text to disk before nginx reads it.
  conf.close();
  // With "daemon off" nginx stays in the foreground as the child held by process_. Started as
  // root, its workers would otherwise switch to an unprivileged user, who cannot enter a 0700 test
  // folder.
  if (!process_.Start(
          {nginx, "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; user root;"},
          d + "/nginx.out")) {
    error_ = "nginx did not start";
    return false;
  }
  // A started process may not be listening yet.
  if (!PollUntil([&] { return AcceptsConnections(port_, address_); })) {
    error_ = "nginx does not accept connections (see " + d + "/error.log)";
    return false;
  }
  return true;
}

// `path` needs its leading '/', as nothing separates it from the port.
std::string StaticNginx::Url(const std::string& path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + path;
}

}  // namespace morvex::test
