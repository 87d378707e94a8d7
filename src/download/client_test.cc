/*
 * Runs real transfers against small HTTP servers inside the test process and checks the response,
 * the file or buffer it filled, and the requests the server recorded. A transfer opens with a
 * HEAD, and a GET follows unless the HEAD already settled the outcome, so handlers branch on the
 * method and a full transfer leaves two entries in the log. Handlers that hold a connection spin
 * on an atomic flag, which has to be set before the server is destroyed and joins them. The tests
 * of libcurl's lifetime also replace getaddrinfo for the whole program and check whether the
 * library is mapped, so they need earlier transfers to have ended first.
 */
#include "download/client.h"
#include "download/testing/curl_mapped.h"

#include <dlfcn.h>
#include <netdb.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fsutil.h"
#include "download/headers.h"
#include "download/testing/http_server.h"

// A name whose lookup takes a while and then fails, so that a transfer can
// be ended while libcurl's resolver thread is still inside the lookup. The
// test program's own getaddrinfo comes before the C library's for libcurl.
constexpr std::string_view kSlowName = "slow-lookup.cloistra-test";
// Long against the 5 ms at which the canceling thread polls, so the cancel falls well inside the
// lookup. The test later sleeps this long plus 200 ms to get past the lookup's end.
constexpr auto kSlowLookup = std::chrono::milliseconds(600);
// Counts slow lookups as they begin, not as they end, so a higher value means that one is under
// way or over. Atomic because the resolver thread writes it while test threads read it.
std::atomic<int> slowLookups{0};

// C linkage and the exact signature let the dynamic linker bind libcurl's calls to this
// definition. It then serves the whole process, so every name except the slow one must reach the C
// library unchanged.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) noexcept {
  using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  // RTLD_NEXT looks for the symbol after this program in the search order; calling getaddrinfo by
  // name would recurse into this function. The static is initialized once, even when several
  // resolver threads arrive together.
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  // getaddrinfo allows a null node when a service is given, and comparing a null pointer with a
  // string_view is undefined, so the null check comes first.
  if (node != nullptr && node == kSlowName) {
    ++slowLookups;
    std::this_thread::sleep_for(kSlowLookup);
    return EAI_NONAME;
  }
  return real(node, service, hints, res);
}

namespace cloistra::download {
namespace {

using namespace std::chrono_literals;
using testing::Head;
using testing::HTTPConn;
using testing::HTTPServer;
using testing::Recorded;
namespace fs = std::filesystem;

// Returns the raw digest, 32 bytes for SHA-256, which is the form SetChecksum takes. The explicit
// length matters because the bytes may contain zeros.
std::string digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Iterates as unsigned char so that bytes from 0x80 up do not turn negative. The width of two
// keeps leading zeros: 0x0a becomes "0a".
std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Serves `body` for GET and its headers for HEAD, honouring "Range: bytes=N-"
// when `ranges` is set.
HTTPServer::Handler resource(std::string body, bool ranges = true, std::vector<std::string> extra = {}) {
  // Captures by value because the handler outlives the parameters of this function; it runs for as
  // long as the server does.
  return [=](const Recorded& r, HTTPConn& c) {
    std::vector<std::string> h = extra;
    if (ranges) h.push_back("Accept-Ranges: bytes");
    std::string range = r.Header("Range");
    std::string status = "200 OK";
    std::string out = body;
    if (ranges && range.rfind("bytes=", 0) == 0) {
      // For "bytes=1000-" the substring is "1000-" and stoul stops at the dash, giving 1000. Of a
      // 1500 byte body the last 500 bytes are sent, with "bytes 1000-1499/1500" as the
      // Content-Range. An offset beyond the body makes substr throw, so tests must ask for one
      // within it.
      size_t from = std::stoul(range.substr(6));
      out = body.substr(from);
      status = "206 Partial Content";
      h.push_back(fmt::format("Content-Range: bytes {}-{}/{}", from, body.size() - 1, body.size()));
    }
    // The length is that of the part sent, 500 in the example above, not of the whole resource. A
    // HEAD announces the same length as the GET would but carries no body.
    h.push_back(fmt::format("Content-Length: {}", out.size()));
    c.Write(Head(status, h) + (r.method == "HEAD" ? "" : out));
  };
}

// A non-null Buffer is what selects memory mode, so an empty string is enough. The caller reads
// the body through the request afterwards.
std::shared_ptr<Request> memoryRequest(const std::string& url) {
  auto r = NewRequest(url);
  EXPECT_TRUE(r) << r.error().What();
  (*r)->Buffer = std::make_shared<std::string>();
  return *r;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string of its own
    // rather than a temporary's constant data.
    std::string t = (fs::temp_directory_path() / "cloistra-dl-XXXXXX").string();
    path_ = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

// The refused HEAD still claims Accept-Ranges, and that claim must not count. The "hel" on disk is
// a true prefix of "hello", so the final content could hide a resumption; the absent Range header
// and DidResume show that there was none.
TEST(Client, RefusedHeadLeavesOnlyTheGetAndNoResumption) {
  HTTPServer srv([](const Recorded& r, HTTPConn& c) {
    if (r.method == "HEAD") {
      c.Write(Head("405 Method Not Allowed", {"Content-Length: 0", "Accept-Ranges: bytes"}));
    } else {
      c.Write(Head("200 OK", {"Content-Length: 5", "X-Which: get"}) + "hello");
    }
  });
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "f", "hel", 0644));
  auto req = *NewRequest(srv.URL("/f"));
  req->Filename = dir / "f";
  auto resp = NewClient().Do(req);
  ASSERT_TRUE(resp->Outcome()) << resp->Error->What();
  // HTTPResponse describes the last request sent. Only the GET carries X-Which, so finding it
  // proves that the headers of the refused HEAD did not stay behind.
  EXPECT_EQ(HeaderValue(resp->HTTPResponse.Header, "x-which"), "get");
  EXPECT_EQ(resp->HTTPResponse.StatusCode, 200);
  EXPECT_FALSE(resp->DidResume);
  EXPECT_EQ(*ReadFile(dir / "f"), "hello");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].Header("Range"), "");
}

