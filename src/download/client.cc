#include "download/client.h"

#include <curl/curl.h>
#include <curl/header.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <thread>

#include "core/fsutil.h"
#include "core/ondemand.h"
#include "core/text.h"
#include "download/headers.h"
#include "download/sink.h"
#include "socks5/dialer.h"
#include "socks5/socks5.h"

namespace cloistra::download {

const Error& ErrSize = *new Error("download: size mismatch");
const Error& ErrNoFilename = *new Error("No filename could be determined");
const Error& ErrChecksum = *new Error("download: checksum mismatch");
const Error& ErrRequestCanceled = *new Error("request canceled");

int ErrorCode(const Error& e) {
  if (e.Is(ErrSize)) return 0;
  if (e.Is(ErrNoFilename)) return 1;
  if (e.Is(ErrChecksum)) return 2;
  return -1;
}

std::string HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

bool HasHeader(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (EqualFoldASCII(k, name)) return true;
  }
  return false;
}

void http::Request::Set(std::string_view name, std::string value) {
  for (auto& [k, v] : Header) {
    if (EqualFoldASCII(k, name)) {
      v = std::move(value);
      return;
    }
  }
  Header.emplace_back(std::string(name), std::move(value));
}

Status Request::SetChecksum(std::string_view algorithm, std::string sum) {
  const EVP_MD* md = nullptr;
  if (algorithm == "md5") {
    md = EVP_md5();
  } else if (algorithm == "sha1") {
    md = EVP_sha1();
  } else if (algorithm == "sha256") {
    md = EVP_sha256();
  } else if (algorithm == "sha512") {
    md = EVP_sha512();
  } else {
    return Fail(Errorf("Unsupported hashing algorithm: {}", algorithm));
  }
  Hash = md;
  Checksum = std::move(sum);
  return {};
}

namespace {

// A transfer ends on a thread of its own, which may still be tearing its
// connection down when the program exits: OpenSSL's clean-up at exit would
// free the locks under it (a crash in pthread_rwlock_rdlock on a null lock).
// Asked for before anything else starts OpenSSL; the memory goes with the
// process anyway.
[[maybe_unused]] const bool kNoOpenSSLCleanupAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// libcurl is loaded for the transfers and unloaded when the last one has
// ended, instead of being linked: the launcher runs as long as the browser
// does and downloads only for an install, an update or the update check
// every two hours, while libcurl and the 22 libraries it brings (Kerberos,
// LDAP, SSH, RTMP with GnuTLS, ...) would otherwise keep a few megabytes of
// the launcher's memory for the whole run. Nothing else in the process uses
// libcurl. What must hold for the unloading: no easy handle, URL handle or
// string of libcurl's outlives its lease; a transfer ended during name
// resolution waits for the resolver thread (no CURLOPT_QUICK_EXIT); and
// OpenSSL, which stays loaded, keeps no pointer into libcurl: its BIO
// methods and SSL_CTX callbacks belong to connections, freed with the easy
// handle, and it registers no ex_data index with callbacks.
static_assert(LIBCURL_VERSION_MAJOR == 7 || LIBCURL_VERSION_MAJOR == 8, "libcurl 7 and 8 keep the name libcurl.so.4");
constexpr const char* kCurlLibrary = "libcurl.so.4";

// The functions of libcurl in use, valid while a lease on curlLibrary() is
// held. Named without the prefix: libcurl's header makes its own names
// type-checking macros that call the linked function.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_global_cleanup) global_cleanup;
  decltype(&::curl_free) free;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;  // variadic, called with the type each option takes
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;  // variadic likewise
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_nextheader) easy_nextheader;
  decltype(&::curl_easy_header) easy_header;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};
CurlApi curlFns;
const CurlApi& curl = curlFns;

OnDemandLibrary& curlLibrary() {
  static OnDemandLibrary& lib = *new OnDemandLibrary(
      kCurlLibrary,
      [](OnDemandLibrary::Symbols& s) -> Status {
        CurlApi& c = curlFns;
        s.Bind(c.global_init, "curl_global_init");
        s.Bind(c.global_cleanup, "curl_global_cleanup");
        s.Bind(c.free, "curl_free");
        s.Bind(c.url, "curl_url");
        s.Bind(c.url_set, "curl_url_set");
        s.Bind(c.url_get, "curl_url_get");
        s.Bind(c.url_cleanup, "curl_url_cleanup");
        s.Bind(c.url_strerror, "curl_url_strerror");
        s.Bind(c.easy_init, "curl_easy_init");
        s.Bind(c.easy_cleanup, "curl_easy_cleanup");
        s.Bind(c.easy_setopt, "curl_easy_setopt");
        s.Bind(c.easy_perform, "curl_easy_perform");
        s.Bind(c.easy_getinfo, "curl_easy_getinfo");
        s.Bind(c.easy_strerror, "curl_easy_strerror");
        s.Bind(c.easy_nextheader, "curl_easy_nextheader");
        s.Bind(c.easy_header, "curl_easy_header");
        s.Bind(c.slist_append, "curl_slist_append");
        s.Bind(c.slist_free_all, "curl_slist_free_all");
        TRY(s.Bound());
        if (CURLcode rc = c.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
          return Fail(Errorf("{}: initialisation failed: {}", kCurlLibrary, c.easy_strerror(rc)));
        }
        return {};
      },
      [] { curlFns.global_cleanup(); });
  return lib;
}

