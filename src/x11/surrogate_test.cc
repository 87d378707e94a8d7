// The surrogate between real clients and a real Xvfb.
#include "x11/surrogate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/fsutil.h"
#include "net/socket.h"
#include "x11/display.h"
#include "x11/testutil/testutil.h"
#include "x11/xauth.h"

namespace cloistra::x11 {
namespace {

using testing::Xvfb;

// The shell's exit status is the answer: 0 when it finds Xvfb on the PATH. Suite setup and each
// test's setup both ask, so on a machine without Xvfb the tests are skipped rather than failed.
bool haveXvfb() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }

// The user and process ids keep concurrent runs apart, as in /tmp/cloistra-x11-suite-1000-4242.
// Within one process, what must differ between surrogates that live at the same time, since Listen
// fails on a path that is being served.
std::string tempSocket(std::string_view what) {
  return fmt::format("/tmp/cloistra-x11-{}-{}-{}", what, getuid(), getpid());
}

// An xcb connection over a socket path (Xvfb without -auth lets anyone in).
struct Xcb {
  // xcb takes over the descriptor, hence the release. A failed dial passes -1, which gives a
  // connection in error state that ok() reports. The constructor blocks until the setup exchange
  // is over, so behind a surrogate with no free place it waits for one.
  explicit Xcb(const std::string& path) {
    auto fd = net::Dial("unix", path);
    c = xcb_connect_to_fd(fd ? fd->release() : -1, nullptr);
  }
  ~Xcb() { xcb_disconnect(c); }
  bool ok() const { return xcb_connection_has_error(c) == 0; }
  xcb_connection_t* c;
};

using Reply = std::unique_ptr<xcb_query_extension_reply_t, decltype(&std::free)>;

// Sends the query and waits for its answer, so each call is a full round trip; the result is null
// on an error or a broken connection. seq receives xcb's own count of the request, which is wider
// than the 16 bits carried in a reply.
Reply queryExtension(xcb_connection_t* c, std::string_view name, unsigned* seq = nullptr) {
  auto cookie = xcb_query_extension(c, static_cast<std::uint16_t>(name.size()), name.data());
  if (seq) *seq = cookie.sequence;
  return Reply(xcb_query_extension_reply(c, cookie, nullptr), &std::free);
}

// GetInputFocus takes no arguments and has a reply, so one call shows that requests and replies
// both still pass. Freeing a null reply does nothing.
bool inputFocusWorks(xcb_connection_t* c) {
  auto* r = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
  std::free(r);
  return r != nullptr;
}

// One Xvfb and one surrogate, launched as a browser launch does, for the suite.
class SurrogateTest : public ::testing::Test {
 protected:
  // A return without Xvfb leaves both pointers null; SetUp then skips each test before its body
  // can use them. The server has to run first, because the surrogate is launched for its display.
  static void SetUpTestSuite() {
    if (!haveXvfb()) return;
    auto x = Xvfb::Start();
    ASSERT_TRUE(x) << x.error().What();
    xvfb = x->release();
    auto s = SandboxedX11::New(xvfb->Display(), "", tempSocket("suite"));
    ASSERT_TRUE(s) << s.error().What();
    sandboxed = new SandboxedX11(std::move(*s));
    auto l = sandboxed->LaunchSurrogate();
    ASSERT_TRUE(l) << l.error().What();
  }
  // The surrogate goes before the server it relays to. Without Xvfb both pointers are null and
  // deleting them does nothing.
  static void TearDownTestSuite() {
    delete sandboxed;
    delete xvfb;
  }
  void SetUp() override {
    if (!haveXvfb()) GTEST_SKIP() << "Xvfb is not installed";
  }
  static const std::string& proxied() { return sandboxed->Socket(); }
  static std::string direct() { return xvfb->SocketPath(); }

