// The advertising client against the operator emulator in a network namespace of its own, logged
// in through the node client, the test's GUI thread standing in for the main window.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "handbill/Handbill.h"
#include "lanyard/CommConst.h"
#include "rosterly/tests/node_rig.h"
#include "testing/check_or.h"
#include "testing/netns.h"

namespace {

using rosterly_test::LoginRecord;
using rosterly_test::NodeRig;

// The emulator is started with this number and the client must bring it back unchanged.
constexpr int kPassport = 123456789;
// The explicit 11 keeps the zero byte inside the first annex (5 + 1 + 5), which shows that records
// travel by length and not as C strings.
const std::string kAnnexes[] = {std::string("first\0annex", 11), "second", std::string(3000, 'x')};

// The annexes of the events 2500, copied while their records are valid.
class AnnexLog {
 public:
  // Copies at once, because the bytes belong to the reply and are gone after the event. The lock
  // is needed since the test polls All() while events are still coming in.
  void Add(const AdverNotifyRecord* r) {
    std::lock_guard<std::mutex> g(m_);
    annexes_.emplace_back(reinterpret_cast<const char*>(r->data), r->length);
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> g(m_);
    return annexes_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> annexes_;
};

// Start must succeed before Login, and the exports that send need both. They are called through
// Gui, because a synchronous one waits on the GUI thread while dispatching messages.
struct AdverRig {
  explicit AdverRig(morvex::test::VirtualClockGuard& clock) : rig(clock) {}

  bool Start() {
    // The files are named paper, part and a number from 1, so page 3 of paper 10 has 10-3-1 to
    // 10-3-3.
    for (size_t i = 0; i < std::size(kAnnexes); ++i)
      rig.sandbox.WriteFile("adverts/10-3-" + std::to_string(i + 1) + ".annex", kAnnexes[i]);
    // A page with a single, recognisable annex, for telling its answer from that of page 3.
    rig.sandbox.WriteFile("adverts/10-4-1.annex", "alone");
    // The second type fills both lengths; the third has a 256-byte id, the fourth a 12-byte one.
    const std::string longId =
        "0001"
        "0200" +
        std::string(512, '6') + "4142";
    // The hex entry is a raw record: 00 01 is an id length of 256, 02 00 a name length of 2, then
    // 256 bytes of 66 and "AB". Its lengths are consistent, so only the limit of 11 refuses it.
    // "twelve-chars" misses by one byte, which leaves two usable types.
    rig.sandbox.WriteFile("adverts/movie_types.json",
                          R"([["ad", "Advert"], ["elevenchars", "forty-characters-of-a-movie-type-name-xx"],
                              {"hex": ")" +
                              longId + R"("}, ["twelve-chars", "x"]])");
    // Company, paper, name and password that earn the passport, then the passport itself.
    rig.emulatorArgs = {"--adverts", (rig.sandbox.Root() / "adverts").string(), "--passport",
                        "5,66,alice,secret," + std::to_string(kPassport)};
    // Set before the rig starts, so that no event can come before there is a receiver.
    rig.onEvent = [this](plat::WPARAM code, plat::LPARAM value) {
      if (code == 2500) annexes.Add(reinterpret_cast<const AdverNotifyRecord*>(value));
    };
    return rig.Start() && rig.WaitContacted();
  }
  bool Login() {
    user_base_info info = LoginRecord("alice", "apw");
    auto r = rig.OnGui([&] { return rig.client.Login(info, 0, CNodeClient::kPumpWait); });
    return r && *r == CNodeClient::kLoggedInResult;
  }
  // Gives -100 when the GUI thread brought no result, a value the tests never expect from an
  // export.
  template <class F>
  int Gui(F fn) {
    auto r = rig.OnGui(fn);
    return r ? *r : -100;
  }
  // The comma after the number keeps a longer code with the same first digits from counting.
  int Frames(int code) { return rig.em.CountFrames({"\"code\": " + std::to_string(code) + ","}); }
  // True only when the emulator's answer begins with "ok".
  bool Command(const std::string& line) { return rig.em.Command(line).rfind("ok", 0) == 0; }