Result<OnDemandLibrary::Lease> useCurl() {
  auto lease = curlLibrary().Acquire();
  if (!lease) return Fail(Wrapf(lease.error(), "download: {}", lease.error()));
  return lease;
}

constexpr size_t kMaxHeaderBytes = 256 << 10;

struct URLParts {
  std::string scheme, host, port, path;
};

Result<URLParts> parseURL(const std::string& url) {
  auto lease = TRY(useCurl());
  CURLU* u = curl.url();
  URLParts p;
  auto part = [&](CURLUPart what, std::string& out, unsigned flags) -> CURLUcode {
    char* s = nullptr;
    CURLUcode rc = curl.url_get(u, what, &s, flags);
    if (rc == CURLUE_OK) out = s;
    curl.free(s);
    return rc;
  };
  CURLUcode rc = curl.url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_OK) rc = part(CURLUPART_SCHEME, p.scheme, 0);
  if (rc == CURLUE_OK) rc = part(CURLUPART_HOST, p.host, 0);
  if (rc == CURLUE_OK) rc = part(CURLUPART_PORT, p.port, CURLU_DEFAULT_PORT);
  if (rc == CURLUE_OK) rc = part(CURLUPART_PATH, p.path, CURLU_URLDECODE);
  curl.url_cleanup(u);
  if (rc != CURLUE_OK) return Fail(Errorf("parse \"{}\": {}", url, curl.url_strerror(rc)));
  if (p.scheme != "http" && p.scheme != "https") {
    return Fail(Errorf("parse \"{}\": unsupported protocol scheme \"{}\"", url, p.scheme));
  }
  if (p.host.size() > 2 && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
  return p;
}

// "Get", "Head": how transport errors name the request.
std::string methodWord(std::string m) {
  for (size_t i = 1; i < m.size(); ++i) m[i] = AsciiLower(m[i]);
  return m;
}