  static inline Xvfb* xvfb = nullptr;
  static inline SandboxedX11* sandboxed = nullptr;
};

// Names on the whitelist, whose answers must match the server's, and others to compare against.
// The last name is one no server should have, so that a hidden extension and an absent one are
// held to the same answer.
std::vector<std::string> probedNames() {
  std::vector<std::string> names(extensionWhitelist.begin(), extensionWhitelist.end());
  for (const char* n : {"MIT-SHM", "XTEST", "RECORD", "XVideo", "XC-MISC", "NO-SUCH-EXTENSION"}) names.push_back(n);
  return names;
}

// Asks both routes the same question and compares. The server's own answer is the measure for a
// whitelisted name, so the test also holds where the server lacks one of them.
TEST_F(SurrogateTest, OnlyWhitelistedExtensionsAreVisible) {
  Xcb viaProxy(proxied()), viaServer(direct());
  ASSERT_TRUE(viaProxy.ok() && viaServer.ok());
  bool sawHiddenPresent = false;
  for (const auto& name : probedNames()) {
    SCOPED_TRACE(name);
    unsigned seq = 0;
    Reply p = queryExtension(viaProxy.c, name, &seq);
    Reply d = queryExtension(viaServer.c, name);
    ASSERT_TRUE(p && d);
    // Replies carry the low 16 bits of the request's number. This matters most for hidden names,
    // where the answer differs from the server's and must still fit the client's count.
    EXPECT_EQ(p->sequence, seq & 0xffff);
    EXPECT_EQ(p->length, 0u);
    bool allowed = std::find(extensionWhitelist.begin(), extensionWhitelist.end(), name) != extensionWhitelist.end();
    if (allowed) {
      EXPECT_EQ(std::tuple(p->present, p->major_opcode, p->first_event, p->first_error),
                std::tuple(d->present, d->major_opcode, d->first_event, d->first_error));
    } else {
      // A hidden name must give away nothing: the opcode and the event and error bases are zero
      // too, not just the present flag.
      EXPECT_EQ(std::tuple(p->present, p->major_opcode, p->first_event, p->first_error), std::tuple(0, 0, 0, 0));
      sawHiddenPresent |= d->present != 0;
    }
  }
  // The server really has some of what was hidden, so hiding did something.
  EXPECT_TRUE(sawHiddenPresent);
}

// The opcode has to come from a direct connection, since the surrogate would report the extension
// as absent. Each name gets a new proxied connection, so the numbering starts afresh: the focus
// check is request 1, the refused one 2 and the focus request after it 3.
TEST_F(SurrogateTest, RequestOfHiddenExtensionGetsBadRequestAndLaterRequestsTheirReplies) {
  Xcb viaServer(direct());
  for (const char* name : {"MIT-SHM", "XTEST"}) {
    SCOPED_TRACE(name);
    Reply d = queryExtension(viaServer.c, name);
    ASSERT_TRUE(d && d->present);
    Xcb viaProxy(proxied());
    ASSERT_TRUE(inputFocusWorks(viaProxy.c));
    // Minor opcode 0 is each extension's QueryVersion, which has a reply.
    std::uint8_t request[8] = {d->major_opcode, 0, 2, 0, 0, 0, 0, 0};
    // xcb_send_request may use the two entries in front of the vector it is given, so the request
    // sits in the third and parts + 2 is passed.
    iovec parts[3] = {{}, {}, {request, sizeof request}};
    xcb_protocol_request_t info{1, nullptr, 0, 0};
    // The raw flag makes xcb send the bytes as they stand, with the server's opcode and a length
    // of 2 four-byte units for the 8 bytes. The checked flag hands an error to the wait below
    // instead of the event queue.
    unsigned seq = xcb_send_request(viaProxy.c, XCB_REQUEST_CHECKED | XCB_REQUEST_RAW, parts + 2, &info);
    // Sent before the refusal is read, so both are under way together. If the refused request
    // dropped out of the numbering, this reply would carry the wrong sequence and xcb could not
    // match it.
    auto after = xcb_get_input_focus(viaProxy.c);
    xcb_generic_error_t* err = nullptr;
    void* reply = xcb_wait_for_reply(viaProxy.c, seq, &err);
    EXPECT_EQ(reply, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->error_code, XCB_REQUEST);
    EXPECT_EQ(err->major_code, d->major_opcode);
    EXPECT_EQ(err->minor_code, 0);
    EXPECT_EQ(err->sequence, seq & 0xffff);
    std::free(err);
    auto* focus = xcb_get_input_focus_reply(viaProxy.c, after, nullptr);
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(focus->sequence, after.sequence & 0xffff);
    std::free(focus);
    EXPECT_TRUE(inputFocusWorks(viaProxy.c));
  }
}

// Covers what the query tests do not: requests without replies, an event coming back, and a reply
// with a large body.
TEST_F(SurrogateTest, WindowMapsAndDraws) {
  Xcb x(proxied());
  ASSERT_TRUE(x.ok());
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x.c)).data;
  xcb_window_t w = xcb_generate_id(x.c);
  // Values follow the order of their mask bits, lowest first: the background pixel, then the event
  // mask.
  std::uint32_t values[] = {screen->black_pixel, XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(x.c, XCB_COPY_FROM_PARENT, w, screen->root, 10, 10, 120, 80, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  xcb_map_window(x.c, w);
  // Waiting for an event does not send what xcb has buffered, so without the flush the loop below
  // would wait for a window the server has never heard of.
  xcb_flush(x.c);
  bool exposed = false;
  // The window must be viewable before it is drawn on and read: drawing on an unmapped window is
  // lost, and GetImage on one is an error. The mask drops the bit that marks events sent by
  // another client; a null event means the connection broke.
  while (!exposed) {
    xcb_generic_event_t* e = xcb_wait_for_event(x.c);
    ASSERT_NE(e, nullptr);
    exposed = (e->response_type & 0x7f) == XCB_EXPOSE;
    std::free(e);
  }
  xcb_gcontext_t gc = xcb_generate_id(x.c);
  std::uint32_t fg = 0x00ff8000;
  xcb_create_gc(x.c, gc, w, XCB_GC_FOREGROUND, &fg);
  xcb_rectangle_t rect{20, 20, 50, 30};
  xcb_poly_fill_rectangle(x.c, w, gc, 1, &rect);
  auto* img = xcb_get_image_reply(x.c, xcb_get_image(x.c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, 120, 80, ~0u), nullptr);
  ASSERT_NE(img, nullptr);
  // Four bytes for each pixel, 38400 in all; the indexing below relies on this layout.
  ASSERT_EQ(xcb_get_image_data_length(img), 120 * 80 * 4);
  const auto* px = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(img));
  // Row 30, column 40 is index 3640. The rectangle covers columns 20 to 69 and rows 20 to 49, so
  // this pixel is inside, while row 5, column 5 is outside. The mask drops the byte that holds no
  // colour.
  EXPECT_EQ(px[30 * 120 + 40] & 0xffffff, fg);  // inside the rectangle
  EXPECT_EQ(px[5 * 120 + 5] & 0xffffff, 0u);    // background
  std::free(img);
}

