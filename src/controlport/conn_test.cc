// Conn against a scripted daemon: replies, events, concurrency, closing.
#include "controlport/conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "controlport/testpeer.h"

namespace cloistra::controlport {
namespace {

using ::testing::ElementsAre;
using testing::TestPeer;

// Commands are matched without their line ending. A line no case knows gets a 510 reply, so a
// mistyped command in a test fails with an error instead of waiting for an answer.
std::string standardReplies(const std::string& line) {
  if (line == "GETINFO version") return "250-version=0.1\r\n250 OK\r\n";
  if (line == "GETINFO bogus") return "552 Unrecognized key \"bogus\"\r\n";
  if (line == "ODD") return "599 odd code\r\n";
  // The event precedes the reply, so the client has to set the 650 line aside before it finds the
  // 250 one.
  if (line == "EVENT-FIRST") return "650 STATUS_CLIENT NOTICE X\r\n250 OK\r\n";
  // substr(5) drops "ECHO ", so "ECHO 3-17" is answered with "250 3-17" and a caller can tell its
  // own reply from another's.
  if (line.starts_with("ECHO ")) return "250 " + line.substr(5) + "\r\n";
  return "510 Unrecognized command \"" + line + "\"\r\n";
}

enum class Mode { kSync, kAsync };

// Runs each TEST_P twice: once with the requesting thread reading the socket itself, once with the
// reader thread. Tests branch on GetParam() only where the two modes differ.
class ConnModes : public ::testing::TestWithParam<Mode> {
 protected:
  std::unique_ptr<Conn> connect(TestPeer& peer) {
    auto c = peer.Client();
    if (GetParam() == Mode::kAsync) c->StartAsyncReader();
    return c;
  }
};

TEST_P(ConnModes, RepliesAndErrorReplies) {
  TestPeer peer(standardReplies);
  auto c = connect(peer);

  auto ok = c->Request("GETINFO {}", "version");
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_THAT(ok->Data, ElementsAre("version=0.1"));
  EXPECT_EQ(ok->Reply, "OK");

  auto bad = c->Request("GETINFO bogus");
  ASSERT_FALSE(bad);
  // The error text joins the code, a wording for that code and the daemon's own text. 599 has no
  // wording, so the number is repeated in a fallback.
  EXPECT_EQ(bad.error().What(), "552 Unrecognized entity: Unrecognized key \"bogus\"");
  auto odd = c->Request("ODD");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().What(), "599 Unknown status code (599): odd code");

  // Exchange hands back the daemon's own lines of an error reply.
  auto relayed = c->Exchange("GETINFO bogus");
  ASSERT_TRUE(relayed);
  EXPECT_FALSE(relayed->Ok());
  EXPECT_THAT(relayed->RawLines, ElementsAre("552 Unrecognized key \"bogus\""));
  // An error reply does not spoil the connection: all four commands reached the daemon, in call
  // order.
  EXPECT_THAT(peer.Received(), ElementsAre("GETINFO version", "GETINFO bogus", "ODD", "GETINFO bogus"));
}

TEST_P(ConnModes, EventBeforeReply) {
  TestPeer peer(standardReplies);
  auto c = connect(peer);
  auto r = c->Request("EVENT-FIRST");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Code(), 250);
  auto ev = c->NextEvent();
  // Without a reader thread the event was dropped while the request looked for its reply, so
  // NextEvent fails instead of blocking.
  if (GetParam() == Mode::kSync) {
    ASSERT_FALSE(ev);
    EXPECT_TRUE(ev.error().Is(ErrNoAsyncReader));
    EXPECT_EQ(ev.error().What(), "event requested without an async reader");
  } else {
    ASSERT_TRUE(ev) << ev.error().What();
    EXPECT_EQ(ev->Reply, "STATUS_CLIENT NOTICE X");
  }
}