std::string hexOf(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// What libcurl reads at a time at least.
constexpr unsigned kCurlBuffer = 256 * 1024;

// A bundle is hundreds of megabytes, and the in-memory sink's fresh pages
// cost more to fault in than the copy into them: 4 KiB faults take about
// half as long as receiving the body, and huge pages, where the kernel
// has to compact memory for them first, can take longer than the whole
// transfer. So a helper thread fills in the page tables ahead of the body
// (MADV_POPULATE_WRITE touches no byte, only maps the pages) and the
// transfer's own thread only copies. It works in steps so that stopping
// waits for one step at most.
class Prefault {
 public:
  // Smaller bodies fault in faster than a thread starts.
  static constexpr size_t kMin = 8u << 20;

  Prefault() = default;
  Prefault(const Prefault&) = delete;
  Prefault& operator=(const Prefault&) = delete;
  ~Prefault() { Stop(); }

  void Start(char* p, size_t n) {
    Stop();
    if (n < kMin) return;
    stop_ = false;
    try {
      th_ = std::thread([this, p, n] { run(p, n); });
    } catch (const std::system_error&) {
      // Without a thread the transfer faults its pages in itself.
    }
  }
  void Stop() {
    stop_ = true;
    if (th_.joinable()) th_.join();
  }

 private:
  static constexpr size_t kStep = 4u << 20;
  void run(char* p, size_t n) {
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    uintptr_t at = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(p) + n;
    while (at < end && !stop_.load(std::memory_order_relaxed)) {
      size_t len = std::min<uintptr_t>(kStep, end - at);
      // Only fills in page tables; an older kernel without it leaves the
      // faults to the copy, as before.
      if (::madvise(reinterpret_cast<void*>(at), len, MADV_POPULATE_WRITE) != 0) return;
      at += len;
    }
  }
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// The daemon's refusal in a SOCKS5 reply, as the SOCKS code names it.
std::optional<socks5::ReplyCode> socksReply(long proxyCode) {
  switch (proxyCode) {
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE:
      return socks5::kGeneralFailure;
    case CURLPX_REPLY_NOT_ALLOWED:
      return socks5::kConnectionNotAllowed;
    case CURLPX_REPLY_NETWORK_UNREACHABLE:
      return socks5::kNetworkUnreachable;
    case CURLPX_REPLY_HOST_UNREACHABLE:
      return socks5::kHostUnreachable;
    case CURLPX_REPLY_CONNECTION_REFUSED:
      return socks5::kConnectionRefused;
    case CURLPX_REPLY_TTL_EXPIRED:
      return socks5::kTTLExpired;
    case CURLPX_REPLY_COMMAND_NOT_SUPPORTED:
      return socks5::kCommandNotSupported;
    case CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED:
      return socks5::kAddressNotSupported;
    default:
      return std::nullopt;
  }
}

// libcurl's form of a SOCKS5 server: "socks5h" hands it the host name
// unresolved; a unix socket is named by its path under "localhost".
Result<std::string> proxyURL(const SocksProxy& p) {
  if (p.Network == "unix" && p.Address.starts_with('/')) return "socks5h://localhost" + p.Address;
  if (p.Network == "tcp" && !p.Address.empty()) return "socks5h://" + p.Address;
  return Fail(Errorf("download: unusable SOCKS proxy {} {}", p.Network, p.Address));
}

const hpkp::Dialer& unpinned() {
  static const hpkp::Dialer d{hpkp::DialerConfig{}};
  return d;
}

}  // namespace

Result<std::shared_ptr<Request>> NewRequest(const std::string& url) {
  TRY(parseURL(url));
  auto r = std::make_shared<Request>();
  r->HTTPRequest.URL = url;
  return r;
}

// The libcurl side of one response: the easy handle and what its callbacks
// share with the rest of the client.
struct Response::Transfer {
  // Held from the start of the transfer to its end: declared first, so that
  // nothing of libcurl's can outlive it.
  OnDemandLibrary::Lease lease;
  Response* r = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  URLParts url;
  std::shared_ptr<Transport> transport;
  std::optional<hpkp::PinCheck> pins;
  std::optional<cloistra::Error> failure;  // why a callback stopped the transfer
  size_t headerBytes = 0;

  std::atomic<bool> canceled{false};
  std::mutex fdMu;
  int fd = -1;  // the connection in use, for CancelRequest

  bool head = false;
  bool headersUsed = false;
  http::Response cur;
  bool resume = false;   // append to the existing file
  bool restart = false;  // the server ignored the range: write from scratch
  int file = -1;
  Prefault prefault;  // of the in-memory sink
  bool streamSink = false;  // the in-memory sink is large: see StreamCopy
  Chan<bool> started{1};

  ~Transfer() {
    prefault.Stop();
    release();
    if (file >= 0) ::close(file);
  }

  // Frees what libcurl holds for the transfer and gives the library back,
  // once the transfer needs it no more.
  void release() {
    if (easy != nullptr) curl.easy_cleanup(std::exchange(easy, nullptr));
    if (headers != nullptr) curl.slist_free_all(std::exchange(headers, nullptr));
    lease.Release();
  }

  void closeWriter() {
    prefault.Stop();
    if (file >= 0) ::close(file);
    file = -1;
  }

  cloistra::Error transportError(CURLcode rc) const {
    std::string what = fmt::format("{} \"{}\"", methodWord(head ? "HEAD" : r->Req->HTTPRequest.Method), r->Req->URL());
    if (canceled) return Wrapf(ErrRequestCanceled, "{}: {}", what, ErrRequestCanceled);
    if (pins) {
      if (auto st = pins->Outcome(); !st) return Wrapf(st.error(), "{}: {}", what, st.error());
    }
    if (failure) return Wrapf(*failure, "{}: {}", what, *failure);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return Errorf("{}: no data for {} ms", what, transport->StallTimeout.count());
    }
    std::string text = errbuf[0] != '\0' ? errbuf : curl.easy_strerror(rc);
    long proxyCode = 0;
    if (rc == CURLE_PROXY && curl.easy_getinfo(easy, CURLINFO_PROXY_ERROR, &proxyCode) == CURLE_OK) {
      if (auto code = socksReply(proxyCode)) {
        const cloistra::Error& refusal = socks5::ReplyCodeError(*code);
        return Wrapf(refusal, "{}: {}: {}", what, text, refusal);
      }
    }
    // libcurl refuses a header line past its fixed bound as if memory had
    // run out, and says nothing more.
    if (rc == CURLE_OUT_OF_MEMORY && !headersUsed && errbuf[0] == '\0') {
      return Errorf("{}: response header line longer than the {} bytes allowed", what, CURL_MAX_HTTP_HEADER);
    }
    return Errorf("{}: {}", what, text);
  }

  // The fields of the header block that just ended, as libcurl keeps them
  // (in the order they came; a name that came more than once, once for
  // each time).
  // False (with `failure` set) for a length that cannot be read, or two
  // that disagree: the body's end would be open to interpretation, so it is
  // refused, never guessed.
  bool collectHeaders() {
    cur.Header.clear();
    for (curl_header* h = nullptr; (h = curl.easy_nextheader(easy, CURLH_HEADER, -1, h)) != nullptr;) {
      cur.Header.emplace_back(h->name, h->value);
    }
    curl_header* cl = nullptr;
    if (curl.easy_header(easy, "Content-Length", 0, CURLH_HEADER, -1, &cl) != CURLHE_OK) return true;
    const size_t amount = cl->amount;
    for (size_t i = 0; i < amount; ++i) {
      if (i > 0 && curl.easy_header(easy, "Content-Length", i, CURLH_HEADER, -1, &cl) != CURLHE_OK) break;
      auto v = ParseContentLength(cl->value);
      if (!v) {
        failure = cloistra::Error(fmt::format("bad Content-Length: {}", cl->value));
        return false;
      }
      if (i > 0 && *v != cur.ContentLength) {
        failure = cloistra::Error(fmt::format("conflicting Content-Length: {} and {}", cur.ContentLength, *v));
        return false;
      }
      cur.ContentLength = *v;
    }
    return true;
  }

  static size_t onHeader(char* buf, size_t size, size_t n, void* ud);
  static size_t onBody(char* buf, size_t size, size_t n, void* ud);
  static int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static curl_socket_t onOpenSocket(void* ud, curlsocktype, curl_sockaddr* addr);
  static int onCloseSocket(void* ud, curl_socket_t fd);
  static CURLcode onSSLContext(CURL*, void* ctx, void* ud);
};