  NodeRig rig;
  AnnexLog annexes;
};

// Returns 0 when every check held, otherwise the number given to the failed check, which then
// shows in the EXPECT_EQ.
int NotLoggedIn() {
  morvex::test::VirtualClockGuard clock;
  AdverRig a(clock);
  CHECK_OR(a.Start(), 2);
  // A marker: 7 must survive, because a call refused before sending does not write its output.
  int out = 7;
  // Before InitAdver nothing works.
  CHECK_OR(a.Gui([] { return QueryAdvers(10, 3); }) == -1, 3);
  CHECK_OR(a.Gui([] { return InitAdver(); }) == 1, 4);
  const char* key = "movies";
  // One call per request the client can make, eight in all. Elements of a braced list are
  // evaluated in order.
  const int results[] = {
      a.Gui([] { return QueryAdvers(10, 3); }),
      a.Gui([] { return UpdateAdver("rec", 3); }),
      a.Gui([] { return ReqClickAdver(2); }),
      a.Gui([] { return DelAdver(2); }),
      a.Gui([&] { return GetUploadPassport_Sync(5, 66, "alice", "secret", &out); }),
      a.Gui([] { return SubmitWriteURL(kPassport, 66, nullptr, nullptr, nullptr, nullptr); }),
      a.Gui([&] { return QueryMovieTypeCount(key); }),
      a.Gui([] { return SubmitWriteMovieURL(kPassport); }),
  };
  for (int r : results) CHECK_OR(r == -1, 5);
  CHECK_OR(out == 7, 6);
  // Requests have the odd codes, 1201 to 1215, so this shows that none of the eight was sent.
  for (int code = 1201; code <= 1215; code += 2) CHECK_OR(a.Frames(code) == 0, 7);
  CHECK_OR(a.Gui([] { return UnInitAdver(); }) == 1, 8);
  return 0;
}

int Annexes() {
  morvex::test::VirtualClockGuard clock;
  AdverRig a(clock);
  CHECK_OR(a.Start() && a.Login(), 2);
  CHECK_OR(a.Gui([] { return InitAdver(); }) == 1, 3);

  // 99 is no possible count here, so the 0 checked below must come from the lambda.
  size_t seenAtReturn = 99;
  CHECK_OR(a.Gui([&] {
    const int r = QueryAdvers(10, 3);
    seenAtReturn = a.annexes.All().size();
    return r;
  }) == 1,
           10);
  // QueryAdvers returns before any annex is delivered; the events come once the GUI thread
  // dispatches messages again.
  CHECK_OR(seenAtReturn == 0, 11);
  CHECK_OR(a.rig.Until([&] { return a.annexes.All().size() == 3; }), 12);
  const auto got = a.annexes.All();
  for (size_t i = 0; i < 3; ++i) CHECK_OR(got[i] == kAnnexes[i], 13);

  // Stored annexes get the server's ids; a reply without one gives 0.
  const std::string record("annex\0record", 12);
  // The first stored record gets id 2, and the ids below count on from it.
  CHECK_OR(a.Gui([&] { return UpdateAdver(record.data(), static_cast<int>(record.size())); }) == 2, 20);
  // The stored bytes in hex, with the 00 between the two words intact.
  CHECK_OR(a.rig.em.Command("adv-annexes").find("\"2\": \"616e6e6578007265636f7264\"") != std::string::npos,
           21);
  // Makes the emulator accept the record but leave the id out of its reply.
  CHECK_OR(a.Command("adv-bare 1204 on"), 22);
  CHECK_OR(a.Gui([&] { return UpdateAdver("x", 1); }) == 0, 23);
  CHECK_OR(a.Command("adv-bare 1204 off"), 24);
  // No reply in time: -2, and the late one writes nowhere.
  CHECK_OR(a.Command("adv-withhold 1204 on"), 25);
  const uint64_t start = clock.Now();
  CHECK_OR(a.Gui([&] { return UpdateAdver("late", 4); }) == -2, 26);
  // The full wait passes on the virtual clock, not in real time.
  CHECK_OR(clock.Now() - start >= 30000, 27);
  // Lets the held reply go before the next request, so that it arrives while nobody waits for it.
  CHECK_OR(a.Command("adv-withhold 1204 off") && a.Command("adv-release"), 28);
  // The server also numbered the record without an id in its reply (3) and the one that timed out
  // (4), so the next is 5. A 4 would mean that the late reply had been taken for this request's
  // answer.
  CHECK_OR(a.Gui([&] { return UpdateAdver("next", 4); }) == 5, 29);

  // Click and delete, known and unknown ids.
  struct Case {
    int (*call)(int);
    int id;
    int result;
  };
  // The rows depend on their order: annex 2 exists from the store above, the first delete removes
  // it, and the second delete and the last click must then fail.
  const Case cases[] = {{ReqClickAdver, 2, 1},
                        {ReqClickAdver, 99, -1},
                        {DelAdver, 2, 1},
                        {DelAdver, 2, -1},
                        {ReqClickAdver, 2, -1}};
  int code = 30;
  for (const Case& c : cases) CHECK_OR(a.Gui([&] { return c.call(c.id); }) == c.result, code++);
  // Three rows click, and each request carries the logged-in name, "alice" in hex, as attribute
  // 104.
  CHECK_OR(a.rig.em.CountFrames({"\"code\": 1205,", "[104, \"616c696365\"]"}) == 3, 40);
  CHECK_OR(a.Gui([] { return UnInitAdver(); }) == 1, 41);
  return 0;
}

int Passport() {
  morvex::test::VirtualClockGuard clock;
  AdverRig a(clock);
  CHECK_OR(a.Start() && a.Login(), 2);
  CHECK_OR(a.Gui([] { return InitAdver(); }) == 1, 3);
  CHECK_OR(a.Gui([] { return GetUploadPassport_Sync(5, 66, "alice", "secret", nullptr); }) == -1, 10);
  // The null output was refused before anything was sent.
  CHECK_OR(a.Frames(1209) == 0, 11);
  int out = 7;
  CHECK_OR(a.Gui([&] { return GetUploadPassport_Sync(5, 66, "alice", "wrong", &out); }) == -1, 12);
  // This request was sent and refused, so the 7 is overwritten with 0, unlike in the case without
  // a login.
  CHECK_OR(out == 0, 13);
  CHECK_OR(a.Gui([&] { return GetUploadPassport_Sync(5, 66, "alice", "secret", &out); }) == 1, 14);
  CHECK_OR(out == kPassport, 15);

  // The part URLs: numbers, the texts with s4 before s3 and s3 left out, then the entries.
  CHECK_OR(a.Gui([] {
    BeginWritePartURL();
    AddPartURLToBuf(1, "http://paper.example/1.pdf", "page one");
    AddPartURLToBuf(2, "http://paper.example/2.pdf", nullptr);
    return SubmitWriteURL(kPassport, 66, "about", "http://paper.example/", nullptr, "2026-12-12");
  }) == 1,
           20);
  std::string batches = a.rig.em.Command("adv-batches");
  // 1016 is missing from the order because s3 was null, and 1010 appears twice, once per entry.
  // The second entry's null text arrives as an empty one.
  const char* expected[] = {
      R"("order": [1005, 1006, 1011, 1014, 1015, 1010, 1010])",
      R"("numbers": {"1005": 123456789, "1006": 66})",
      R"("texts": {"1011": "about", "1014": "http://paper.example/", "1015": "2026-12-12"})",
      R"({"part": 1, "url": "http://paper.example/1.pdf", "text": "page one", "exact": true})",
      R"({"part": 2, "url": "http://paper.example/2.pdf", "text": "", "exact": true})",
  };
  int code = 21;
  for (const char* e : expected) CHECK_OR(batches.find(e) != std::string::npos, code++);
  // The batch went with it.
  CHECK_OR(a.Gui([] { return SubmitWriteURL(kPassport, 66, nullptr, nullptr, nullptr, nullptr); }) == 1, 30);
  // The list closes right after the two numbers: null texts add no attributes, and the entries
  // sent before are not sent again.
  CHECK_OR(a.rig.em.Command("adv-batches").find(R"("order": [1005, 1006], )") != std::string::npos, 31);
  // The server refuses a passport it did not give out.
  CHECK_OR(a.Gui([] { return SubmitWriteURL(kPassport + 1, 66, nullptr, nullptr, nullptr, nullptr); }) == -1,
           32);

  // An entry over 1024 bytes is left out and the others go; one of exactly 1024 bytes goes.
  const std::string url(1000, 'u');
  CHECK_OR(a.Gui([&] {
    BeginWritePartURL();
    // 8 + 1000 + 16 makes exactly 1024 bytes. The temporary string may end with the statement
    // because the client copies it.
    AddPartURLToBuf(3, url.c_str(), std::string(16, 't').c_str());
    // One byte more, 1025, so this entry is dropped when the batch is encoded.
    AddPartURLToBuf(4, url.c_str(), std::string(17, 't').c_str());
    AddPartURLToBuf(5, "http://paper.example/5.pdf", nullptr);
    return SubmitWriteURL(kPassport, 66, nullptr, nullptr, nullptr, nullptr);
  }) == 1,
           40);
  batches = a.rig.em.Command("adv-batches");
  // Entries 3 and 5 must stand next to each other: the skipped one leaves no gap or empty record,
  // and the batch does not stop at it.
  const std::string kept =
      R"("entries": [{"part": 3, "url": ")" + url + R"(", "text": ")" + std::string(16, 't') +
      R"(", "exact": true}, {"part": 5, "url": "http://paper.example/5.pdf", "text": "", )" +
      R"("exact": true}]})";
  CHECK_OR(batches.find(kept) != std::string::npos, 41);
  CHECK_OR(batches.find(R"("part": 4)") == std::string::npos, 42);
  CHECK_OR(a.Gui([] { return UnInitAdver(); }) == 1, 43);
  return 0;
}

