/*
 * Downloads one URL with the launcher's client, directly or through a SOCKS socket, and prints the
 * size and SHA-256 of the body instead of the body itself. The transfer runs in the calling
 * thread, while a second thread waits for a stop signal and cancels the shared task.
 */
#include <openssl/evp.h>

#include <cstdio>
#include <thread>

#include "async/async.h"
#include "diag/diag.h"
#include "download/client.h"

namespace cloistra::diag {
namespace {

int cmdFetch(const std::vector<std::string>& args) {
  std::string url, socksPath;
  for (size_t i = 0; i < args.size(); ++i) {
    // A trailing --via-daemon without a path fails this test and the next one, so it ends in the
    // usage message.
    if (args[i] == "--via-daemon" && i + 1 < args.size()) {
      socksPath = args[++i];
    } else if (url.empty() && !args[i].starts_with("--")) {
      url = args[i];
    } else {
      // Clearing the URL lets the single check below cover bad options, a second URL and no URL.
      url.clear();
      break;
    }
  }
  if (url.empty()) {
    std::fprintf(stderr, "usage: cloistra-diag fetch URL [--via-daemon SOCKSPATH]\n");
    return 2;
  }
  std::optional<download::SocksProxy> socks;
  if (!socksPath.empty()) socks = download::DaemonSocks("unix", socksPath);

  // Must come before the waiter thread starts, so that it inherits the mask and the signal is left
  // for it to collect.
  BlockStopSignals();
  async::Async task;
  // Ctrl-C cancels the transfer the way the progress dialog's button does.
  std::thread([&task] {
    WaitForStopSignal();
    task.RequestCancel();
  }).detach();
  std::string body = download::Download(task, download::newHPKPDownloadClient(socks), url, [](const std::string& t) {
    std::printf("%s\n", t.c_str());
    std::fflush(stdout);
  });
  // The outcome is in the task, not in the returned string, so the body is used only after this
  // check.
  if (task.Err) {
    std::fprintf(stderr, "%s\n", task.Err->What().c_str());
    return 1;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(body.data(), body.size(), md, &len, EVP_sha256(), nullptr);
  std::printf("%zu bytes\nsha256 ", body.size());
  // Two digits per byte: the 32 bytes of SHA-256 print as 64 characters.
  for (unsigned i = 0; i < len; ++i) std::printf("%02x", md[i]);
  std::printf("\n");
  return std::fflush(stdout) == 0 ? 0 : 1;
}

const Registration reg("fetch", "fetch URL [--via-daemon SOCKSPATH]  download with the launcher's pinned client",
                       cmdFetch);

}  // namespace
}  // namespace cloistra::diag