// A client that speaks the wire protocol itself, in either byte order.
class RawClient {
 public:
  // A failed dial leaves -1, on which Send fails, so Setup returns an empty string and the size
  // checks in the tests catch it.
  RawClient(const std::string& path, ByteOrder o) : o_(o) {
    auto fd = net::Dial("unix", path);
    fd_ = fd ? fd->release() : -1;
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  // A partial send counts as failure. MSG_NOSIGNAL turns a connection closed by the other side
  // into a false result, where SIGPIPE would end the whole test program.
  bool Send(std::string_view b) { return send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size()); }
  // A stream may deliver a message in pieces, so this reads on until n bytes are there. A result
  // shorter than n means the connection ended or failed; callers use that to detect a close. It
  // blocks while the peer stays open and silent.
  std::string Recv(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      ssize_t k = read(fd_, out.data() + got, n - got);
      if (k <= 0) break;
      got += static_cast<std::size_t>(k);
    }
    out.resize(got);
    return out;
  }
  // The next server message whole, 32 bytes plus its extra data.
  std::string Message() {
    std::string m = Recv(32);
    // Replies (1) and generic events (35) give the size of their extra data at byte 4, in
    // four-byte units: a length of 2 makes a message of 40 bytes. Errors and other events end at
    // 32.
    if (m.size() == 32 && (m[0] == 1 || m[0] == 35)) m += Recv(std::size_t{U32(m, 4)} * 4);
    return m;
  }
  // Builds the request that awaitSetupRequest measures: 12 fixed bytes, then name and data, each
  // padded to a multiple of four. An 18-byte name and a 16-byte cookie give 12 + 20 + 16 = 48
  // bytes. Both lengths are written in the client's byte order, which the first byte announces.
  std::string Setup(std::string_view authName = {}, std::string_view authData = {}) {
    std::string s(12, '\0');
    s[0] = o_ == ByteOrder::kBig ? 'B' : 'l';
    put16(s, 2, 11);
    put16(s, 6, static_cast<std::uint16_t>(authName.size()));
    put16(s, 8, static_cast<std::uint16_t>(authData.size()));
    s += std::string(authName) + std::string(Pad(authName.size()), '\0');
    s += std::string(authData) + std::string(Pad(authData.size()), '\0');
    if (!Send(s)) return {};
    // Acceptance and refusal both start with 8 bytes whose last two count the four-byte units that
    // follow, so one path reads either.
    std::string head = Recv(8);
    if (head.size() < 8) return head;
    return head + Recv(std::size_t{U16(head, 6)} * 4);
  }
  // Neither reader knows the size of s, so the caller must have checked that the field lies within
  // it.
  std::uint16_t U16(const std::string& s, std::size_t at) const { return Get16(o_, bytes(s) + at); }
  std::uint32_t U32(const std::string& s, std::size_t at) const { return Get32(o_, bytes(s) + at); }

 private:
  static const std::byte* bytes(const std::string& s) { return reinterpret_cast<const std::byte*>(s.data()); }
  void put16(std::string& s, std::size_t at, std::uint16_t v) {
    Put16(o_, reinterpret_cast<std::byte*>(s.data()) + at, v);
  }
  int fd_;
  ByteOrder o_;
};