int Movies() {
  morvex::test::VirtualClockGuard clock;
  AdverRig a(clock);
  CHECK_OR(a.Start() && a.Login(), 2);
  CHECK_OR(a.Gui([] { return InitAdver(); }) == 1, 3);
  // Two of the four types are taken; the second count comes from the cache.
  CHECK_OR(a.Gui([] { return QueryMovieTypeCount("movies"); }) == 2, 10);
  CHECK_OR(a.Gui([] { return QueryMovieTypeCount("movies"); }) == 2, 11);
  // Two queries but one request: the second count was answered from the cache.
  CHECK_OR(a.Frames(1213) == 1, 12);
  // The key travels as attribute 1010, "movies" in hex.
  CHECK_OR(a.rig.em.CountFrames({"\"code\": 1213,", "[1010, \"6d6f76696573\"]"}) == 1, 13);
  char id[256], name[256];
  // Called directly and not through Gui, since it only reads the cache and never waits.
  CHECK_OR(QueryMovieType(0, id, name) == 1 && std::string(id) == "ad" && std::string(name) == "Advert", 14);
  // Both texts are at their limits, 11 and 40 bytes, and come back whole.
  CHECK_OR(QueryMovieType(1, id, name) == 1 && std::string(id) == "elevenchars" &&
               std::string(name) == "forty-characters-of-a-movie-type-name-xx",
           15);
  // Two types are cached, so 2 is the first index past the end.
  CHECK_OR(QueryMovieType(2, id, name) == -1 && QueryMovieType(-1, id, name) == -1, 16);

  // A movie link: the number and the nine texts in argument order.
  CHECK_OR(a.Gui([] {
    BeginWriteMovieURL();
    // The number is the third argument but is no text; the null t8 must arrive as an empty text in
    // its own place.
    AddMovieURLToBuf("t1", "http://movie.example/a.flv", 7, "t3", "t4", "t5", "t6", "t7", nullptr, "t9");
    return SubmitWriteMovieURL(kPassport);
  }) == 1,
           20);
  const std::string batches = a.rig.em.Command("adv-batches");
  CHECK_OR(batches.find(R"("order": [1005, 1013])") != std::string::npos, 21);
  CHECK_OR(
      batches.find(
          R"({"number": 7, "texts": ["t1", "http://movie.example/a.flv", "t3", "t4", "t5", "t6", "t7", "", "t9"], "exact": true})") !=
          std::string::npos,
      22);
  // A text over its room is cut to it, never inside a double-byte character, and the batch goes.
  const std::string twenty(20, 'a');
  CHECK_OR(a.Gui([&] {
    BeginWriteMovieURL();
    // The third text has room for 19 of its 20 letters. The fifth has room for 9 bytes but brings
    // 10, and its two-byte character would straddle the limit, so only the eight letters remain.
    AddMovieURLToBuf("t1", "http://movie.example/b.flv", 8, twenty.c_str(), "", "abcdefgh\xd6\xd0", "", "",
                     "", "");
    // Seven letters and the two-byte character make exactly 9 bytes, so nothing is cut.
    AddMovieURLToBuf("t1", "http://movie.example/c.flv", 9, "", "", "abcdefg\xd6\xd0", "", "", "", "");
    return SubmitWriteMovieURL(kPassport);
  }) == 1,
           30);
  const std::string movies = a.rig.em.Command("adv-batches");
  // substr(1) gives the 19 letters that fit. The record must also be exact, so its lengths have to
  // match the shortened texts.
  const std::string cut = R"({"number": 8, "texts": ["t1", "http://movie.example/b.flv", ")" +
                          twenty.substr(1) + R"(", "", "abcdefgh", "", "", "", ""], "exact": true})";
  CHECK_OR(movies.find(cut) != std::string::npos, 31);
  // The emulator shows the GBK bytes D6 D0 as U+4E2D, so the character arrived whole.
  CHECK_OR(movies.find(R"("texts": ["t1", "http://movie.example/c.flv", "", "", "abcdefg\u4e2d", )") !=
               std::string::npos,
           32);
  CHECK_OR(a.Gui([] { return UnInitAdver(); }) == 1, 33);
  return 0;
}

