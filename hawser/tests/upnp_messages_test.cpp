// What the port mapper reads from a gateway and writes to it: URLs, status lines, search
// answers, descriptions and the SOAP call.
#include "hawser/upnp_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace hawser::upnp {
namespace {

// The service type is compared as a whole string, both in the search answer and in the
// description.
const std::string kIp = "urn:schemas-upnp-org:service:WANIPConnection:1";

TEST(UpnpMessages, SplitUrlTakesHostPortAuthorityAndPath) {
  // Rows for refused URLs leave the remaining fields at their defaults, and the loop does not look
  // at them. Among the taken ones, a missing port means 80 while the authority stays as written, a
  // missing path stays empty, and a URL followed by CR LF ends there. Port 65536 must be refused
  // and not cut to 16 bits, where it would turn into 0.
  struct Case {
    const char* url;
    bool ok;
    // What a taken URL is split into.
    const char* host = nullptr;
    uint16_t port = 0;
    const char* authority = nullptr;
    const char* path = nullptr;
  } cases[] = {
      {"http://192.168.1.1:5431/dyndev/uuid", true, "192.168.1.1", 5431, "192.168.1.1:5431", "/dyndev/uuid"},
      {"http://10.0.0.1/rootDesc.xml", true, "10.0.0.1", 80, "10.0.0.1", "/rootDesc.xml"},
      {"http://10.0.0.1:8080", true, "10.0.0.1", 8080, "10.0.0.1:8080", ""},
      {"http://10.0.0.1:5000/desc.xml\r\nEXT:", true, "10.0.0.1", 5000, "10.0.0.1:5000", "/desc.xml"},
      {"http://10.0.0.1:65535/", true, "10.0.0.1", 65535, "10.0.0.1:65535", "/"},
      {"http://10.0.0.1:0/", false},
      {"http://10.0.0.1:65536/", false},
      {"http://10.0.0.1:99999999999/", false},
      {"http://10.0.0.1:/", false},
      {"http://10.0.0.1:80x/", false},
      {"http:///path", false},
      {"10.0.0.1:80/path", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Url u;
    // An assertion, because after a wrong verdict the fields of `u` would tell nothing.
    ASSERT_EQ(SplitUrl(c.url, &u), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.authority, c.authority);
    EXPECT_EQ(u.path, c.path);
  }
}

// The status line must be complete, so "200 OK" without its CR LF fails although the number is
// right.
TEST(UpnpMessages, StatusPassesOnlyForTwoHundreds) {
  std::string_view rest;
  EXPECT_TRUE(StatusPasses("HTTP/1.1 200 OK\r\nA: b\r\n", &rest));
  // What remains begins right after the line's CR LF, ready for the headers to be read from it.
  // The second argument may be left out when they are not wanted.
  EXPECT_EQ(rest, "A: b\r\n");
  EXPECT_TRUE(StatusPasses("HTTP/1.0 204 No Content\r\n"));
  for (const char* bad : {"HTTP/1.1 500 Internal Server Error\r\n", "HTTP/1.1 302 Found\r\n",
                          "HTTP/1.1 200 OK", "HTTP/1.1\r\n", "HTTP/1.1 \r\n", ""})
    EXPECT_FALSE(StatusPasses(bad)) << bad;
}

TEST(UpnpMessages, LocationOfAnAnswerNamingTheService) {
  // Stops after the ST line without the empty line, so each check can add its own LOCATION lines
  // and choose where the head ends.
  const std::string head = "HTTP/1.1 200 OK\r\nST: " + kIp + "\r\n";
  EXPECT_EQ(LocationFor(head + "LOCATION: http://10.1.0.1:5000/rootDesc.xml\r\n\r\n", kIp),
            "http://10.1.0.1:5000/rootDesc.xml");
  // Header names in any case; the first LOCATION counts.
  EXPECT_EQ(
      LocationFor(head + "location:http://10.1.0.1/a.xml\r\nLocation: http://10.1.0.1/b.xml\r\n\r\n", kIp),
      "http://10.1.0.1/a.xml");
  // Not a service asked for, not a success, no LOCATION before the empty line.
  EXPECT_EQ(LocationFor("HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: http://10.1.0.1/\r\n\r\n", kIp),
            "");
  EXPECT_EQ(
      LocationFor("HTTP/1.1 404 Not Found\r\nST: " + kIp + "\r\nLOCATION: http://10.1.0.1/\r\n\r\n", kIp),
      "");
  // The added CR LF makes an empty line in front of LOCATION, which puts it in the body, where it
  // must not count.
  EXPECT_EQ(LocationFor(head + "\r\nLOCATION: http://10.1.0.1/\r\n", kIp), "");
}

TEST(UpnpMessages, ControlUrlMadeAbsolute) {
  // Left open inside controlURL on purpose: each check adds the address and the closing tags it
  // needs, or omits one.
  const std::string service = "<service><serviceType>" + kIp + "</serviceType><controlURL>";
  // Without URLBase the authority the description came from is the base, with one slash.
  EXPECT_EQ(
      ControlUrlFor(service + "/upnp/control/WANIPConn1</controlURL></service>", kIp, "192.168.1.1:5431"),
      "http://192.168.1.1:5431/upnp/control/WANIPConn1");
  // URLBase wins over the authority passed in: the result has port 80, not the 5000 the
  // description came from.
  EXPECT_EQ(ControlUrlFor("<URLBase>http://10.1.0.1:80</URLBase>" + service + "/ctl</controlURL></service>",
                          kIp, "10.1.0.1:5000"),
            "http://10.1.0.1:80/ctl");
  // An address that is already absolute is used as it stands, with no base put in front.
  EXPECT_EQ(ControlUrlFor(service + "http://10.1.0.1:7/c</controlURL></service>", kIp, "10.1.0.1"),
            "http://10.1.0.1:7/c");
  // The controlURL must lie inside the service's element.
  EXPECT_EQ(ControlUrlFor(service + "/ctl</controlURL>", kIp, "10.1.0.1"), "");
  // The service closes before the controlURL appears, so that address belongs to something else
  // and must not be picked up.
  EXPECT_EQ(ControlUrlFor("<serviceType>" + kIp + "</serviceType></service><controlURL>/c</controlURL>", kIp,
                          "10.1.0.1"),
            "");
  // An empty controlURL gives an empty result; joined to the base it would pass for a usable
  // address.
  EXPECT_EQ(ControlUrlFor(service + "</controlURL></service>", kIp, "10.1.0.1"), "");
  EXPECT_EQ(ControlUrlFor(service + "/c</controlURL></service>", "urn:other", "10.1.0.1"), "");
}

// A request that exceeds the limit comes back as an empty string and is never cut short, since a
// shortened body would no longer fit its Content-Length.
TEST(UpnpMessages, SoapRequestCountsItsBodyAndRefusesOversizedCalls) {
  Url u;
  ASSERT_TRUE(SplitUrl("http://10.1.0.1:5000/ctl/IPConn", &u));
  const std::string request = BuildSoapRequest(
      u, kIp, "DeletePortMapping",
      Argument("NewRemoteHost", "") + Argument("NewExternalPort", "23017") + Argument("NewProtocol", "TCP"));
  ASSERT_FALSE(request.empty());
  // rfind with position 0 looks only at the start of the text, so this checks the exact beginning
  // of the request.
  EXPECT_EQ(request.rfind("POST /ctl/IPConn HTTP/1.1\r\nHOST: 10.1.0.1:5000\r\nContent-Length: ", 0), 0u);
  EXPECT_NE(request.find("SOAPAction: \"" + kIp + "#DeletePortMapping\"\r\n"), std::string::npos);
  // The four spaces before the closing tag belong to the body and are counted in its length.
  EXPECT_NE(
      request.find("<NewRemoteHost></NewRemoteHost><NewExternalPort>23017</NewExternalPort><NewProtocol>TCP"
                   "</NewProtocol>    </u:DeletePortMapping>"),
      std::string::npos);
  // The first empty line ends the head; adding 4 steps over it to the first byte of the body.
  const size_t bodyAt = request.find("\r\n\r\n") + 4;
  // The announced length covers everything after the head, including the CR LF CR LF that ends the
  // body.
  EXPECT_EQ(ContentLength(request.substr(0, bodyAt)), long(request.size() - bodyAt));
  EXPECT_EQ(request.substr(request.size() - 4), "\r\n\r\n");

  // The body's length grows from three digits to five on the way.
  const std::string fits(kMaxRequest - request.size() - 2, 'x');
  EXPECT_EQ(BuildSoapRequest(u, kIp, "DeletePortMapping",
                             Argument("NewRemoteHost", "") + Argument("NewExternalPort", "23017") +
                                 Argument("NewProtocol", "TCP") + fits)
                .size(),
            kMaxRequest);
  EXPECT_EQ(BuildSoapRequest(u, kIp, "DeletePortMapping",
                             Argument("NewRemoteHost", "") + Argument("NewExternalPort", "23017") +
                                 Argument("NewProtocol", "TCP") + fits + "x"),
            "");
}

}  // namespace
}  // namespace hawser::upnp
