// The download client: fetches one resource over HTTP(S) into memory or a
// file, with progress that other threads watch while the transfer runs,
// resumption of a partial file, an expected size and a checksum. Built on
// libcurl, loaded while transfers run; the transport decides how
// connections are made and how TLS servers are checked.
#pragma once

#include <openssl/types.h>

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/async.h"
#include "core/chan.h"
#include "core/error.h"
#include "hpkp/dialer.h"

namespace cloistra::download {

// The client's own errors; each carries a numeric code.
extern const Error& ErrSize;        // code 0: bad Content-Length, existing file larger than remote
extern const Error& ErrNoFilename;  // code 1: "No filename could be determined"
extern const Error& ErrChecksum;    // code 2: "Checksum mismatch: ..."
// What a transfer stopped by CancelRequest ends with.
extern const Error& ErrRequestCanceled;

// The code of a client error (0, 1 or 2), or -1 for any other error.
int ErrorCode(const Error& e);

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (compared without case), or "".
std::string HeaderValue(const Headers& h, std::string_view name);
bool HasHeader(const Headers& h, std::string_view name);

// A SOCKS5 server that every connection goes through. The URL's host name
// is handed to it unresolved, so no name is ever looked up on this side.
struct SocksProxy {
  std::string Network;   // "unix" (Address: an absolute socket path) or "tcp" (numeric "host:port")
  std::string Address;
  std::string Username;  // empty: no authentication is offered
  std::string Password;
};

// How connections are made. The standard transport of NewClient lets libcurl
// connect, taking proxies from the environment.
struct Transport {
  // Connections through this SOCKS5 server, spoken by libcurl itself; none
  // connects directly.
  std::optional<SocksProxy> Socks;
  // Checks the TLS servers; none verifies them against the system's roots.
  std::shared_ptr<const hpkp::Dialer> TLS;
  // Whether the proxy settings of the environment apply (never with Socks).
  bool EnvironmentProxy = true;
  // A connection that brings no byte for this long (while connecting,
  // waiting for the answer or reading the body) ends the transfer.
  std::chrono::milliseconds StallTimeout = std::chrono::seconds(60);
};

// What one transfer may bring at most when the request names no bound of
// its own: bundles are a few hundred megabytes, listings, update
// descriptions and signatures a few kilobytes.
inline constexpr uint64_t kMaxDownloadSize = uint64_t{2} << 30;
inline constexpr uint64_t kMaxMetadataSize = uint64_t{16} << 20;

namespace http {

struct Request {
  std::string Method = "GET";
  std::string URL;
  Headers Header;
  void Set(std::string_view name, std::string value);
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // the status line
  Headers Header;
  int64_t ContentLength = -1;  // -1 when not announced
};

}  // namespace http

class Response;

struct Request {
  std::string Label;
  std::any Tag;
  http::Request HTTPRequest;  // method, URL and headers
  std::string Filename;                 // file mode: destination file or directory ("" = ".")
  std::shared_ptr<std::string> Buffer;  // memory mode when set: the body lands here
  uint64_t Size = 0;                    // expected total size, 0 = unknown
  uint64_t MaxSize = 0;                 // bound on the total size; 0 = Size if known, else kMaxDownloadSize
  unsigned BufferSize = 0;              // copy chunk size, 0 = 4096
  const EVP_MD* Hash = nullptr;         // set by SetChecksum
  std::string Checksum;                 // expected digest (raw bytes)
  bool RemoveOnError = false;           // on a checksum mismatch, drop what arrived
  std::shared_ptr<Chan<std::shared_ptr<Response>>> NotifyOnClose;

  std::string URL() const { return HTTPRequest.URL; }

  // "md5", "sha1", "sha256" or "sha512" (exact); `sum` is the raw digest.
  Status SetChecksum(std::string_view algorithm, std::string sum);

 private:
  friend class Client;
  friend class Response;
  std::shared_ptr<Chan<std::shared_ptr<Response>>> closeNotice_;
  std::mutex mu_;
  std::weak_ptr<Response> active_;  // what CancelRequest aborts
};

// A GET of `url`, or the error for a malformed or non-HTTP(S) address.
Result<std::shared_ptr<Request>> NewRequest(const std::string& url);

using TimePoint = std::chrono::system_clock::time_point;

// One transfer. Other threads may read BytesTransferred, IsComplete and the
// values derived from them at any time; everything else only once complete.
class Response : public std::enable_shared_from_this<Response> {
 public:
  ~Response();