TEST(Client, ResumesAPartialFileWithARange) {
  std::string body = std::string(1000, 'a') + std::string(500, 'b');
  HTTPServer srv(resource(body));
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "f", std::string(1000, 'a'), 0644));
  auto req = *NewRequest(srv.URL("/f"));
  req->Filename = dir / "f";
  // Needs room for one response: Do runs on this thread, so nothing can receive from the queue
  // until it has returned.
  req->NotifyOnClose = std::make_shared<Chan<std::shared_ptr<Response>>>(1);
  auto resp = NewClient().Do(req);
  ASSERT_TRUE(resp->Outcome()) << resp->Error->What();
  EXPECT_EQ(req->NotifyOnClose->TryRecv(), resp);
  // Entry 0 is the HEAD and entry 1 the GET. With 1000 bytes on disk the GET asks from offset
  // 1000, and both Size and BytesTransferred count those bytes: 1000 present plus 500 received
  // make 1500.
  EXPECT_EQ(srv.Requests().at(1).Header("Range"), "bytes=1000-");
  EXPECT_EQ(resp->HTTPResponse.StatusCode, 206);
  EXPECT_EQ(resp->Size, 1500u);
  EXPECT_EQ(resp->BytesTransferred(), 1500u);
  EXPECT_TRUE(resp->DidResume);
  EXPECT_EQ(*ReadFile(dir / "f"), body);
}

// The 200 status, in place of 206, tells the client that the body starts at byte 0. Appending it
// would leave 2500 bytes; the file must be written from its start and only the 1500 new bytes
// counted. Old and new content use different letters so that leftovers would show.
TEST(Client, ServerIgnoringTheRangeRewritesTheFile) {
  std::string body(1500, 'c');
  // Announces ranges but always sends everything.
  HTTPServer srv([&](const Recorded& r, HTTPConn& c) {
    c.Write(Head("200 OK", {"Accept-Ranges: bytes", "Content-Length: 1500"}) + (r.method == "HEAD" ? "" : body));
  });
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "f", std::string(1000, 'a'), 0644));
  auto req = *NewRequest(srv.URL("/f"));
  req->Filename = dir / "f";
  auto resp = NewClient().Do(req);
  ASSERT_TRUE(resp->Outcome()) << resp->Error->What();
  EXPECT_EQ(*ReadFile(dir / "f"), body);
  EXPECT_EQ(resp->Size, 1500u);
  EXPECT_FALSE(resp->DidResume);
}

// The file is as long as the HEAD announces, 1500 bytes, so the transfer ends there with the
// file's bytes counted as transferred. It still has to go through the normal ending: the
// notification arrives and DidResume is set although nothing was fetched.
TEST(Client, CompleteFileNeedsNoSecondRequest) {
  std::string body(1500, 'z');
  HTTPServer srv(resource(body));
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "f", body, 0644));
  auto req = *NewRequest(srv.URL("/f"));
  req->Filename = dir / "f";
  ASSERT_TRUE(req->SetChecksum("sha256", digest(EVP_sha256(), body)));
  req->NotifyOnClose = std::make_shared<Chan<std::shared_ptr<Response>>>(1);
  auto resp = NewClient().Do(req);
  EXPECT_TRUE(resp->Outcome());
  EXPECT_TRUE(resp->IsComplete());
  EXPECT_EQ(req->NotifyOnClose->TryRecv(), resp);
  EXPECT_TRUE(resp->DidResume);
  EXPECT_EQ(resp->BytesTransferred(), 1500u);
  EXPECT_EQ(srv.Requests().size(), 1u);
}

// Both problems can be decided from the HEAD: 120 announced against an expected 100, and 200 bytes
// on disk against a remote 120. BytesTransferred stays 0 even where a file exists, because its
// bytes count only once a resumption is accepted.
TEST(Client, SizeProblemsFailWithCodeZero) {
  HTTPServer srv(resource(std::string(120, 'x')));
  TempDir dir;
  struct Case {
    const char* name;
    uint64_t size;
    std::string existing;  // "" = no file
    std::string want;
  } cases[] = {
      {"announced length differs", 100, "", "Bad content length in HEAD response: 120, expected 100"},
      {"file larger than remote", 0, std::string(200, 'x'),
       "Existing file (200 bytes) is larger than remote (120 bytes)"},
  };
  for (const auto& c : cases) {
    // Each case has a path of its own, so a file from one is never taken as the partial file of
    // another.
    std::string path = dir / c.name;
    if (!c.existing.empty()) {
      ASSERT_TRUE(WriteFileAtomic(path, c.existing, 0644));
    }
    auto req = *NewRequest(srv.URL("/f"));
    req->Filename = path;
    req->Size = c.size;
    auto resp = NewClient().Do(req);
    ASSERT_FALSE(resp->Outcome()) << c.name;
    EXPECT_EQ(resp->Error->What(), c.want) << c.name;
    EXPECT_EQ(ErrorCode(*resp->Error), 0) << c.name;
    EXPECT_EQ(resp->BytesTransferred(), 0u) << c.name;
  }
  // Neither case got as far as a GET.
  for (const auto& r : srv.Requests()) EXPECT_EQ(r.method, "HEAD");
}