TEST_P(ConnModes, ConcurrentRequestsGetTheirOwnReplies) {
  // Events between the replies must not disturb the pairing either.
  TestPeer peer([](const std::string& line) { return "650 NOISE\r\n" + standardReplies(line); });
  auto c = connect(peer);
  std::atomic<bool> stop{false};
  std::thread drain;
  if (GetParam() == Mode::kAsync) {
    // Each of the 240 commands brings one event; this thread takes them so that the backlog does
    // not pile up during the test.
    drain = std::thread([&] {
      while (!stop && c->NextEvent()) {
      }
    });
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Thread and round make each text unique, for example "5-39", so a reply handed to the
        // wrong caller counts as a mismatch.
        std::string want = fmt::format("{}-{}", t, i);
        auto r = c->Request("ECHO {}", want);
        if (!r || r->Reply != want) ++mismatches;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  // The drain thread looks at stop only between events. If it is blocked in NextEvent, only the
  // failure caused by Close ends it, so Close has to come before the join.
  stop = true;
  ASSERT_TRUE(c->Close());
  if (drain.joinable()) drain.join();
}

TEST_P(ConnModes, CommandWithLineBreakIsNotSent) {
  TestPeer peer(standardReplies);
  auto c = connect(peer);
  // The last argument needs its explicit length 3: built from a plain C string it would end at the
  // NUL and be just "a".
  for (const std::string& arg : std::vector<std::string>{"a\r\nSIGNAL HALT", "a\nb", "a\rb", std::string("a\0b", 3)}) {
    auto r = c->Request("GETINFO {}", arg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "invalid command: line break or NUL");
  }
  // A refusal leaves the connection usable, and the peer's record shows that no part of the
  // refused commands went out.
  ASSERT_TRUE(c->Request("GETINFO version"));
  EXPECT_THAT(peer.Received(), ElementsAre("GETINFO version"));
}

TEST_P(ConnModes, DaemonHangsUp) {
  // The handler refers to the peer under construction. That works because it runs only when a
  // command arrives, after the constructor is done.
  TestPeer peer([&](const std::string&) {
    peer.Hangup();
    return std::string();
  });
  auto c = connect(peer);
  auto r = c->Request("GETINFO version");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "EOF");
  // The failure sticks: nothing more is tried.
  auto again = c->Request("GETINFO version");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().What(), "EOF");
  // The failure met by the reader thread reaches event waits with the same text as requests.
  if (GetParam() == Mode::kAsync) {
    auto ev = c->NextEvent();
    ASSERT_FALSE(ev);
    EXPECT_EQ(ev.error().What(), "EOF");
  }
}

TEST_P(ConnModes, GarbageFromTheDaemonSticks) {
  // EndlessLine has no line end at all, so the client must give up without seeing one.
  // EndlessBlock opens a data block and sends 1,100,000 empty lines: none is too long, so only a
  // limit on the whole reply can stop it.
  struct {
    const char* name;
    std::string reply;
    std::string error;
  } cases[] = {
      {"CodeChanged", "250-x\r\n251 y\r\n250 OK\r\n", "status code changed: 251 != 250"},
      // Neither an endless line nor an endless block may eat memory.
      {"EndlessLine", "250-" + std::string(kMaxLineLen + 10, 'a'), "response line too long"},
      {"EndlessBlock", "250+k=\r\n" + std::string(1100000, '\n'), "response too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh peer and connection, since the first failure is permanent.
    TestPeer peer([&](const std::string&) { return c.reply; });
    auto conn = connect(peer);
    auto r = conn->Request("A");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.error);
    auto again = conn->Request("B");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().What(), c.error);
    // "B" is missing because the stored error is returned before anything is written.
    EXPECT_THAT(peer.Received(), ElementsAre("A"));
  }
}

TEST_P(ConnModes, CloseWakesAWaitingRequestAndSticks) {
  TestPeer peer([](const std::string&) { return std::string(); });  // never answers
  auto c = connect(peer);
  std::optional<Result<Response>> pending;
  std::thread t([&] { pending = c->Request("GETINFO version"); });
  while (peer.Received().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The peer already has the command, so Close meets a request waiting for its reply, not one
  // still to be written.
  ASSERT_TRUE(c->Close());
  t.join();
  ASSERT_FALSE(*pending);
  EXPECT_TRUE(pending->error().Is(ErrConnClosed));

  auto r = c->Request("GETINFO version");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrConnClosed));
  // ErrConnClosed wins even in sync mode, where NextEvent on an open connection fails with
  // ErrNoAsyncReader.
  auto ev = c->NextEvent();
  ASSERT_FALSE(ev);
  EXPECT_TRUE(ev.error().Is(ErrConnClosed));
  EXPECT_THAT(peer.Received(), ElementsAre("GETINFO version"));
  EXPECT_TRUE(c->Close());
}

INSTANTIATE_TEST_SUITE_P(Modes, ConnModes, ::testing::Values(Mode::kSync, Mode::kAsync),
                         [](const auto& info) { return info.param == Mode::kSync ? "Sync" : "Async"; });

// Blocks until n events have come or the connection fails; after a failure the short list shows up
// in the caller's comparison.
std::vector<std::string> drainEvents(Conn& c, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto ev = c.NextEvent();
    if (!ev) break;
    out.push_back(ev->Reply);
  }
  return out;
}

std::vector<std::string> numbered(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(fmt::format("EV {}", i));
  return out;
}

// The wire form of numbered(n): "650 EV 0" arrives as the Reply "EV 0". The running index makes a
// lost, repeated or swapped event visible.
std::string events(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("650 EV {}\r\n", i);
  return out;
}