// No answer in time: each request gives its own value after the wait.
struct TimeOutCase {
  const char* name;
  int withheld;  // the reply code
  int (*call)();
  int result;
};

// Withholds one reply per case, so that every wait runs to its end and each export shows its own
// timeout value: -2 for three of them, 0 for the two movie requests.
int TimeOuts() {
  morvex::test::VirtualClockGuard clock;
  AdverRig a(clock);
  CHECK_OR(a.Start() && a.Login(), 2);
  CHECK_OR(a.Gui([] { return InitAdver(); }) == 1, 3);
  const TimeOutCase cases[] = {
      {"UpdateAdver", 1204, [] { return UpdateAdver("late", 4); }, -2},
      {"ReqClickAdver", 1206, [] { return ReqClickAdver(1); }, -2},
      {"SubmitWriteURL", 1212,
       [] {
         BeginWritePartURL();
         // The batch is filled in the same GUI call that submits it, so the request has an entry
         // to carry.
         AddPartURLToBuf(1, "http://paper.example/1.pdf", nullptr);
         return SubmitWriteURL(kPassport, 66, nullptr, nullptr, nullptr, nullptr);
       },
       -2},
      {"QueryMovieTypeCount", 1214, [] { return QueryMovieTypeCount("movies"); }, 0},
      {"SubmitWriteMovieURL", 1216,
       [] {
         BeginWriteMovieURL();
         AddMovieURLToBuf("t1", "http://movie.example/a.flv", 7, "", "", "", "", "", "", "");
         return SubmitWriteMovieURL(kPassport);
       },
       0},
  };
  int code = 10;
  for (const TimeOutCase& c : cases) {
    const std::string withheld = std::to_string(c.withheld);
    CHECK_OR(a.Command("adv-withhold " + withheld + " on"), code);
    // Counted beforehand so that the check proves the request went out, and that the result came
    // from waiting and not from an early refusal.
    const int sent = a.Frames(c.withheld - 1);
    const int result = a.Gui(c.call);
    if (result != c.result) std::fprintf(stderr, "%s gave %d\n", c.name, result);
    CHECK_OR(result == c.result && a.Frames(c.withheld - 1) > sent, code + 1);
    // The held reply is let go before the next case, which then has to get its own result despite
    // the late arrival.
    CHECK_OR(a.Command("adv-withhold " + withheld + " off") && a.Command("adv-release"), code + 2);
    // Three numbers per case: the first uses 10 to 12, the last 22 to 24.
    code += 3;
  }
  // The timeout's 0 was not remembered as a count, so a later query still finds both types.
  CHECK_OR(a.Gui([] { return QueryMovieTypeCount("movies"); }) == 2, 40);
  CHECK_OR(a.Gui([] { return UnInitAdver(); }) == 1, 41);
  return 0;
}