size_t Response::Transfer::onHeader(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  // A server cannot make us keep an unbounded header block.
  t->headerBytes += len;
  if (t->headerBytes > kMaxHeaderBytes) {
    t->failure = cloistra::Error("response headers too large");
    return 0;
  }
  HeaderLine h = ParseHeaderLine(std::string_view(buf, len));
  switch (h.kind) {
    case HeaderLine::kStatus:
      t->cur = http::Response{};
      t->cur.Status = std::string(h.text);
      t->cur.StatusCode = h.status;
      t->headerBytes = len;
      return len;
    case HeaderLine::kEnd: {
      // The end of one header block; interim (1xx) answers are followed by the real one.
      if (t->cur.StatusCode < 200) return len;
      if (!t->collectHeaders()) return 0;
      if (t->head) return len;
      t->headersUsed = true;
      bool ok = t->r->useResponse(false);
      if (ok) ok = t->r->openWriter();
      t->started.TrySend(true);
      return ok ? len : 0;
    }
    case HeaderLine::kField:
    case HeaderLine::kOther:
      return len;
  }
  return len;
}

size_t Response::Transfer::onBody(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->canceled || t->r->IsComplete()) return 0;
  if (t->r->bytes_.load(std::memory_order_relaxed) + len > t->r->maxSize()) {
    t->failure = t->r->tooLarge();
    return 0;
  }
  if (std::string* sink = t->r->Req->Buffer.get(); sink != nullptr && t->streamSink &&
                                                     sink->capacity() - sink->size() >= len) {
    const std::size_t at = sink->size();
    sink->resize_and_overwrite(at + len, [&](char* p, std::size_t) {
      internal::StreamCopy(p + at, buf, len);
      return at + len;
    });
  } else if (sink != nullptr) {
    sink->append(buf, len);
  } else {
    for (size_t off = 0; off < len;) {
      ssize_t w = ::write(t->file, buf + off, len - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        t->r->close(ErrnoError("write " + t->r->Filename));
        return 0;
      }
      off += static_cast<size_t>(w);
    }
  }
  t->r->bytes_.fetch_add(len, std::memory_order_relaxed);
  return len;
}

int Response::Transfer::onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(ud)->canceled ? 1 : 0;
}

curl_socket_t Response::Transfer::onOpenSocket(void* ud, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->canceled) return CURL_SOCKET_BAD;
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  std::lock_guard l(t->fdMu);
  t->fd = fd;
  return fd;
}

int Response::Transfer::onCloseSocket(void* ud, curl_socket_t fd) {
  auto* t = static_cast<Transfer*>(ud);
  std::lock_guard l(t->fdMu);
  if (t->fd == fd) t->fd = -1;
  return ::close(fd);
}