TEST(AsyncReader, UntakenEventsNeverHoldBackAReply) {
  // Far more than the 16 events of kEventBacklog, yet under 40 KB in all, so the byte limit is not
  // reached and nothing may be dropped.
  constexpr std::size_t kFlood = 3000;
  TestPeer peer([](const std::string& line) {
    if (line == "FLOOD") return events(kFlood) + "250 flooded\r\n";
    return standardReplies(line);
  });
  auto c = peer.Client();
  c->StartAsyncReader();
  // Nobody takes events while the reply is awaited.
  auto r = c->Request("FLOOD");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Reply, "flooded");
  // ... and none of them was lost.
  EXPECT_EQ(drainEvents(*c, kFlood), numbered(kFlood));
}

TEST(AsyncReader, RequestAfterAPiledUpBacklog) {
  // Events pile up while nobody waits for anything (a failed bootstrap
  // before its shutdown); the next command must still get its reply.
  constexpr std::size_t kPile = 100;
  TestPeer peer(standardReplies);
  auto c = peer.Client();
  c->StartAsyncReader();
  peer.Send(events(kPile));
  // Gives the reader time to fill its backlog and pause, so that the request has to set it reading
  // again. If the sleep is too short the checks still hold, but the paused state goes untested.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto r = c->Request("ECHO halt");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Reply, "halt");
  EXPECT_EQ(drainEvents(*c, kPile), numbered(kPile));
}

TEST(AsyncReader, BacklogIsBoundedInBytes) {
  // Far more event bytes than the backlog holds arrive before the reply: the
  // reply still comes, the oldest events are kept in order, the rest dropped.
  constexpr std::size_t kBig = 100;
  // 100 events of 200 KiB come to about 19.5 MiB, more than the 16 MiB the backlog may hold, so
  // some have to be dropped.
  const std::string pad(200 * 1024, 'x');
  TestPeer peer([&](const std::string& line) {
    if (line != "BIG") return standardReplies(line);
    std::string out;
    for (std::size_t i = 0; i < kBig; ++i) out += fmt::format("650 EV {} {}\r\n", i, pad);
    // Read only once the consumer makes room again, so it is never dropped.
    return out + "250 done\r\n650 END\r\n";
  });
  auto c = peer.Client();
  c->StartAsyncReader();
  auto r = c->Request("BIG");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Reply, "done");
  std::vector<std::string> got;
  for (;;) {
    auto ev = c->NextEvent();
    ASSERT_TRUE(ev);
    if (ev->Reply == "END") break;
    // The search starts behind "EV " and finds the blank before the padding, so "EV 7 xxx" is cut
    // to "EV 7".
    got.push_back(ev->Reply.substr(0, ev->Reply.find(' ', 3)));
  }
  // Keeping more than 16 shows that the count limit gives way while a reply is awaited; keeping
  // fewer than 100 shows that the byte limit does not.
  ASSERT_GT(got.size(), kEventBacklog);
  ASSERT_LT(got.size(), kBig);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], fmt::format("EV {}", i));
}

TEST(AsyncReader, ReplyToNoCommandFailsTheConnection) {
  // The n-th reply belongs to the n-th command: a reply that no command
  // awaits would be handed to the next one, and replies that nobody claims
  // would pile up in the reader's queue (up to 32 MiB each).
  TestPeer peer(standardReplies);
  auto c = peer.Client();
  c->StartAsyncReader();
  // No command was sent, so the first line answers nothing and fails the connection. The event
  // behind it must not be delivered.
  peer.Send("250 stale\r\n650 EV 0\r\n");
  auto ev = c->NextEvent();
  ASSERT_FALSE(ev) << "got the event " << ev->Reply;
  EXPECT_EQ(ev.error().What(), "reply to no command: 250 OK: stale");
  auto r = c->Request("ECHO mine");
  ASSERT_FALSE(r) << "got the reply " << r->Reply;
  EXPECT_EQ(r.error().What(), "reply to no command: 250 OK: stale");
}

TEST(AsyncReader, CloseEndsAReaderPausedOnItsBacklog) {
  TestPeer peer(standardReplies);
  auto c = peer.Client();
  c->StartAsyncReader();
  peer.Send(events(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Close waits for the reader, which is parked until someone makes room.
  EXPECT_TRUE(c->Close());
  // Events still queued at Close are not handed out; the closed error comes first.
  auto ev = c->NextEvent();
  ASSERT_FALSE(ev);
  EXPECT_TRUE(ev.error().Is(ErrConnClosed));
}

TEST(AsyncReader, StartIsIdempotentAndEventsKeepOrder) {
  TestPeer peer(standardReplies);
  auto c = peer.Client();
  c->StartAsyncReader();
  // A second reader on the same socket could take lines out of turn, which the order check below
  // would show.
  c->StartAsyncReader();
  peer.Send(events(5));
  EXPECT_EQ(drainEvents(*c, 5), numbered(5));
}

}  // namespace
}  // namespace cloistra::controlport