// A frame longer than the link carries fails at once and is not sent; the longest that fits goes.
struct OversizedCase {
  const char* name;
  int code;
  int (*call)();
  bool sent;
};

// Frame header 10 bytes, attribute header 6: a record of this size makes the longest frame.
constexpr size_t kLongestRecord = COMM_CONST::kMaxSentFrame - 16;

// Covers both sides of the frame limit for a single record, then batches whose entries are each
// allowed but too many together.
int OversizedFrames() {
  morvex::test::VirtualClockGuard clock;
  AdverRig a(clock);
  CHECK_OR(a.Start() && a.Login(), 2);
  CHECK_OR(a.Gui([] { return InitAdver(); }) == 1, 3);
  const OversizedCase cases[] = {
      {"UpdateAdver longest", 1203,
       [] {
         // Together with the 16 header bytes this is exactly kMaxSentFrame, which Request still
         // accepts.
         const std::string record(kLongestRecord, 'r');
         return UpdateAdver(record.data(), static_cast<int>(record.size()));
       },
       true},
      {"UpdateAdver one byte more", 1203,
       [] {
         const std::string record(kLongestRecord + 1, 'r');
         return UpdateAdver(record.data(), static_cast<int>(record.size()));
       },
       false},
      {"SubmitWriteURL", 1211,
       [] {
         const std::string url(1000, 'u');
         BeginWritePartURL();
         // Each entry takes 1008 bytes plus a 6-byte attribute header, so 70 of them come to 70980
         // bytes.
         for (int part = 1; part <= 70; ++part) AddPartURLToBuf(part, url.c_str(), nullptr);
         return SubmitWriteURL(kPassport, 66, nullptr, nullptr, nullptr, nullptr);
       },
       false},
      {"SubmitWriteMovieURL", 1215,
       [] {
         const std::string text(499, 'm');
         BeginWriteMovieURL();
         // Each link takes 22 + 499 bytes plus a 6-byte attribute header, so 140 of them come to
         // 73780 bytes. The text of 499 just fits its room and is not cut.
         for (int number = 1; number <= 140; ++number)
           AddMovieURLToBuf("", text.c_str(), number, "", "", "", "", "", "", "");
         return SubmitWriteMovieURL(kPassport);
       },
       false},
  };
  int code = 10;
  for (const OversizedCase& c : cases) {
    const int sent = a.Frames(c.code);
    const int result = a.Gui(c.call);
    if ((result > 0) != c.sent) std::fprintf(stderr, "%s gave %d\n", c.name, result);
    // A refused frame must give -1 and not -2, which would mean it had waited, and the emulator's
    // count must not move. The accepted one gives an annex id, so any positive result will do.
    CHECK_OR(c.sent ? result > 0 && a.Frames(c.code) > sent : result == -1 && a.Frames(c.code) == sent, code);
    ++code;
  }
  CHECK_OR(a.Gui([] { return UnInitAdver(); }) == 1, 30);
  return 0;
}