// googletest treats this as a suite of its own, so it starts its own server and surrogate. The
// static pointers are shared with the base fixture; that works because one suite is torn down
// before the next is set up.
class RawClientTest : public SurrogateTest, public ::testing::WithParamInterface<ByteOrder> {};
INSTANTIATE_TEST_SUITE_P(ByteOrders, RawClientTest, ::testing::Values(ByteOrder::kBig, ByteOrder::kLittle),
                         [](const auto& info) { return info.param == ByteOrder::kBig ? "Big" : "Little"; });

// Runs six numbered requests over one connection, and the numbers in the checks are their sequence
// numbers. Adding or removing a request shifts those after it.
TEST_P(RawClientTest, SpeaksTheClientsByteOrderThroughout) {
  ByteOrder o = GetParam();
  Reply shm(nullptr, &std::free), bigreq(nullptr, &std::free);
  {
    Xcb viaServer(direct());
    shm = queryExtension(viaServer.c, "MIT-SHM");
    bigreq = queryExtension(viaServer.c, "BIG-REQUESTS");
  }
  ASSERT_TRUE(shm && shm->present && bigreq && bigreq->present);
  RawClient c(proxied(), o);
  std::string setup = c.Setup();
  ASSERT_GE(setup.size(), 40u);
  ASSERT_EQ(setup[0], 1);
  // The first screen begins with its root window. Before it come 40 fixed bytes, the padded vendor
  // string and 8 bytes for each pixmap format: a 20-byte vendor and 7 formats put it at 40 + 20 +
  // 56 = 116.
  std::uint32_t root = c.U32(setup, 40 + c.U16(setup, 24) + Pad(c.U16(setup, 24)) + 8 * setup[29]);

  // 1: BIG-REQUESTS is visible under the server's opcode.
  ASSERT_TRUE(c.Send(testing::QueryExtension(o, "BIG-REQUESTS")));
  std::string r = c.Message();
  ASSERT_EQ(r.size(), 32u);
  // Extension opcodes are 128 and up, which a plain signed char would show as negative, hence the
  // cast.
  EXPECT_EQ(std::tuple(r[0], c.U16(r, 2), r[8], std::uint8_t(r[9])), std::tuple(1, 1, 1, bigreq->major_opcode));
  // 2: enable it.
  ASSERT_TRUE(c.Send(testing::Request(o, bigreq->major_opcode)));
  r = c.Message();
  EXPECT_EQ(std::tuple(r[0], c.U16(r, 2)), std::tuple(1, 2));
  // The new limit must exceed 65535 units, the most a 16-bit length field can state.
  EXPECT_GT(c.U32(r, 8), 0xffffu);
  // 3: MIT-SHM is absent, in this byte order.
  ASSERT_TRUE(c.Send(testing::QueryExtension(o, "MIT-SHM")));
  EXPECT_EQ(c.Message(), [&] {
    Message32 m = QueryExtensionNotPresentReply(o, 3);
    return std::string(reinterpret_cast<const char*>(m.data()), m.size());
  }());
  // 4: its request is refused; 5: a big ChangeProperty streams through;
  // 6: GetInputFocus in the extended form gets the next reply.
  ASSERT_TRUE(c.Send(testing::Request(o, shm->major_opcode)));
  std::string prop(12, '\0');
  auto* p = reinterpret_cast<std::byte*>(prop.data());
  Put32(o, p, root);
  Put32(o, p + 4, 31);  // XA_RESOURCE_MANAGER is as good as any atom here
  Put32(o, p + 8, 31);  // type STRING
  // More than the 262140 bytes that 65535 units can hold, so the request needs the extended
  // length. It is a multiple of four and takes no padding.
  std::string data(300000, 'z');
  // window, property, type, format 8 and padding, length, data
  std::string body = prop + std::string(1, '\x08') + std::string(7, '\0') + data;
  // The data length sits after three 4-byte fields, the format byte and three bytes of padding: 12
  // + 1 + 3 = 16. The last four of the seven zero bytes above hold its place.
  Put32(o, reinterpret_cast<std::byte*>(body.data()) + 16, static_cast<std::uint32_t>(data.size()));
  ASSERT_TRUE(c.Send(testing::BigRequest(o, 18, body)));  // ChangeProperty, mode Replace
  ASSERT_TRUE(c.Send(testing::BigRequest(o, 43)));
  std::string e = c.Message();
  Message32 want = BadRequestError(o, 4, shm->major_opcode);
  EXPECT_EQ(e, std::string(reinterpret_cast<const char*>(want.data()), want.size()));
  // ChangeProperty has no reply. Had it failed, an error for request 5 would arrive here ahead of
  // the focus reply.
  r = c.Message();
  EXPECT_EQ(std::tuple(int(r[0]), c.U16(r, 2)), std::tuple(1, 6)) << "no error for the property, focus reply next";
}