CURLcode Response::Transfer::onSSLContext(CURL*, void* ctx, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  if (auto st = t->pins->Install(static_cast<SSL_CTX*>(ctx)); !st) {
    t->failure = st.error();
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

Response::~Response() = default;

uint64_t Response::maxSize() const {
  if (Req->MaxSize != 0) return Req->MaxSize;
  return Req->Size != 0 ? Req->Size : kMaxDownloadSize;
}

cloistra::Error Response::tooLarge() const { return Errorf("download: more than {} bytes", maxSize()); }

double Response::Progress() const {
  if (Size == 0) return 0;
  return static_cast<double>(BytesTransferred()) / static_cast<double>(Size);
}

std::chrono::nanoseconds Response::Duration() const {
  auto end = IsComplete() ? End : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(end - Start);
}

double Response::AverageBytesPerSecond() const {
  double secs = std::chrono::duration<double>(Duration()).count();
  return static_cast<double>(BytesTransferred() - bytesResumed_) / secs;
}

TimePoint Response::ETA() const {
  if (IsComplete()) return End;
  uint64_t bt = BytesTransferred();
  if (bt == 0) return TimePoint{};
  auto now = std::chrono::system_clock::now();
  double elapsed = std::chrono::duration<double>(now - Start).count();
  double rate = static_cast<double>(bt - bytesResumed_) / elapsed;
  // Signed: a size that is unknown or already passed gives a time in the past.
  double remaining = (static_cast<double>(Size) - static_cast<double>(bt)) / rate;
  if (!std::isfinite(remaining)) return now;
  return now + std::chrono::seconds(static_cast<int64_t>(remaining));
}

Status Response::close(std::optional<cloistra::Error> err) {
  if (done_.load() > 0) return Outcome();
  if (t_) t_->closeWriter();
  Error = std::move(err);
  End = std::chrono::system_clock::now();
  done_.fetch_add(1);
  auto self = shared_from_this();
  if (Req->closeNotice_) Req->closeNotice_->Send(self);
  if (Req->NotifyOnClose) Req->NotifyOnClose->Send(self);
  return Outcome();
}

std::optional<Error> Response::verifyChecksum() {
  const Request& q = *Req;
  if (q.Hash == nullptr || q.Checksum.empty()) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), q.Hash, nullptr);
  // Memory mode hashes the buffer: there is no file to read back.
  if (q.Buffer) {
    EVP_DigestUpdate(ctx.get(), q.Buffer->data(), q.Buffer->size());
  } else {
    int fd = ::open(Filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrnoError("open " + Filename);
    std::string buf(1 << 16, '\0');
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        cloistra::Error e = ErrnoError("read " + Filename);
        ::close(fd);
        return e;
      }
      if (n == 0) break;
      EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  if (std::string_view(reinterpret_cast<char*>(md), len) == q.Checksum) return std::nullopt;
  if (q.RemoveOnError) {
    if (q.Buffer) {
      q.Buffer->clear();
    } else {
      ::unlink(Filename.c_str());
    }
  }
  return Wrapf(ErrChecksum, "Checksum mismatch: {}", hexOf(md, len));
}

Result<std::string> Response::fileName() const {
  const std::string& target = Req->Filename;
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return target;
    return Fail(ErrnoError("stat " + target));
  }
  if (!S_ISDIR(st.st_mode)) return target;
  auto usable = [](const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string::npos;
  };
  if (auto name = DispositionFilename(HeaderValue(HTTPResponse.Header, "Content-Disposition"))) {
    std::string base = name->substr(name->find_last_of('/') + 1);
    if (usable(base)) return JoinPath(target, base);
  }
  const std::string& path = t_->url.path;
  if (!path.empty() && path.back() != '/') {
    std::string base = path.substr(path.find_last_of('/') + 1);
    if (usable(base)) return JoinPath(target, base);
  }
  return Fail(Wrapf(ErrNoFilename, "No filename could be determined"));
}