  bool IsComplete() const { return done_.load() > 0; }
  uint64_t BytesTransferred() const { return bytes_.load(); }
  // Bytes transferred over Size; 0 while the size is unknown.
  double Progress() const;
  std::chrono::nanoseconds Duration() const;
  double AverageBytesPerSecond() const;
  // The expected end: End when complete, the zero time point before the
  // first byte, else now plus the time the remainder takes at the average rate.
  TimePoint ETA() const;

  std::shared_ptr<Request> Req;
  http::Response HTTPResponse;  // of the last request sent
  std::string Filename;
  uint64_t Size = 0;  // as far as known: bytes already present plus the announced length
  std::optional<cloistra::Error> Error;  // why the transfer ended; none on success
  TimePoint Start;
  TimePoint End;
  bool DidResume = false;

  // Error as a status: what Do returned.
  Status Outcome() const { return Error ? Status(Fail(*Error)) : Status(); }

 private:
  friend class Client;
  struct Transfer;
  Response() = default;
  // Ends the transfer once: closes the writer, records the error and the
  // end time, then tells the queues that wait for it.
  Status close(std::optional<cloistra::Error> err);
  // Takes the headers of a response that counts; false once that closed
  // the transfer (an error, or a file found complete).
  bool useResponse(bool head);
  bool openWriter();
  std::optional<cloistra::Error> verifyChecksum();
  uint64_t maxSize() const;
  cloistra::Error tooLarge() const;
  Result<std::string> fileName() const;

  std::atomic<uint64_t> bytes_{0};
  std::atomic<int32_t> done_{0};
  uint64_t bytesResumed_ = 0;
  unsigned bufferSize_ = 4096;
  std::unique_ptr<Transfer> t_;
};

class Client {
 public:
  std::shared_ptr<Transport> HTTPClient;
  std::string UserAgent;

  // Runs the transfer to its end on the calling thread. The response's
  // Error (and Outcome()) is what ended it.
  std::shared_ptr<Response> Do(const std::shared_ptr<Request>& req) const;

  // A queue that carries the response once the headers have arrived (or the
  // transfer ended before), then closes; the body is copied on another thread.
  std::shared_ptr<Chan<std::shared_ptr<Response>>> DoAsync(const std::shared_ptr<Request>& req) const;

  // Runs the requests in order on `workers` workers (0: one per request),
  // each taking its next request only when its transfer has ended. The queue
  // (room for `workers` responses) carries each response as its transfer
  // starts and closes after the last has ended.
  std::shared_ptr<Chan<std::shared_ptr<Response>>> DoBatch(unsigned workers,
                                                           std::vector<std::shared_ptr<Request>> reqs) const;

  // Aborts the request's connection; its transfer then ends with
  // ErrRequestCanceled.
  void CancelRequest(const std::shared_ptr<Request>& req) const;

 private:
  // Sends HEAD, then the request; with `async` the body is copied on a
  // thread of its own and the response returned once the headers are in.
  std::shared_ptr<Response> start(const std::shared_ptr<Request>& req, bool async) const;
};

// A client with the standard transport and a default user agent.
Client NewClient();

// The launcher's client: no user agent, no proxy from the environment, TLS
// servers checked against the embedded pins; connections directly or, with
// `socks`, through that SOCKS5 server.
Client newHPKPDownloadClient(std::optional<SocksProxy> socks = std::nullopt);

// The daemon's SOCKS listener under the launcher's own credentials
// ("cloistra", "isolation:<pid>"), so that the daemon keeps the launcher's
// downloads on circuits apart from the browser's.
SocksProxy DaemonSocks(std::string network, std::string address);

// One in-memory transfer on behalf of a background task: the body, or
// nothing with the task's Err set (ErrCanceled when the task was asked to
// stop). Returns as soon as the transfer has ended; while it runs,
// `progress` gets the remaining time once a second ("37s remaining"). A body (or announced length)
// above `maxSize` bytes ends the transfer with an error.
std::string Download(async::Async& task, const Client& client, const std::string& url,
                     const std::function<void(const std::string&)>& progress = nullptr,
                     uint64_t maxSize = kMaxDownloadSize);

// Tests only: the file libcurl is loaded from from now on (one that does
// not exist makes every transfer fail); refused while libcurl is in use.
Status SetCurlLibraryForTesting(std::string file);

}  // namespace cloistra::download
