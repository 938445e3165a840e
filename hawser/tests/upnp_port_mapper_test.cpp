// The port mapper against scripted devices on loopback addresses of a namespace of its own,
// under the virtual clock: which search answers lead to a gateway, what the mapping calls carry,
// and the results of refusals and of addresses outside a private network.
#include "hawser/upnp_port_mapper.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hawser/tests/scripted_clock.h"
#include "hawser/tests/served_socket.h"
#include "testing/netns.h"

namespace hawser {
namespace {

// A loopback address takes the place of the multicast group, so searches reach the responder
// without any multicast routing.
constexpr const char* kSearchAddress = "127.0.0.1";
constexpr uint16_t kSearchPort = 1900;
const std::string kIp = "urn:schemas-upnp-org:service:WANIPConnection:1";

// Takes the searches; each device answers every one from its own address.
class SearchResponder : public test::Served {
 public:
  // The address is where the answer is sent from, which may differ from the host named in its
  // LOCATION; the answer is the complete datagram.
  struct Device {
    std::string address;
    std::string answer;
  };
  explicit SearchResponder(std::vector<Device> devices) : devices_(std::move(devices)) {
    // Done before Run, because Serve uses deviceFds_ by the same index as devices_ from the first
    // search on. A socket that failed to bind keeps its place in the list so the indexes still
    // agree.
    for (const Device& d : devices_)
      deviceFds_.push_back(test::BoundSocket(SOCK_DGRAM, d.address.c_str(), 1900));
    Run(test::BoundSocket(SOCK_DGRAM, kSearchAddress, kSearchPort));
  }
  ~SearchResponder() override {
    // Serving has to end before the sockets are closed, as Serve sends through them.
    Stop();
    for (int fd : deviceFds_)
      if (fd >= 0) close(fd);
  }
  int Searches() const { return searches_; }

 private:
  void Serve() override {
    char b[2048];
    sockaddr_in from{};
    socklen_t n = sizeof from;
    const ssize_t got = recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &n);
    // Only datagrams that start with the exact search line count; a failed or empty read is
    // ignored too.
    if (got <= 0 || std::string(b, size_t(got)).rfind("M-SEARCH * HTTP/1.1\r\n", 0) != 0) return;
    ++searches_;
    // Answers go out in list order, which lets a test decide which device is heard first. Each
    // leaves through its own bound socket, so the searcher sees that device's address as the
    // source.
    for (size_t i = 0; i < devices_.size(); ++i)
      sendto(deviceFds_[i], devices_[i].answer.data(), devices_[i].answer.size(), 0,
             reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
  std::vector<Device> devices_;
  std::vector<int> deviceFds_;
  // Atomic because a test may read the count while Serve is adding to it.
  std::atomic<int> searches_{0};
};

// An HTTP server that answers each request by its script and keeps the requests.
class HttpDevice : public test::Served {
 public:
  using Script = std::function<std::string(const std::string& request)>;
  // The script is stored before Run, since the first request may call it at once.
  HttpDevice(const char* address, uint16_t port, Script script) : script_(std::move(script)) {
    Run(test::BoundSocket(SOCK_STREAM, address, port));
  }
  // Held connections are closed only after serving has stopped, when Serve can no longer add to
  // the list.
  ~HttpDevice() override {
    Stop();
    for (int c : held_) close(c);
  }
  // Returns a copy made under the lock, so the caller can look through it while further requests
  // come in.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
  }