bool Response::useResponse(bool head) {
  Transfer& t = *t_;
  Request& q = *Req;
  HTTPResponse = t.cur;
  if (!head && t.resume && HTTPResponse.StatusCode != 206) {
    // The server sent the whole resource instead of the rest: appending it
    // would corrupt the file, so it is written again from the start.
    t.resume = false;
    t.restart = true;
    DidResume = false;
    bytes_ = 0;
    bytesResumed_ = 0;
  }
  int64_t cl = HTTPResponse.ContentLength;
  if (cl > 0) Size = bytes_.load() + static_cast<uint64_t>(cl);
  if (q.Size != 0 && cl > 0 && Size != q.Size) {
    close(Wrapf(ErrSize, "Bad content length in {} response: {}, expected {}", head ? "HEAD" : q.HTTPRequest.Method,
                Size, q.Size));
    return false;
  }
  if (!head && cl > 0 && Size > maxSize()) {
    close(tooLarge());
    return false;
  }
  if (q.Buffer) {
    q.Buffer->clear();
    // Only the GET's own length is held to the bound above; a HEAD's is
    // kept when the GET announces none, and may claim anything.
    const uint64_t ahead = std::min(Size, maxSize());
    if (ahead > 0 && ahead < (uint64_t{1} << 31)) {
      q.Buffer->reserve(ahead);
      if (!head) t.prefault.Start(q.Buffer->data(), ahead);
      t.streamSink = !head && ahead >= Prefault::kMin;
    }
    return true;
  }
  if (Filename.empty()) {
    auto name = fileName();
    if (!name) {
      close(name.error());
      return false;
    }
    Filename = *name;
  }
  struct stat st;
  if (::stat(Filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    close(ErrnoError("stat " + Filename));
    return false;
  }
  auto len = static_cast<uint64_t>(st.st_size);
  if (Size > 0 && len == Size) {
    DidResume = true;
    bytesResumed_ = len;
    bytes_ = len;
    close(verifyChecksum());
    return false;
  }
  if (len > Size) {
    close(Wrapf(ErrSize, "Existing file ({} bytes) is larger than remote ({} bytes)", len, Size));
    return false;
  }
  if (head && HeaderValue(HTTPResponse.Header, "Accept-Ranges") == "bytes") {
    bytes_ = len;
    if (len > 0) {
      bytesResumed_ = len;
      q.HTTPRequest.Set("Range", fmt::format("bytes={}-", len));
    }
    t.resume = true;
  }
  return true;
}

bool Response::openWriter() {
  Transfer& t = *t_;
  if (Req->Buffer) return true;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (t.resume ? O_APPEND : 0) | (t.restart ? O_TRUNC : 0);
  t.file = ::open(Filename.c_str(), flags, 0644);
  if (t.file < 0) {
    close(ErrnoError("open " + Filename));
    return false;
  }
  if (t.resume) DidResume = true;
  return true;
}

std::shared_ptr<Response> Client::start(const std::shared_ptr<Request>& req, bool async) const {
  std::shared_ptr<Response> r(new Response);
  r->Start = std::chrono::system_clock::now();
  r->Req = req;
  r->bufferSize_ = req->BufferSize == 0 ? 4096 : req->BufferSize;
  r->t_ = std::make_unique<Response::Transfer>();
  Response::Transfer& t = *r->t_;
  t.r = r.get();
  t.transport = HTTPClient ? HTTPClient : std::make_shared<Transport>();
  {
    std::lock_guard l(req->mu_);
    req->active_ = r;
  }
  if (req->Filename.empty()) req->Filename = ".";
  if (!UserAgent.empty() && !HasHeader(req->HTTPRequest.Header, "User-Agent")) {
    req->HTTPRequest.Set("User-Agent", UserAgent);
  }

  // What ends the transfer before its body: libcurl is given back first,
  // so that whoever learns of the end finds it released.
  auto fail = [&](cloistra::Error err) {
    t.release();
    r->close(std::move(err));
    return r;
  };
  auto lease = useCurl();
  if (!lease) {
    return fail(Wrapf(lease.error(), "{} \"{}\": {}", methodWord(req->HTTPRequest.Method), req->URL(), lease.error()));
  }
  t.lease = std::move(*lease);
  auto url = parseURL(req->URL());
  if (!url) return fail(url.error());
  t.url = *url;
  t.easy = curl.easy_init();
  if (t.easy == nullptr) return fail(Error("download: cannot create a transfer"));
  CURL* e = t.easy;
  curl.easy_setopt(e, CURLOPT_URL, req->URL().c_str());
  curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Transfer::onHeader);
  curl.easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Transfer::onBody);
  curl.easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl.easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Response::Transfer::onProgress);
  curl.easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl.easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Response::Transfer::onOpenSocket);
  curl.easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  curl.easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Response::Transfer::onCloseSocket);
  curl.easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &t);
  // libcurl reads the socket (and decrypts) in chunks of this size: the
  // request's 4 KiB copy buffer would cost a TLS read and a callback every
  // 4 KiB, half the throughput of a bundle download. A larger request
  // buffer is honoured.
  curl.easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(std::max<unsigned>(r->bufferSize_, kCurlBuffer)));
  // A server that goes silent, at any stage, ends the transfer instead of
  // holding it for ever.
  const long stallMs = static_cast<long>(std::max<int64_t>(t.transport->StallTimeout.count(), 1));
  curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, stallMs);
  curl.easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl.easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, (stallMs + 999) / 1000));
  // A resumed TLS session would skip the certificate check, and with it the pins.
  curl.easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  if (const auto& socks = t.transport->Socks) {
    auto proxy = proxyURL(*socks);
    if (!proxy) return fail(proxy.error());
    curl.easy_setopt(e, CURLOPT_PROXY, proxy->c_str());
    // A NO_PROXY of the environment must never let a connection bypass it.
    curl.easy_setopt(e, CURLOPT_NOPROXY, "");
    if (!socks->Username.empty()) {
      curl.easy_setopt(e, CURLOPT_PROXYUSERNAME, socks->Username.c_str());
      curl.easy_setopt(e, CURLOPT_PROXYPASSWORD, socks->Password.c_str());
    }
  } else if (!t.transport->EnvironmentProxy) {
    curl.easy_setopt(e, CURLOPT_PROXY, "");
  }
  if (t.url.scheme == "https") {
    const hpkp::Dialer& d = t.transport->TLS ? *t.transport->TLS : unpinned();
    t.pins = d.Check(t.url.host, std::stoi(t.url.port));
    curl.easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Response::Transfer::onSSLContext);
    curl.easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
    const auto& tls = d.Config().TLSConfig;
    bool skip = t.pins->SkipsVerification() || (!t.pins->Pinned() && tls && tls->InsecureSkipVerify);
    curl.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, skip ? 0L : 1L);
    curl.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, skip ? 0L : 2L);
  }

  auto setHeaders = [&] {
    curl.slist_free_all(t.headers);
    t.headers = nullptr;
    for (const auto& [k, v] : req->HTTPRequest.Header) t.headers = curl.slist_append(t.headers, (k + ": " + v).c_str());
    curl.easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
  };

  // HEAD first: it tells the size and whether a partial file can be resumed.
  setHeaders();
  t.head = true;
  curl.easy_setopt(e, CURLOPT_NOBODY, 1L);
  CURLcode rc = curl.easy_perform(e);
  if (rc != CURLE_OK) return fail(t.transportError(rc));
  if (t.cur.StatusCode >= 200 && t.cur.StatusCode <= 299 && !r->useResponse(true)) {
    t.release();
    return r;
  }

  setHeaders();
  t.head = false;
  t.cur = http::Response{};
  t.errbuf[0] = '\0';
  if (req->HTTPRequest.Method == "GET") {
    curl.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl.easy_setopt(e, CURLOPT_NOBODY, 0L);
    curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, req->HTTPRequest.Method.c_str());
  }
  auto body = [r] {
    Response::Transfer& t = *r->t_;
    CURLcode rc = curl.easy_perform(t.easy);
    std::optional<cloistra::Error> failed;
    if (!r->IsComplete() && rc != CURLE_OK) failed = t.transportError(rc);
    t.release();
    if (!r->IsComplete()) {
      if (failed) {
        r->close(*failed);
      } else if (!t.headersUsed) {
        r->close(Errorf("{} \"{}\": no response", methodWord(r->Req->HTTPRequest.Method), r->Req->URL()));
      } else {
        t.closeWriter();
        r->close(r->verifyChecksum());
      }
    }
    t.started.TrySend(true);
  };
  if (!async) {
    body();
    return r;
  }
  std::thread(body).detach();
  t.started.Recv();
  return r;
}