int UnInitWithAQueryOutstanding() {
  morvex::test::VirtualClockGuard clock;
  AdverRig a(clock);
  CHECK_OR(a.Start() && a.Login(), 2);
  CHECK_OR(a.Gui([] { return InitAdver(); }) == 1, 3);
  // Keeps the first query unanswered, so that it is still pending when the client goes.
  CHECK_OR(a.Command("adv-withhold 1202 on"), 4);
  CHECK_OR(a.Gui([] { return QueryAdvers(10, 3); }) == 1, 5);
  // Makes sure the emulator has the query; otherwise there would be no held reply to release
  // below.
  CHECK_OR(a.rig.Until([&] { return a.Frames(1201) == 1; }), 6);
  CHECK_OR(a.Gui([] { return UnInitAdver(); }) == 1, 7);
  CHECK_OR(a.Command("adv-withhold 1202 off") && a.Command("adv-release"), 8);
  // The link keeps order: the late answer comes before the one of a new client, and reaches
  // nobody.
  CHECK_OR(a.Gui([] { return InitAdver() + QueryAdvers(10, 4); }) == 2, 9);
  CHECK_OR(a.rig.Until([&] { return !a.annexes.All().empty(); }), 10);
  // Had the late answer been delivered, the three annexes of page 3 would stand before this one.
  CHECK_OR(a.annexes.All() == std::vector<std::string>{"alone"}, 11);
  CHECK_OR(a.Gui([] { return UnInitAdver(); }) == 1, 12);
  return 0;
}

// The client slot is process-wide, so each scenario ends with UnInitAdver; this one also relies on
// finding no client at its start.
TEST(AdverLink, NothingWorksBeforeInitOrLogin) { EXPECT_EQ(morvex::test::RunInNetNamespace(NotLoggedIn), 0); }
TEST(AdverLink, AnnexesArriveStoreClickAndDelete) { EXPECT_EQ(morvex::test::RunInNetNamespace(Annexes), 0); }
TEST(AdverLink, PassportAndPartURLs) { EXPECT_EQ(morvex::test::RunInNetNamespace(Passport), 0); }
TEST(AdverLink, MovieTypesAndLinks) { EXPECT_EQ(morvex::test::RunInNetNamespace(Movies), 0); }
TEST(AdverLink, TimeOutsGiveTheirOwnValues) { EXPECT_EQ(morvex::test::RunInNetNamespace(TimeOuts), 0); }
TEST(AdverLink, OversizedFramesFailAtOnce) { EXPECT_EQ(morvex::test::RunInNetNamespace(OversizedFrames), 0); }
TEST(AdverLink, UnInitWithAQueryOutstanding) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(UnInitWithAQueryOutstanding), 0);
}

}  // namespace