TEST_F(SurrogateTest, ALengthOfZeroCannotSmuggleAHiddenRequestPastTheFilter) {
  Reply xtest(nullptr, &std::free);
  {
    Xcb viaServer(direct());
    xtest = queryExtension(viaServer.c, "XTEST");
  }
  ASSERT_TRUE(xtest && xtest->present);
  // The bytes spelled out below are in this order, so the two must change together.
  const ByteOrder o = ByteOrder::kLittle;
  RawClient c(proxied(), o);
  std::string setup = c.Setup();
  ASSERT_FALSE(setup.empty());
  ASSERT_EQ(setup[0], 1);
  // Big requests are not enabled, so the server reads a length of 0 as a
  // 4-byte request it refuses. Here that is a GetInputFocus and then a
  // NoOperation whose bytes, taken for a 32-bit length, cover 127 units:
  // an XTEST GetVersion (2.2) and NoOperations, then a GetInputFocus. The
  // server, left to itself, answers the XTEST request as request 3.
  std::string in = testing::Hex("2b 00 0000 7f 00 0000") +
                   testing::Request(o, xtest->major_opcode, testing::Hex("02 00 0200"));
  while (in.size() < 127 * 4) in += testing::Hex("7f 00 0100");
  in += testing::Request(o, 43);
  ASSERT_TRUE(c.Send(in));
  bool hiddenAnswered = false, closed = false;
  for (;;) {
    std::string m = c.Message();
    if (m.size() < 32) {
      closed = true;
      break;
    }
    // Just a reply counts as an answer here; errors begin with 0, and the loop reads past them
    // until the connection ends.
    hiddenAnswered |= m[0] == 1 && c.U16(m, 2) == 3;
    // By the server's count the two 4-byte requests are 1 and 2 and the XTEST request, bytes 8 to
    // 15, is 3. The 123 NoOperations up to byte 508 are 4 to 126, which makes the last request
    // 127.
    if (m[0] == 1 && c.U16(m, 2) == 127) break;  // the focus, as the server counts
  }
  EXPECT_FALSE(hiddenAnswered) << "a request of a hidden extension reached the server";
  EXPECT_TRUE(closed) << "a request of length 0 without big requests left the connection open";
}