// Only a directory as target needs a name: from the disposition if it yields one, else from the
// last part of the URL path. Names are cut to their last component, so "../../evil" lands inside
// the directory as "evil". A ".." is no name: with path "/x/y" the file becomes "y", while
// "/dl/.." leaves nothing and the transfer fails. Any other target is used as it stands, whether
// or not it exists.
TEST(Client, FileNameComesFromTheTargetTheDispositionOrThePath) {
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "existing", "", 0644));
  struct Case {
    const char* name;
    std::string target;
    std::string disposition;
    std::string path;
    std::string want;  // "" = no file name
  } cases[] = {
      {"directory and disposition", dir.str(), "attachment; filename=\"bundle.tar.xz\"", "/x/y", dir / "bundle.tar.xz"},
      {"directory part dropped", dir.str(), "attachment; filename=\"../../evil\"", "/x/y", dir / "evil"},
      {"dot-dot not used", dir.str(), "attachment; filename=\"..\"", "/x/y", dir / "y"},
      {"malformed disposition", dir.str(), "attachment; filename=", "/x/y", dir / "y"},
      {"path only", dir.str(), "", "/dl/sig.asc", dir / "sig.asc"},
      {"path ends in slash", dir.str(), "", "/dl/", ""},
      {"url path dot-dot", dir.str(), "", "/dl/..", ""},
      {"existing file", dir / "existing", "attachment; filename=other", "/a", dir / "existing"},
      {"missing file", dir / "new", "attachment; filename=other", "/a", dir / "new"},
  };
  for (const auto& c : cases) {
    std::string disposition = c.disposition;
    HTTPServer srv([&](const Recorded& r, HTTPConn& conn) {
      std::vector<std::string> h{"Content-Length: 2"};
      if (!disposition.empty()) h.push_back("Content-Disposition: " + disposition);
      conn.Write(Head("200 OK", h) + (r.method == "HEAD" ? "" : "ok"));
    });
    auto req = *NewRequest(srv.URL(c.path));
    req->Filename = c.target;
    auto resp = NewClient().Do(req);
    if (c.want.empty()) {
      ASSERT_FALSE(resp->Outcome()) << c.name;
      EXPECT_EQ(resp->Error->What(), "No filename could be determined") << c.name;
      EXPECT_EQ(ErrorCode(*resp->Error), 1) << c.name;
      continue;
    }
    ASSERT_TRUE(resp->Outcome()) << c.name << ": " << resp->Error->What();
    EXPECT_EQ(resp->Filename, c.want) << c.name;
    EXPECT_EQ(*ReadFile(c.want), "ok") << c.name;
    // Two cases end in the same file "y". Without the removal the second would find the 2 bytes of
    // the first, which match the announced length, and could end without fetching anything.
    if (c.want != dir / "existing") fs::remove(c.want);
  }
}

// A mismatch is an error in every case; RemoveOnError decides only what becomes of the data. In
// memory mode dropping it means emptying the caller's buffer, since there is no file to delete.
TEST(Client, ChecksumsAreVerifiedAndMismatchesDropTheData) {
  std::string body = "the body";
  HTTPServer srv(resource(body));
  TempDir dir;
  std::string good = digest(EVP_sha256(), body);
  struct Case {
    const char* name;
    bool memory;
    std::string sum;
    bool removeOnError;
  } cases[] = {
      {"file, match", false, good, true},
      {"file, mismatch kept", false, digest(EVP_sha256(), "other"), false},
      {"file, mismatch removed", false, digest(EVP_sha256(), "other"), true},
      {"memory, match", true, good, true},
      {"memory, mismatch emptied", true, digest(EVP_sha256(), "other"), true},
  };
  for (const auto& c : cases) {
    auto req = *NewRequest(srv.URL("/f"));
    std::string path = dir / c.name;
    if (c.memory) {
      req->Buffer = std::make_shared<std::string>();
    } else {
      req->Filename = path;
    }
    ASSERT_TRUE(req->SetChecksum("sha256", c.sum));
    req->RemoveOnError = c.removeOnError;
    auto resp = NewClient().Do(req);
    bool match = c.sum == good;
    EXPECT_EQ(resp->Outcome().has_value(), match) << c.name;
    if (!match) {
      // The message names the digest of what arrived, which is `good`, and not the expected one
      // that the request carried.
      EXPECT_EQ(resp->Error->What(), "Checksum mismatch: " + hex(good))
          << c.name;
      EXPECT_EQ(ErrorCode(*resp->Error), 2) << c.name;
    }
    bool kept = match || !c.removeOnError;
    if (c.memory) {
      EXPECT_EQ(*req->Buffer, kept ? body : "") << c.name;
    } else {
      EXPECT_EQ(FileExists(path), kept) << c.name;
    }
  }
}

// Names are compared exactly, so "SHA256" and "sha-256" are refused as well as the unsupported
// "sha384". The one-byte sum passes for all four algorithms: its length plays no part in the
// result here.
TEST(Request, SetChecksumKnowsFourLowerCaseNames) {
  auto req = *NewRequest("http://127.0.0.1/x");
  for (const char* ok : {"md5", "sha1", "sha256", "sha512"}) EXPECT_TRUE(req->SetChecksum(ok, "x")) << ok;
  for (const char* bad : {"SHA256", "sha384", "", "sha-256"}) {
    auto st = req->SetChecksum(bad, "x");
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().What(), fmt::format("Unsupported hashing algorithm: {}", bad));
  }
}

TEST(Request, NewRequestRejectsMalformedAndForeignURLs) {
  EXPECT_TRUE(NewRequest("https://localhost:47443/a/b.json"));
  EXPECT_EQ((*NewRequest("http://h.test/x"))->HTTPRequest.Method, "GET");
  for (const char* bad : {"", "not a url", "ftp://h.test/x", "file:///etc/passwd", "http://"}) {
    EXPECT_FALSE(NewRequest(bad)) << bad;
  }
}

TEST(Client, ShortBodyAgainstContentLengthIsAnError) {
  HTTPServer srv([](const Recorded& r, HTTPConn& c) {
    c.Write(Head("200 OK", {"Content-Length: 1000"}));
    if (r.method == "GET") {
      c.Write(std::string(500, 'x'));
      // Ends the connection after 500 of the 1000 announced bytes. If it stayed open, the client
      // would wait for the rest until its stall timeout instead of seeing a short body.
      c.keepOpen = false;
    }
  });
  auto req = memoryRequest(srv.URL("/f"));
  auto resp = NewClient().Do(req);
  ASSERT_FALSE(resp->Outcome());
  // Size keeps the announced total while BytesTransferred holds what really came, so the two
  // differ after a cut-off body.
  EXPECT_EQ(resp->Size, 1000u);
  EXPECT_EQ(resp->BytesTransferred(), 500u);
}

TEST(Client, EndlessHeaderBlockIsCutOff) {
  HTTPServer srv([](const Recorded&, HTTPConn& c) {
    std::string h = "HTTP/1.1 200 OK\r\n";
    // Each round sends the previous line and then builds the next, so the status line goes first.
    // The blank line that ends a header block never comes. Write returns false once the client has
    // hung up, which normally stops the loop well before the roughly 580 KB it could send.
    for (int i = 0; i < 5000 && c.Write(h); ++i) h = fmt::format("X-Filler-{}: {}\r\n", i, std::string(100, 'f'));
    c.keepOpen = false;
  });
  auto resp = NewClient().Do(memoryRequest(srv.URL("/f")));
  ASSERT_FALSE(resp->Outcome());
  EXPECT_THAT(resp->Error->What(), ::testing::HasSubstr("response headers too large"));
}