std::shared_ptr<Response> Client::Do(const std::shared_ptr<Request>& req) const { return start(req, false); }

std::shared_ptr<Chan<std::shared_ptr<Response>>> Client::DoAsync(const std::shared_ptr<Request>& req) const {
  auto ch = std::make_shared<Chan<std::shared_ptr<Response>>>(1);
  std::thread([self = *this, req, ch] {
    ch->Send(self.start(req, true));
    ch->Close();
  }).detach();
  return ch;
}

std::shared_ptr<Chan<std::shared_ptr<Response>>> Client::DoBatch(unsigned workers,
                                                                 std::vector<std::shared_ptr<Request>> reqs) const {
  if (workers == 0) workers = static_cast<unsigned>(reqs.size());
  auto out = std::make_shared<Chan<std::shared_ptr<Response>>>(workers);
  if (reqs.empty()) {
    out->Close();
    return out;
  }
  auto feed = std::make_shared<Chan<std::shared_ptr<Request>>>(0);
  auto left = std::make_shared<std::atomic<unsigned>>(workers);
  std::thread([feed, reqs = std::move(reqs)] {
    for (const auto& q : reqs) feed->Send(q);
    feed->Close();
  }).detach();
  for (unsigned i = 0; i < workers; ++i) {
    std::thread([self = *this, feed, out, left] {
      while (auto q = feed->Recv()) {
        auto notice = std::make_shared<Chan<std::shared_ptr<Response>>>(1);
        (*q)->closeNotice_ = notice;
        auto resp = self.DoAsync(*q)->Recv();
        if (resp) out->Send(*resp);
        notice->Recv();
      }
      if (left->fetch_sub(1) == 1) out->Close();
    }).detach();
  }
  return out;
}