TEST_F(SurrogateTest, ServerWithoutAnExtensionHasItHidden) {
  auto x = Xvfb::Start({"-extension", "RANDR"});
  ASSERT_TRUE(x) << x.error().What();
  std::string path = tempSocket("norandr");
  // Goes through launchSurrogate, not Listen, because the launch queries this server and so renews
  // the tables that AllowedExtensions returns.
  auto s = launchSurrogate((*x)->SocketPath(), path, (*x)->Display());
  ASSERT_TRUE(s) << s.error().What();
  auto tables = AllowedExtensions();
  EXPECT_FALSE(tables->AllowsName("RANDR"));
  EXPECT_TRUE(tables->AllowsName("RENDER"));
  // Equal sizes and a matching entry for each opcode show that the two maps are exact inverses;
  // two opcodes under one name would fail.
  EXPECT_EQ(tables->extensionOpFwdMap.size(), tables->extensionOpRevMap.size());
  for (const auto& [op, name] : tables->extensionOpFwdMap) EXPECT_EQ(tables->extensionOpRevMap.at(name), op);
  Xcb c(path);
  Reply r = queryExtension(c.c, "RANDR");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->present, 0);
  // The suite's surrogate keeps the tables it was launched with.
  Xcb suite(proxied());
  Reply randr = queryExtension(suite.c, "RANDR");
  ASSERT_TRUE(randr);
  EXPECT_EQ(randr->present, 1);
}

// The query comes before Listen in launchSurrogate, so the launch ends with the query's error and
// never listens at the path.
TEST_F(SurrogateTest, ExtensionQueryNeedsAReachableDisplay) {
  auto s = launchSurrogate("/tmp/.X11-unix/X9999", tempSocket("unreachable"), ":9999");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(),
            "failed to query X11 extensions: cannot connect to display \":9999\": "
            "connect /tmp/.X11-unix/X9999: No such file or directory");
}

TEST_F(SurrogateTest, AuthorizationPassesThroughAndRefusalsReachTheClient) {
  // A server that wants a cookie, and a surrogate in front of it.
  std::string cookie = "0123456789abcdef";
  std::string authFile = tempSocket("auth") + ".xauth";
  ASSERT_TRUE(WriteFileAtomic(authFile,
                              *EncodeAuthorityEntry({kFamilyLocal, "host", "0", "MIT-MAGIC-COOKIE-1", cookie}), 0600));
  auto x = Xvfb::Start({"-auth", authFile});
  ASSERT_TRUE(x) << x.error().What();
  // Empty tables are enough, as nothing beyond the setup exchange is tested here.
  auto tables = std::make_shared<ExtensionTables>();
  std::string path = tempSocket("authproxy");
  auto s = Surrogate::Listen((*x)->SocketPath(), path, tables);
  ASSERT_TRUE(s) << s.error().What();

  // The server's own refusal is recorded first, so that the one seen through the surrogate can be
  // compared byte for byte.
  RawClient direct((*x)->SocketPath(), ByteOrder::kLittle);
  std::string refusal = direct.Setup();
  ASSERT_GE(refusal.size(), 8u);
  ASSERT_EQ(refusal[0], 0);
  RawClient without(path, ByteOrder::kLittle);
  EXPECT_EQ(without.Setup(), refusal);
  // An empty result means the stream has ended; on a connection left open this read would block.
  EXPECT_EQ(without.Recv(1), "") << "the surrogate closes a refused connection";

  RawClient with(path, ByteOrder::kBig);
  std::string accepted = with.Setup("MIT-MAGIC-COOKIE-1", cookie);
  ASSERT_GE(accepted.size(), 8u);
  EXPECT_EQ(accepted[0], 1);
  std::remove(authFile.c_str());
}