TEST(Client, OverlongHeaderLineSaysWhatIsWrong) {
  HTTPServer srv([](const Recorded&, HTTPConn& c) {
    c.Write("HTTP/1.1 200 OK\r\nX-Long: " + std::string(1 << 20, 'l') + "\r\n\r\n");
    c.keepOpen = false;
  });
  auto resp = NewClient().Do(memoryRequest(srv.URL("/f")));
  ASSERT_FALSE(resp->Outcome());
  // The line is over 1048576 bytes against a limit of 102400. The "Head" prefix shows that this
  // failure ends the transfer at the first request, unlike a HEAD that gets no answer at all,
  // which is passed over.
  EXPECT_EQ(resp->Error->What(),
            "Head \"" + srv.URL("/f") + "\": response header line longer than the 102400 bytes allowed");
}

TEST(Client, UserAgentIsAddedOnlyWhenMissing) {
  HTTPServer srv(resource("x"));
  NewClient().Do(memoryRequest(srv.URL("/a")));
  auto own = memoryRequest(srv.URL("/b"));
  own->HTTPRequest.Set("User-Agent", "mine");
  NewClient().Do(own);
  Client bare = NewClient();
  bare.UserAgent = "";
  bare.Do(memoryRequest(srv.URL("/c")));
  // Three transfers of a HEAD and a GET each make six entries, so the GETs sit at 1, 3 and 5. A
  // header set on the request wins over the client's default, and an empty UserAgent adds none.
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[1].Header("User-Agent"), NewClient().UserAgent);
  EXPECT_EQ(reqs[3].Header("User-Agent"), "mine");
  EXPECT_EQ(reqs[5].Header("User-Agent"), "");
}

// A server that sends the headers and a first chunk, then waits until the
// client goes away.
struct Stalling {
  // `announced` must exceed the 1000 bytes that are sent, or the transfer would simply complete.
  explicit Stalling(size_t announced = 1000000) : announced(announced) {}
  // Runs before the members are destroyed, so the handler leaves its loop before the server's
  // destructor waits for it.
  ~Stalling() { release = true; }
  // This and `release` must stay declared before `srv`: members are destroyed in reverse order,
  // and the handler reads both through `this` until the server is gone.
  const size_t announced;
  std::atomic<bool> release{false};
  HTTPServer srv{[this](const Recorded& r, HTTPConn& c) {
    const std::string length = fmt::format("Content-Length: {}", announced);
    if (r.method == "HEAD") {
      c.Write(Head("200 OK", {length}));
      return;
    }
    c.Write(Head("200 OK", {length}) + std::string(1000, 'x'));
    while (!release) std::this_thread::sleep_for(10ms);
    c.keepOpen = false;
  }};
};