void Client::CancelRequest(const std::shared_ptr<Request>& req) const {
  std::shared_ptr<Response> r;
  {
    std::lock_guard l(req->mu_);
    r = req->active_.lock();
  }
  if (!r || !r->t_) return;
  Response::Transfer& t = *r->t_;
  t.canceled = true;
  // Shutting the connection down wakes a transfer that waits for data at once.
  std::lock_guard l(t.fdMu);
  if (t.fd >= 0) ::shutdown(t.fd, SHUT_RDWR);
}

Status SetCurlLibraryForTesting(std::string file) { return curlLibrary().SetFile(std::move(file)); }

Client NewClient() {
  Client c;
  c.HTTPClient = std::make_shared<Transport>();
  c.UserAgent = "cloistra-download";
  return c;
}

Client newHPKPDownloadClient(std::optional<SocksProxy> socks) {
  hpkp::DialerConfig cfg;
  cfg.Storage = &hpkp::StaticHPKPPins();
  cfg.PinOnly = false;
  Client c;  // no user agent of its own
  c.HTTPClient = std::make_shared<Transport>();
  c.HTTPClient->Socks = std::move(socks);
  c.HTTPClient->TLS = cfg.NewDialer();
  c.HTTPClient->EnvironmentProxy = false;
  return c;
}

SocksProxy DaemonSocks(std::string network, std::string address) {
  socks5::AuthInfo auth = socks5::LauncherAuth();
  return SocksProxy{std::move(network), std::move(address), std::move(auth.Uname), std::move(auth.Passwd)};
}

std::string Download(async::Async& task, const Client& client, const std::string& url,
                     const std::function<void(const std::string&)>& progress, uint64_t maxSize) {
  using namespace std::chrono_literals;
  // Loaded once for the request and its transfer.
  auto lease = useCurl();
  if (!lease) {
    task.Err = lease.error();
    return {};
  }
  auto req = NewRequest(url);
  if (!req) {
    task.Err = req.error();
    return {};
  }
  (*req)->Buffer = std::make_shared<std::string>();
  (*req)->MaxSize = maxSize;
  // The end of the transfer is told at once: a finished download does not
  // wait for the next progress tick.
  auto closed = std::make_shared<Chan<std::shared_ptr<Response>>>(1);
  (*req)->NotifyOnClose = closed;
  auto ch = client.DoAsync(*req);
  auto canceled = [&] {
    client.CancelRequest(*req);
    // The aborted transfer ends at once; waiting for it keeps its threads
    // from outliving the task that started them (a process that exits
    // right after a cancel must not tear TLS down under a running one).
    (void)closed->RecvFor(5s);
    task.Err = async::ErrCanceled;
    return std::string();
  };
  // A closed Cancel queue counts as a request to stop; waiting on it would spin.
  auto cancelPosted = [&] { return task.Cancel.TryRecv().has_value() || task.Cancel.Closed(); };
  for (;;) {
    auto which = WaitAny({ch.get(), &task.Cancel});
    if (which == 0) break;
    if (cancelPosted()) return canceled();
  }
  auto resp = ch->Recv();
  if (!resp) {
    task.Err = Error("download: the transfer did not start");
    return {};
  }
  auto next = Clock::now() + 1s;
  for (;;) {
    auto which = WaitAny({closed.get(), &task.Cancel}, next - Clock::now());
    if (which == 1u) {
      if (cancelPosted()) return canceled();
      continue;  // another receiver took the value first
    }
    if (which == 0u) {
      // Taken out of the queue: left in it, the response would keep its
      // own request, and so itself and its connection, alive for ever.
      auto done = closed->TryRecv();
      if (!done) continue;
      const Response& r = **done;
      if (r.Error) {
        task.Err = *r.Error;
        return {};
      }
      return std::move(*r.Req->Buffer);
    }
    const Response& r = **resp;
    next += 1s;
    if (progress) {
      double secs = std::chrono::duration<double>(r.ETA() - std::chrono::system_clock::now()).count();
      progress(fmt::format("{}s remaining", static_cast<int64_t>(std::trunc(secs))));
    }
    std::this_thread::yield();
  }
}

}  // namespace cloistra::download