TEST_F(SurrogateTest, ClientsThatNeverSendTheirSetupCannotFillTheServer) {
  auto x = Xvfb::Start();
  ASSERT_TRUE(x) << x.error().What();
  const std::string path = tempSocket("stalled");
  auto s = Surrogate::Listen((*x)->SocketPath(), path, AllowedExtensions(),
                             SetupBounds{.maxPending = 8, .deadline = std::chrono::milliseconds(1500)});
  ASSERT_TRUE(s) << s.error().What();
  // More silent clients than the server takes clients at all.
  std::vector<UniqueFd> silent;
  // With eight places the accept thread takes eight clients and then waits in Take, so the others
  // stay in the listen queue with no server connection dialled for them.
  for (int i = 0; i < 300; ++i) {
    auto c = net::Dial("unix", path);
    ASSERT_TRUE(c) << i << ": " << c.error().What();
    silent.push_back(std::move(*c));
  }
  // Time enough for a surrogate without bounds to dial the server for each.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The places are still held at this point: 500 ms have been slept and the deadline is 1500 ms.
  // The direct client therefore meets the server under the full load the bounds allow.
  Xcb direct((*x)->SocketPath());
  EXPECT_TRUE(direct.ok() && inputFocusWorks(direct.c)) << "the server is full";
  // The first of them is dropped once its deadline has passed.
  pollfd p{silent.front().get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "a silent client is kept beyond its deadline";
  char byte;
  // A read of 0 is the end of the stream, so the surrogate closed the connection without sending
  // anything.
  EXPECT_EQ(::recv(silent.front().get(), &byte, 1, 0), 0);
  // Once they have gone, the surrogate serves at once again.
  silent.clear();
  Xcb via(path);
  EXPECT_TRUE(via.ok() && inputFocusWorks(via.c));
}

TEST_F(SurrogateTest, AClientGoneWithHalfItsSetupFreesItsPlaceAtOnce) {
  const std::string path = tempSocket("halfsetup");
  auto s = Surrogate::Listen(direct(), path, AllowedExtensions(),
                             SetupBounds{.maxPending = 1, .deadline = std::chrono::seconds(20)});
  ASSERT_TRUE(s) << s.error().What();
  {
    auto half = net::Dial("unix", path);
    ASSERT_TRUE(half);
    // Four of the twelve fixed bytes, with an explicit length because of the zeros among them.
    // They stay readable after the close, so a peek keeps returning 4 and never 0; it is the
    // hang-up check in awaitSetupRequest that finds the client gone.
    ASSERT_EQ(::send(half->get(), "l\0\x0b\0", 4, MSG_NOSIGNAL), 4);
  }
  auto start = std::chrono::steady_clock::now();
  Xcb next(path);
  EXPECT_TRUE(next.ok() && inputFocusWorks(next.c));
  // There is one place and its deadline is 20 seconds, so finishing within 10 means it was given
  // back early.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "the place was held to the deadline";
}

TEST_F(SurrogateTest, ClosingStopsListeningButKeepsConnections) {
  auto s = Surrogate::Listen(direct(), tempSocket("closing"), AllowedExtensions());
  ASSERT_TRUE(s);
  Xcb before((*s)->SocketPath());
  ASSERT_TRUE(inputFocusWorks(before.c));
  // A second surrogate cannot take the path over while the first serves
  // it; once the first has closed, a relaunch gets the path.
  auto rival = Surrogate::Listen(direct(), (*s)->SocketPath(), AllowedExtensions());
  ASSERT_FALSE(rival);
  EXPECT_THAT(rival.error().What(), ::testing::HasSubstr("a server is listening there already"));
  // The failed attempt must not have disturbed the surrogate that holds the path.
  EXPECT_TRUE(inputFocusWorks(before.c));
  (*s)->Close();
  // Close joins just the accept thread. The relay runs in the pool with its own descriptors and
  // copies, so this connection carries on.
  EXPECT_TRUE(inputFocusWorks(before.c));
  auto later = Surrogate::Listen(direct(), (*s)->SocketPath(), AllowedExtensions());
  ASSERT_TRUE(later) << later.error().What();
  ASSERT_TRUE(FileExists((*later)->SocketPath()));
  Xcb viaLater((*later)->SocketPath());
  EXPECT_TRUE(inputFocusWorks(viaLater.c));
  (*later)->Close();
  // Close removes the socket file as well, so a later dial finds nothing to connect to.
  EXPECT_FALSE(FileExists((*later)->SocketPath()));
  EXPECT_FALSE(net::Dial("unix", (*later)->SocketPath()));
}

}  // namespace
}  // namespace cloistra::x11