TEST(Client, CancelDuringTheBodyEndsTheTransfer) {
  // A large announced body has its memory prepared while it comes; the
  // cancel must end that too.
  for (size_t announced : {size_t{1000000}, size_t{256} << 20}) {
    Stalling s(announced);
    Client client = NewClient();
    auto req = memoryRequest(s.srv.URL("/big"));
    // Recv returns once the headers are in, while the body is copied on another thread. The first
    // bytes may come later, hence the wait before progress is checked.
    auto resp = client.DoAsync(req)->Recv();
    ASSERT_TRUE(resp);
    auto deadline = Clock::now() + 5s;
    while ((*resp)->BytesTransferred() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE((*resp)->IsComplete()) << announced;
    // The server stops after 1000 bytes, so the value stands still and can be compared exactly:
    // 1000 of 1000000 is 0.001.
    EXPECT_DOUBLE_EQ((*resp)->Progress(), 1000.0 / static_cast<double>(announced));
    client.CancelRequest(req);
    // The server never sends the rest: only the cancel can end the transfer.
    while (!(*resp)->IsComplete() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE((*resp)->IsComplete()) << announced;
    ASSERT_TRUE((*resp)->Error);
    EXPECT_TRUE((*resp)->Error->Is(ErrRequestCanceled)) << (*resp)->Error->What();
    // Canceling keeps what had arrived. Only that prefix is compared, so the test makes no demand
    // on the buffer's final length.
    EXPECT_EQ(req->Buffer->substr(0, 1000), std::string(1000, 'x')) << announced;
  }
}

// Large bodies land in memory while their pages are mapped ahead of them on
// another thread, copied with streaming stores: the body must come out
// whole, on both sides of the size from which that starts and at sizes
// that end inside a page.
TEST(Client, MemoryBodiesArriveWhole) {
  // One page; one byte below 8 MiB; 8 MiB plus a page and one byte, which ends a single byte into
  // a page; and 24 MiB, well past the threshold.
  for (size_t size : {size_t{4096}, (size_t{8} << 20) - 1, (size_t{8} << 20) + 4097, size_t{24} << 20}) {
    std::string body(size, '\0');
    // 131 * 4096 is a multiple of 256, so the first term alone would repeat the same bytes in
    // every page. Adding i / 4096 shifts each page by one, so a neighbouring page copied twice or
    // swapped changes the comparison and the digest.
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    HTTPServer srv(resource(body));
    auto req = memoryRequest(srv.URL("/m"));
    ASSERT_TRUE(req->SetChecksum("sha256", digest(EVP_sha256(), body)));
    auto resp = NewClient().Do(req);
    ASSERT_TRUE(resp->Outcome()) << size << ": " << resp->Error->What();
    ASSERT_EQ(req->Buffer->size(), size);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, up to 24 MiB each,
    // on a failure.
    EXPECT_TRUE(*req->Buffer == body) << size;
  }
}

// The length a HEAD announces is taken ahead of the body only within the
// bound of the request: a GET that then brings its body without a length
// must not have had memory reserved and mapped for what the HEAD claimed.
TEST(Client, LengthOfAHeadReservesNoMoreThanTheBound) {
  HTTPServer srv([](const Recorded& r, HTTPConn& c) {
    if (r.method == "HEAD") {
      // 256 MiB, against a bound of 1 MiB. The claim alone does not fail the transfer, since the
      // GET then brings just 5 bytes.
      c.Write(Head("200 OK", {"Content-Length: 268435456"}));
      return;
    }
    // A body without a length ends where the connection closes, so the server has to close it for
    // the client to see the end.
    c.keepOpen = false;
    c.Write(Head("200 OK", {"Connection: close"}) + "hello");
  });
  auto req = memoryRequest(srv.URL("/small"));
  req->MaxSize = 1 << 20;
  auto resp = NewClient().Do(req);
  ASSERT_TRUE(resp->Outcome()) << resp->Error->What();
  EXPECT_EQ(*req->Buffer, "hello");
  // Checks the capacity and not the size, as memory reserved too early would not show in the 5
  // bytes of content.
  EXPECT_LE(req->Buffer->capacity(), size_t{1} << 20);
}

TEST(Client, ProgressIsZeroWhileTheSizeIsUnknown) {
  std::atomic<bool> release{false};
  HTTPServer srv([&](const Recorded& r, HTTPConn& c) {
    // Set before the early return so that it covers both methods: the HEAD's connection closes
    // without an answer, and closing the GET's marks the end of its body.
    c.keepOpen = false;
    if (r.method == "HEAD") return;  // no answer at all: ignored
    c.Write(Head("200 OK", {"Connection: close"}) + "partial");
    while (!release) std::this_thread::sleep_for(10ms);
  });
  auto req = memoryRequest(srv.URL("/f"));
  auto ch = NewClient().DoAsync(req);
  auto resp = ch->Recv();
  ASSERT_TRUE(resp);
  // The empty HEAD answer is a transport error here; either way nothing is
  // known about the size.
  EXPECT_EQ((*resp)->Size, 0u);
  // An unknown size is stored as 0, which must not end up as a divisor although 7 bytes may have
  // arrived by now.
  EXPECT_EQ((*resp)->Progress(), 0.0);
  // Lets the handler leave its loop and close the connection; otherwise the server's destructor
  // would wait for it for ever.
  release = true;
}

TEST(Client, BatchRunsAtMostTheWorkerCountAtOnce) {
  std::atomic<int> running{0}, peak{0};
  HTTPServer srv([&](const Recorded& r, HTTPConn& c) {
    if (r.method == "HEAD") {
      c.Write(Head("200 OK", {"Content-Length: 2"}));
      return;
    }
    int now = ++running;
    // Raises `peak` to `now` unless it is already as high. When another handler changes it in
    // between, the failed exchange loads the new value into `p` and the comparison runs again, so
    // a higher peak is never overwritten by a lower one.
    for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
    }
    // Holds the GET open long enough for transfers of other workers to overlap with it; instant
    // answers could hide a client that runs too many at once.
    std::this_thread::sleep_for(50ms);
    // Must come before the answer is written. Once the client has the body, its worker may start
    // the next request, which would otherwise be counted beside one that has already ended.
    --running;
    c.Write(Head("200 OK", {"Content-Length: 2"}) + "ok");
  });
  std::vector<std::shared_ptr<Request>> reqs;
  for (int i = 0; i < 5; ++i) reqs.push_back(memoryRequest(srv.URL(fmt::format("/{}", i))));
  auto out = NewClient().DoBatch(2, reqs);
  EXPECT_EQ(out->Capacity(), 2u);
  std::vector<std::shared_ptr<Response>> got;
  while (auto r = out->Recv()) got.push_back(*r);
  ASSERT_EQ(got.size(), 5u);
  for (const auto& r : got) {
    EXPECT_TRUE(r->IsComplete());  // the queue closes only after the last transfer ended
    EXPECT_EQ(*r->Req->Buffer, "ok");
  }
  EXPECT_LE(peak.load(), 2);
  // Only shows that GETs were counted at all. An overlap of two is likely but depends on
  // scheduling, so it is not required.
  EXPECT_GE(peak.load(), 1);
}

TEST(Client, UnusableOrUnreachableSocksServersFailTheRequest) {
  HTTPServer srv(resource("never"));
  // In order: a unix path that is not absolute, an unknown network, an empty address, and a
  // well-formed path with no socket behind it. The target server is up and reachable directly, so
  // an empty request log shows that the client did not fall back to a direct connection.
  const SocksProxy cases[] = {
      {"unix", "relative/socks", "", ""},
      {"udp", "127.0.0.1:1", "", ""},
      {"tcp", "", "", ""},
      {"unix", "/nonexistent/socks", "u", "p"},
  };
  for (const auto& p : cases) {
    SCOPED_TRACE(p.Network + " " + p.Address);
    Client c = NewClient();
    c.HTTPClient = std::make_shared<Transport>();
    c.HTTPClient->Socks = p;
    c.HTTPClient->EnvironmentProxy = false;
    auto resp = c.Do(memoryRequest(srv.URL("/f")));
    EXPECT_FALSE(resp->Outcome());
  }
  EXPECT_TRUE(srv.Requests().empty()) << "a request went around its SOCKS server";
}

TEST(Response, ETAFollowsTheAverageRate) {
  // Headers announce 1000000 bytes; 1000 arrive at once, then nothing.
  Stalling s;
  auto req = memoryRequest(s.srv.URL("/big"));
  // The client and the queue are temporaries that are gone after this line. The transfer goes on
  // without them, kept alive independently of both.
  auto resp = *NewClient().DoAsync(req)->Recv();
  auto deadline = Clock::now() + 5s;
  while (resp->BytesTransferred() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);
  // ~1000 bytes in >=0.1 s: the remaining 999000 take at least 99 s.
  auto left = resp->ETA() - std::chrono::system_clock::now();
  // The margin below 99 s allows for the time that passes between the clock readings.
  EXPECT_GT(left, 90s);
  EXPECT_GT(resp->AverageBytesPerSecond(), 0.0);
  // A different client object works here because the running transfer is found through the
  // request, not through the client that started it.
  NewClient().CancelRequest(req);
  while (!resp->IsComplete() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Once complete, the estimate is the recorded end time and no longer moves with the clock, so it
  // can be compared exactly.
  EXPECT_EQ(resp->ETA(), resp->End);
}

TEST(Download, ReturnsTheBodyOnceCompleteAndReportsRemainingTime) {
  HTTPServer srv(resource("small body"));
  async::Async task;
  auto t0 = Clock::now();
  std::string got = Download(task, NewClient(), srv.URL("/s"));
  EXPECT_EQ(got, "small body");
  EXPECT_FALSE(task.Err);
  // The limit lies below the one-second tick, so waiting for even one tick before returning would
  // fail here.
  EXPECT_LT(Clock::now() - t0, 900ms) << "completion does not wait for the progress tick";

  // A slow body: the progress texts come once a second while it runs.
  HTTPServer slow([](const Recorded& r, HTTPConn& c) {
    c.Write(Head("200 OK", {"Content-Length: 30"}));
    if (r.method == "HEAD") return;
    // The third chunk, which completes the 30 bytes, is sent after two pauses of 900 ms. The
    // transfer therefore lasts about 1.8 s, long enough for the tick at one second to report.
    for (int i = 0; i < 3; ++i) {
      c.Write(std::string(10, 'x'));
      std::this_thread::sleep_for(900ms);
    }
  });
  std::vector<std::string> texts;
  got = Download(task, NewClient(), slow.URL("/s"), [&](const std::string& t) { texts.push_back(t); });
  EXPECT_EQ(got, std::string(30, 'x'));
  ASSERT_FALSE(texts.empty());
  // The sign is optional because the estimated end may already have passed when the text is made.
  for (const auto& t : texts) EXPECT_THAT(t, ::testing::MatchesRegex("-?[0-9]+s remaining"));
}

TEST(Download, CancelBeforeTheFirstByteStopsAtOnce) {
  std::atomic<bool> release{false};
  HTTPServer srv([&](const Recorded&, HTTPConn&) {
    while (!release) std::this_thread::sleep_for(10ms);
  });
  async::Async task;
  std::thread canceller([&] {
    // Gives the request time to reach the server, so the cancel meets a connection that waits for
    // its first byte.
    std::this_thread::sleep_for(200ms);
    task.RequestCancel();
  });
  // The server answers nothing until released, so Download returns only
  // through the cancel.
  std::string got = Download(task, NewClient(), srv.URL("/s"));
  canceller.join();
  // Needed before the server goes out of scope, since its handlers wait for this flag even after
  // the client has gone.
  release = true;
  EXPECT_EQ(got, "");
  ASSERT_TRUE(task.Err);
  EXPECT_TRUE(*task.Err == async::ErrCanceled);
}

TEST(Download, FailuresLandInTheTask) {
  HTTPServer srv([](const Recorded& r, HTTPConn& c) {
    c.Write(Head("404 Not Found", {"Content-Length: 9"}) + (r.method == "HEAD" ? "" : "not found"));
  });
  struct Case {
    std::string url;
    std::string body;  // "" = an error is expected
  } cases[] = {
      {"not a url", ""},
      {srv.URL("/missing"), "not found"},  // an error status is no error here
      {"http://127.0.0.1:1/refused", ""},
  };
  for (const auto& c : cases) {
    // A new task for each case, so that an error from an earlier one cannot be mistaken for this
    // one's.
    async::Async task;
    std::string got = Download(task, NewClient(), c.url);
    EXPECT_EQ(got, c.body) << c.url;
    EXPECT_EQ(task.Err.has_value(), c.body.empty()) << c.url;
  }
}

// The parser returns the parameter as sent: "../etc/passwd" comes out whole, and cutting it to its
// last part is left to the step that picks the destination file. The extended form filename* wins
// and is percent-decoded, so %C3%A9 becomes the two bytes of one UTF-8 letter. With a charset it
// does not know, the plain filename is used. A repeated parameter or an unclosed quote makes the
// whole header yield nothing.
TEST(DispositionFilename, ParsesParametersAndRejectsGarbage) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"attachment; filename=\"a.tar.xz\"", "a.tar.xz"},
      {"attachment; filename=a.tar.xz", "a.tar.xz"},
      {"attachment;filename=\"with \\\"quote\\\"\"", "with \"quote\""},
      {"inline; FileName=x", "x"},
      {"attachment; filename*=UTF-8''caf%C3%A9.txt; filename=fallback", "caf\xC3\xA9.txt"},
      {"attachment; filename*=latin-9''x; filename=fallback", "fallback"},
      {"attachment; filename=\"../etc/passwd\"", "../etc/passwd"},
      {"attachment", std::nullopt},
      {"", std::nullopt},
      {"; filename=x", std::nullopt},
      {"attachment; filename=\"open", std::nullopt},
      {"attachment; filename=", std::nullopt},
      {"attachment; filename=a; filename=b", std::nullopt},
      {"attachment filename=x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DispositionFilename(c.in), c.want) << c.in;
}

TEST(HeaderLine, ClassifiesWhatTheServerSent) {
  struct Case {
    const char* in;
    HeaderLine::Kind kind;
    int status;
    const char* name;
    const char* value;
  } cases[] = {
      {"HTTP/1.1 206 Partial Content\r\n", HeaderLine::kStatus, 206, "", ""},
      {"HTTP/2 200\r\n", HeaderLine::kStatus, 200, "", ""},
      {"HTTP/1.1 2x0 Odd\r\n", HeaderLine::kStatus, 0, "", ""},
      {"HTTP/1.1 20\r\n", HeaderLine::kStatus, 0, "", ""},
      {"HTTP/1.1 099 Low\r\n", HeaderLine::kStatus, 0, "", ""},
      {"Content-Length:  42 \t\r\n", HeaderLine::kField, 0, "Content-Length", "42"},
      {"X-Empty:\r\n", HeaderLine::kField, 0, "X-Empty", ""},
      {"Location: http://a:b/c\n", HeaderLine::kField, 0, "Location", "http://a:b/c"},
      {"\r\n", HeaderLine::kEnd, 0, "", ""},
      {"", HeaderLine::kEnd, 0, "", ""},
      {": no name\r\n", HeaderLine::kOther, 0, "", ""},
      {"garbage\r\n", HeaderLine::kOther, 0, "", ""},
  };
  for (const auto& c : cases) {
    HeaderLine h = ParseHeaderLine(c.in);
    EXPECT_EQ(h.kind, c.kind) << c.in;
    EXPECT_EQ(h.status, c.status) << c.in;
    EXPECT_EQ(h.name, c.name) << c.in;
    EXPECT_EQ(h.value, c.value) << c.in;
  }
  EXPECT_EQ(ParseContentLength("1500"), 1500);
  EXPECT_EQ(ParseContentLength("0"), 0);
  // Digits only: signs, leading blanks and trailing letters are refused instead of being skipped
  // or cut off. The last value has 20 digits and does not fit into 64 bits.
  for (const char* bad : {"", "-1", "+5", "12a", " 12", "99999999999999999999"}) {
    EXPECT_FALSE(ParseContentLength(bad)) << bad;
  }
}

// Servers that would exhaust memory or hold a download for ever: each is
// ended, with an error that says why, and nothing of the body is kept.
TEST(Client, HostileServersAreCutOff) {
  std::atomic<bool> stop{false};
  HTTPServer srv([&](const Recorded& r, HTTPConn& c) {
    if (r.target == "/endless") {
      // No length, and a body that never ends.
      if (!c.Write(Head("200 OK", {"Connection: close"}))) return;
      if (r.method == "HEAD") return;
      std::string chunk(64 << 10, 'x');
      // Write fails once the client has hung up, which is the normal way out; `stop` covers a
      // client that keeps reading.
      while (!stop && c.Write(chunk)) {
      }
    } else if (r.target == "/announced") {
      c.Write(Head("200 OK", {"Content-Length: 5000000"}) + (r.method == "HEAD" ? "" : std::string(100, 'x')));
    } else if (r.target == "/two-lengths") {
      c.Write(Head("200 OK", {"Content-Length: 5", "Content-Length: 50"}) + (r.method == "HEAD" ? "" : "hello"));
    } else if (r.target == "/huge-length") {
      // This is 2^63, one more than a signed 64-bit length can hold, so it must be refused and not
      // wrap to a negative number, which would read as a length that was never announced.
      c.Write(Head("200 OK", {"Content-Length: 9223372036854775808"}) + (r.method == "HEAD" ? "" : "hello"));
    } else if (r.target == "/silent-body") {
      c.Write(Head("200 OK", {"Content-Length: 10"}) + (r.method == "HEAD" ? "" : "hel"));
      while (!stop) std::this_thread::sleep_for(10ms);
    } else {  // silent before the headers
      while (!stop) std::this_thread::sleep_for(10ms);
    }
  });
  // Declared after the server and so destroyed before it, also when a failed ASSERT leaves the
  // test early. Without it the handlers would spin on while the server waits for them.
  struct StopFirst {
    std::atomic<bool>& stop;
    ~StopFirst() { stop = true; }  // before the server joins its handlers
  } stopFirst{stop};
  Client c = NewClient();
  // The default is 60 s. Shortening it lets the two silent cases end quickly and puts "300 ms"
  // into their message.
  c.HTTPClient->StallTimeout = 300ms;
  // Where `max` is 0 the default bound applies, which these small bodies do not reach, so those
  // cases must fail for the reason in their text and not for their size.
  struct Case {
    const char* path;
    uint64_t max;
    std::string wantErr;
  } cases[] = {
      {"/endless", 1 << 20, "download: more than 1048576 bytes"},
      {"/announced", 1 << 20, "download: more than 1048576 bytes"},
      {"/two-lengths", 0, "conflicting Content-Length: 5 and 50"},
      {"/huge-length", 0, "bad Content-Length: 9223372036854775808"},
      {"/silent-body", 0, "no data for 300 ms"},
      {"/silent", 0, "no data for 300 ms"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    auto req = memoryRequest(srv.URL(k.path));
    req->MaxSize = k.max;
    auto t0 = Clock::now();
    auto resp = c.Do(req);
    ASSERT_FALSE(resp->Outcome());
    EXPECT_THAT(resp->Error->What(), ::testing::HasSubstr(k.wantErr));
    EXPECT_LE(req->Buffer->size(), 1u << 20);
    // A generous ceiling for slow machines that still lies below the default stall timeout of 60
    // s, so ending only through that default would be noticed.
    EXPECT_LT(Clock::now() - t0, 20s);
  }
  // The launcher's own client has the same bounds.
  async::Async task;
  // The bound is handed over as an argument here. The error lands in the task, and the part that
  // did arrive is withheld: the result is empty, not cut short.
  std::string body = Download(task, c, srv.URL("/endless"), nullptr, 1 << 20);
  ASSERT_TRUE(task.Err);
  EXPECT_THAT(task.Err->What(), ::testing::HasSubstr("download: more than 1048576 bytes"));
  EXPECT_TRUE(body.empty());
}

TEST(Libcurl, IsMappedOnlyWhileTransfersRun) {
  ASSERT_TRUE(CurlUnmappedSoon()) << "libcurl mapped before any transfer";
  // Parsing a request's address needs it for that long only.
  auto req = memoryRequest("http://127.0.0.1:1/x");
  EXPECT_FALSE(CurlMapped());

  HTTPServer srv(resource("small body"));
  auto resp = NewClient().Do(memoryRequest(srv.URL("/s")));
  ASSERT_TRUE(resp->Outcome()) << resp->Error->What();
  // Checked at once, without allowing any delay: Do ran the whole transfer on this thread, so
  // libcurl has to be gone when it returns.
  EXPECT_FALSE(CurlMapped()) << "a finished transfer kept libcurl";

  Stalling s;
  Client client = NewClient();
  auto stalled = memoryRequest(s.srv.URL("/big"));
  auto running = client.DoAsync(stalled)->Recv();
  ASSERT_TRUE(running);
  EXPECT_TRUE(CurlMapped()) << "a running transfer without libcurl";
  client.CancelRequest(stalled);
  auto deadline = Clock::now() + 5s;
  while (!(*running)->IsComplete() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Completion is signalled from the transfer's own thread, which may still be letting go of
  // libcurl at this moment. That is why the check that follows allows a short delay.
  ASSERT_TRUE((*running)->IsComplete());
  // Still held by the caller, the response keeps nothing of libcurl's.
  EXPECT_TRUE(CurlUnmappedSoon()) << "a canceled transfer kept libcurl";

  // And the next transfer loads it again.
  async::Async task;
  EXPECT_EQ(Download(task, NewClient(), srv.URL("/s")), "small body");
  EXPECT_FALSE(task.Err);
  EXPECT_TRUE(CurlUnmappedSoon());
}

// Transfers on several threads at once, one of them ending while the
// others are in their bodies: the end of one must not unload libcurl under
// the others, which go on receiving and end whole.
TEST(Libcurl, StaysLoadedWhileAnyTransferRuns) {
  // Must stay at 10 or below, because the handler takes the index from the last digit of the path.
  constexpr int kTransfers = 4;
  std::atomic<bool> go[kTransfers] = {};
  const std::string body = std::string(1000, 'a') + std::string(200000, 'b');
  HTTPServer srv([&](const Recorded& r, HTTPConn& c) {
    const std::string length = fmt::format("Content-Length: {}", body.size());
    if (r.method == "HEAD") {
      c.Write(Head("200 OK", {length}));
      return;
    }
    // "/3" gives 3, the flag this connection waits for, so the test decides which transfer ends
    // next.
    int i = r.target.back() - '0';
    c.Write(Head("200 OK", {length}) + body.substr(0, 1000));
    while (!go[i]) std::this_thread::sleep_for(5ms);
    c.Write(body.substr(1000));
  });
  Client client = NewClient();
  std::vector<std::shared_ptr<Request>> reqs;
  std::vector<std::shared_ptr<Response>> resps;
  for (int i = 0; i < kTransfers; ++i) {
    reqs.push_back(memoryRequest(srv.URL(fmt::format("/{}", i))));
    // Returns once the headers are in, so all four transfers are running before the first is
    // released.
    auto r = client.DoAsync(reqs.back())->Recv();
    ASSERT_TRUE(r);
    resps.push_back(*r);
  }
  auto deadline = Clock::now() + 10s;
  // All waits share one deadline of 10 s, so a hang in one transfer does not add up over the
  // others.
  auto waitFor = [&](int i) {
    while (!resps[i]->IsComplete() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return resps[i]->IsComplete();
  };
  for (int i = 0; i < kTransfers; ++i) {
    // Lets the remaining 200000 bytes of this transfer go. For the later ones they arrive after
    // others have ended, so a full body shows that libcurl's code was still there to receive it.
    go[i] = true;
    ASSERT_TRUE(waitFor(i)) << i;
    ASSERT_TRUE(resps[i]->Outcome()) << i << ": " << resps[i]->Error->What();
    EXPECT_EQ(*reqs[i]->Buffer, body) << i;
    // The others still run: give a wrongly unloading client time to do it.
    std::this_thread::sleep_for(50ms);
    // After the last transfer nothing holds the library, so the check applies only to the first
    // three rounds.
    if (i + 1 < kTransfers) {
      EXPECT_TRUE(CurlMapped()) << "unloaded with " << kTransfers - i - 1 << " transfers running";
    }
  }
  EXPECT_TRUE(CurlUnmappedSoon());
}

// A transfer canceled during its name lookup: libcurl must not be unloaded
// while its resolver thread still runs (it would return into unmapped code).
TEST(Libcurl, IsNotUnloadedUnderALookupInProgress) {
  ASSERT_TRUE(CurlUnmappedSoon());
  // The counter is global and never reset, so the test looks for a rise above this value and not
  // for a fixed count.
  const int before = slowLookups;
  async::Async task;
  std::thread canceller([&] {
    // Waits for the lookup to begin, as an earlier cancel would not meet a resolver thread at all.
    // After 5 s it cancels anyway, so a lookup that never comes ends in a failed check and not in
    // a hang.
    for (auto deadline = Clock::now() + 5s; slowLookups == before && Clock::now() < deadline;) {
      std::this_thread::sleep_for(5ms);
    }
    task.RequestCancel();
  });
  EXPECT_EQ(Download(task, NewClient(), fmt::format("http://{}:1/x", kSlowName)), "");
  canceller.join();
  // Without this the test could pass while proving nothing, for example if libcurl resolved names
  // by another route.
  ASSERT_GT(slowLookups, before) << "the lookup did not come through this program's getaddrinfo";
  ASSERT_TRUE(task.Err);
  EXPECT_TRUE(*task.Err == async::ErrCanceled) << task.Err->What();
  // Past the end of the lookup: a thread left behind would have crashed the
  // test by now.
  std::this_thread::sleep_for(kSlowLookup + 200ms);
  EXPECT_TRUE(CurlUnmappedSoon());
}

TEST(Libcurl, ThatCannotBeLoadedFailsTheTransferWithWhy) {
  HTTPServer srv(resource("small body"));
  // Has to be made before the library is switched: checking an address needs libcurl too, as the
  // failing NewRequest near the end of the test shows.
  auto req = memoryRequest(srv.URL("/s"));
  // The setter refuses while libcurl is in use, so transfers of earlier tests must have let go of
  // it.
  ASSERT_TRUE(CurlUnmappedSoon());
  ASSERT_TRUE(SetCurlLibraryForTesting("libcurl-cloistra-absent.so.4"));
  // Puts the real library back on every way out, including a failed ASSERT; otherwise each later
  // transfer in this process would fail.
  struct Restore {
    ~Restore() { EXPECT_TRUE(SetCurlLibraryForTesting("libcurl.so.4")); }
  } restore;
  auto resp = NewClient().Do(req);
  ASSERT_TRUE(resp->IsComplete());
  ASSERT_TRUE(resp->Error);
  // The name appears twice because the client's own prefix is followed by the dynamic loader's
  // message, which starts with the file name as well.
  EXPECT_THAT(resp->Error->What(),
              ::testing::HasSubstr("cannot load libcurl-cloistra-absent.so.4: libcurl-cloistra-absent.so.4: cannot open "
                                   "shared object file"));
  EXPECT_THAT(resp->Error->What(), ::testing::StartsWith(fmt::format("Get \"{}\": ", srv.URL("/s"))));
  async::Async task;
  EXPECT_EQ(Download(task, NewClient(), srv.URL("/s")), "");
  ASSERT_TRUE(task.Err);
  EXPECT_THAT(task.Err->What(), ::testing::HasSubstr("cannot load libcurl-cloistra-absent.so.4: "));
  EXPECT_FALSE(NewRequest(srv.URL("/s")));
  EXPECT_TRUE(srv.Requests().empty());
}

}  // namespace
}  // namespace cloistra::download