 private:
  // Handles one connection from start to finish: read the whole request, record it, answer by the
  // script, close.
  void Serve() override {
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string request;
    char b[4096];
    for (;;) {
      const size_t head = request.find("\r\n\r\n");
      // A request is complete once the head has ended and as many bytes as Content-Length names
      // have followed. A GET without that header counts as length 0 and is complete at its empty
      // line. The 16 skipped characters are "Content-Length: " itself, and stoul stops at the CR
      // after the digits.
      if (head != std::string::npos) {
        const size_t at = request.find("Content-Length: ");
        const size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
        if (request.size() >= head + 4 + length) break;
      }
      pollfd p{c, POLLIN, 0};
      // A client that stalls for two seconds ends the reading; what has arrived by then is still
      // recorded and answered.
      if (poll(&p, 1, 2000) != 1) break;
      const ssize_t n = recv(c, b, sizeof b, 0);
      if (n <= 0) break;
      request.append(b, size_t(n));
    }
    {
      // Recorded before the answer is sent, so a client that has its answer will find its request
      // in the list.
      std::lock_guard<std::mutex> g(lock_);
      requests_.push_back(request);
    }
    const std::string answer = script_(request);
    if (answer.empty()) {
      held_.push_back(c);  // never answered, never closed while the device lives
      return;
    }
    // MSG_NOSIGNAL turns a connection already closed by the client into an error return; without
    // it SIGPIPE could end the test process.
    send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(c);
  }
  Script script_;
  std::vector<int> held_;
  std::mutex lock_;
  std::vector<std::string> requests_;
};

// Takes the whole header line and not just the URL, so a test can also vary how the header's name
// is written.
std::string SearchAnswer(const std::string& st, const std::string& locationLine) {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st + "\r\n" + locationLine + "\r\n\r\n";
}

std::string Response(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A gateway on 127.0.0.3 port 80: its description offers WANIPConnection at /ctl; SOAP calls
// get `soapStatus`, or no answer at all when it is empty.
HttpDevice::Script Gateway(const std::string& soapStatus) {
  // The status is captured by value, because the returned function lives on after the argument is
  // gone.
  return [soapStatus](const std::string& request) {
    // The space after the path makes the match exact. Whatever is not this GET is treated as a
    // SOAP call.
    if (request.rfind("GET /desc.xml ", 0) == 0)
      return Response("200 OK",
                      "<root><device><serviceList><service><serviceType>" + kIp +
                          "</serviceType><controlURL>/ctl</controlURL></service></serviceList></device>"
                          "</root>");
    // An empty string tells HttpDevice to keep the connection open without a word.
    return soapStatus.empty() ? std::string() : Response(soapStatus, "<s:Envelope/>");
  };
}

// Runs `body` in a fresh network namespace, where the addresses and ports here are free, under
// the virtual clock.
int InNamespace(const std::function<int(morvex::test::VirtualClockGuard&)>& body) {
  // The body reports by number: 0 is success, and the other values tell which check failed.
  return morvex::test::RunInNetNamespace([&] {
    morvex::test::VirtualClockGuard clock;
    return body(clock);
  });
}

// Sets no external port. The first test below shows that the call then asks for the internal
// number, 23017, on the outside too.
PortMapping TcpPort(uint16_t port) {
  PortMapping m;
  m.internalPort = port;
  m.description = "TCP Port";
  return m;
}

TEST(PortMapperScripted, TheFirstAnswerNeedNotBeTheGateway) {
  EXPECT_EQ(
      InNamespace([](morvex::test::VirtualClockGuard& clock) {
        // A printer answers first and offers nothing; a device points at another host's
        // description; then the gateway answers, with its header name in small letters.
        SearchResponder search({{"127.0.0.2", SearchAnswer("upnp:rootdevice", "LOCATION: http://127.0.0.2/")},
                                {"127.0.0.4", SearchAnswer(kIp, "LOCATION: http://127.0.0.3/desc.xml")},
                                {"127.0.0.3", SearchAnswer(kIp, "location: http://127.0.0.3/desc.xml")}});
        HttpDevice gateway("127.0.0.3", 80, Gateway("200 OK"));
        if (!search.Ok() || !gateway.Ok()) return 1;
        CUPnPPortMapper mapper(kSearchAddress, kSearchPort);
        // The mapper turns down addresses outside private networks, and this one must reappear as
        // NewInternalClient in the call.
        mapper.SetLocalAddress("10.0.0.5");
        const int r =
            test::UnderTheClock(clock, {[&] { return search.Idle(); }, [&] { return gateway.Idle(); }},
                                [&] { return int(mapper.AddMapping(TcpPort(23017))); });
        if (r != UPNP_OK) return 10 + r;
        if (mapper.ControlUrl() != "http://127.0.0.3/ctl" || mapper.ServiceType() != kIp) return 2;
        const auto requests = gateway.Requests();
        if (requests.size() != 2) return 3;  // the description once, then the call
        // HOST carries no port because the control URL has none, and the description sent is a
        // prefix, the given text and the port number joined together.
        const std::string& call = requests[1];
        for (const std::string& part :
             {std::string("POST /ctl HTTP/1.1\r\nHOST: 127.0.0.3\r\n"),
              "SOAPAction: \"" + kIp + "#AddPortMapping\"",
              std::string(
                  "<NewRemoteHost></NewRemoteHost><NewExternalPort>23017</NewExternalPort><NewProtocol>"
                  "TCP</NewProtocol><NewInternalPort>23017</NewInternalPort><NewInternalClient>10.0.0.5"
                  "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>Rivlo TCP "
                  "Port:23017</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>")})
          if (call.find(part) == std::string::npos) return 4;
        // Removed twice with the forget flag: the second time it is no longer ours.
        const int removed = test::UnderTheClock(clock, {[&] { return gateway.Idle(); }}, [&] {
          return mapper.RemoveMapping(TcpPort(23017), true) * 10 + mapper.RemoveMapping(TcpPort(23017), true);
        });
        if (removed != UPNP_OK * 10 + UPNP_NOT_OWNED) return 5;
        if (gateway.Requests().back().find("#DeletePortMapping\"") == std::string::npos) return 6;
        return 0;
      }),
      0);
}

TEST(PortMapperScripted, WithoutAGatewayEveryCallFailsAndNoneSearchesAgain) {
  EXPECT_EQ(
      InNamespace([](morvex::test::VirtualClockGuard& clock) {
        // The only device points elsewhere: it is not taken.
        SearchResponder search({{"127.0.0.2", SearchAnswer(kIp, "LOCATION: http://127.0.0.3/desc.xml")}});
        // This server would offer a perfectly good gateway if asked, so its empty request list
        // shows that the mapper never followed the foreign address.
        HttpDevice elsewhere("127.0.0.3", 80, Gateway("200 OK"));
        if (!search.Ok() || !elsewhere.Ok()) return 1;
        CUPnPPortMapper mapper(kSearchAddress, kSearchPort);
        mapper.SetLocalAddress("192.168.1.20");
        auto idle = std::vector<std::function<bool()>>{[&] { return search.Idle(); }};
        const int first =
            test::UnderTheClock(clock, idle, [&] { return int(mapper.AddMapping(TcpPort(23017))); });
        if (first != UPNP_ERROR || mapper.LastError() != "Can not found a UPnP Router") return 10 + first;
        // Bursts ask for both services.
        const int searches = search.Searches();
        // Each burst sends one search for each of the two services, so the total has to be even
        // and at least 2.
        if (searches < 2 || searches % 2) return 100 + searches;
        if (!elsewhere.Requests().empty()) return 2;
        // A different port, so that the repeated failure comes from the remembered missing gateway
        // and not from anything kept for port 23017. The unchanged search count shows that no new
        // burst went out.
        const int again =
            test::UnderTheClock(clock, idle, [&] { return int(mapper.AddMapping(TcpPort(23018))); });
        if (again != UPNP_ERROR || search.Searches() != searches) return 3;
        return 0;
      }),
      0);
}

TEST(PortMapperScripted, AGatewayThatNeverAnswersTheCallRefusesItAfterTheAnswerTime) {
  EXPECT_EQ(
      InNamespace([](morvex::test::VirtualClockGuard& clock) {
        SearchResponder search({{"127.0.0.3", SearchAnswer(kIp, "LOCATION: http://127.0.0.3/desc.xml")}});
        // The empty status leaves the description working and only the SOAP call without an
        // answer.
        HttpDevice gateway("127.0.0.3", 80, Gateway(""));
        if (!search.Ok() || !gateway.Ok()) return 1;
        CUPnPPortMapper mapper(kSearchAddress, kSearchPort);
        mapper.SetLocalAddress("10.0.0.5");
        uint64_t calledAt = 0;
        const int r =
            test::UnderTheClock(clock, {[&] { return search.Idle(); }, [&] { return gateway.Idle(); }}, [&] {
              // The search is done first and apart, so the time taken from calledAt on belongs to
              // the mapping call alone. A result of -1 marks a gateway that was not found.
              mapper.SearchGateway(1);
              if (mapper.ControlUrl().empty()) return -1;
              calledAt = plat::GetTickCount64();
              return int(mapper.AddMapping(TcpPort(23017)));
            });
        if (r != UPNP_PORT_IN_USE || mapper.LastError() != "External NAT port in use") return 10 + r;
        // The call waited its full answer time, not the 100 ms of a single read.
        if (clock.Now() - calledAt < 3000) return 2;
        // The description and one call: the unanswered call is not sent a second time.
        return gateway.Requests().size() == 2 ? 0 : 3;
      }),
      0);
}

TEST(PortMapperScripted, RefusalsAndAddressesOutsideAPrivateNetwork) {
  EXPECT_EQ(
      InNamespace([](morvex::test::VirtualClockGuard& clock) {
        SearchResponder search({{"127.0.0.3", SearchAnswer(kIp, "LOCATION: http://127.0.0.3/desc.xml")}});
        // The gateway refuses each call with a 500, so an address inside a private network ends as
        // a port in use, while one outside gives its own result.
        HttpDevice gateway("127.0.0.3", 80, Gateway("500 Internal Server Error"));
        if (!search.Ok() || !gateway.Ok()) return 1;
        std::vector<std::function<bool()>> idle{[&] { return search.Idle(); },
                                                [&] { return gateway.Idle(); }};
        struct Case {
          const char* local;
          UPnPResult result;
        } cases[] = {
            {"192.168.0.2", UPNP_PORT_IN_USE},  {"172.16.0.2", UPNP_PORT_IN_USE},
            {"172.31.255.2", UPNP_PORT_IN_USE}, {"10.1.2.3", UPNP_PORT_IN_USE},
            {"172.32.1.1", UPNP_NOT_IN_LAN},    {"169.254.1.1", UPNP_NOT_IN_LAN},
            {"8.8.8.8", UPNP_NOT_IN_LAN},
        };
        int index = 0;
        for (const Case& c : cases) {
          ++index;
          // A new mapper for each row, so no gateway, address or mapping is carried over from the
          // row before.
          CUPnPPortMapper mapper(kSearchAddress, kSearchPort);
          mapper.SetLocalAddress(c.local);
          const int r =
              test::UnderTheClock(clock, idle, [&] { return int(mapper.AddMapping(TcpPort(23017))); });
          // The hundreds give the row: a wrong result in the fifth one is reported as 500 plus the
          // result received.
          if (r != c.result) return 100 * index + r;
          // A mapping that was refused must not be remembered as ours. The removal below, even
          // with the forget flag, has to say so as well.
          if (mapper.OwnedCount() != 0) return 100 * index + 50;
          if (c.result == UPNP_PORT_IN_USE && test::UnderTheClock(clock, idle, [&] {
                                                return int(mapper.RemoveMapping(TcpPort(23017), true));
                                              }) != UPNP_NOT_OWNED)
            return 100 * index + 60;
        }
        // With no route to the search group the local address stays unknown: no gateway
        // could forward to it.
        CUPnPPortMapper unrouted;
        if (unrouted.AddMapping(TcpPort(23017)) != UPNP_ERROR) return 2;
        return 0;
      }),
      0);
}

}  // namespace
}  // namespace hawser
