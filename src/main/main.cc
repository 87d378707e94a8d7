// Process entry: make the process non-dumpable, turn SIGINT and SIGTERM into
// events for the main thread, run the front end on the interface thread and
// end with Term, whichever finishes first.
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <thread>

#include "console/console.h"
#include "core/log.h"
#include "gtk/gtkui.h"
#include "hpkp/hpkp.h"
#include "installer/metadata.h"
#include "installer/signature.h"
#include "launcher/tables.h"

using namespace cloistra;

namespace {

// The graphical front end, or the console one for headless use when
// CLOISTRA_FRONTEND is "console". The console one is never picked on its
// own: without a display the graphical one fails to start and says so.
Result<std::unique_ptr<ui::UI>> makeFrontEnd(std::vector<std::string> args) {
  const char* choice = std::getenv("CLOISTRA_FRONTEND");
  std::string_view name = choice ? choice : "";
  if (name == "console") {
    auto c = std::make_unique<ui::ConsoleUI>(std::move(args));
    if (auto s = c->Init(); !s) return Fail(s.error());
    return std::unique_ptr<ui::UI>(std::move(c));
  }
  if (!name.empty() && name != "gtk") return Fail(Errorf("unknown front end \"{}\" in CLOISTRA_FRONTEND", name));
  auto g = TRY(ui::gtkUI::Init(std::move(args)));
  return std::unique_ptr<ui::UI>(std::move(g));
}

}  // namespace

int main(int argc, char** argv) {
  // The containers' user namespaces map their user to ours: run as root,
  // the browser and the daemon would be the host's root inside them.
  if (::getuid() == 0 || ::geteuid() == 0) {
    log::Printf("cloistra must not be run as root: its containers would run as the host's root. "
                "Run it as a normal user.");
    return 1;
  }
  // Set before any thread starts, so that every allocation sees them. The
  // launcher runs for as long as the browser does, so what it keeps
  // resident counts for hours. It holds only public keys in the PGP
  // library, whose pool of locked pages is meant for secret ones and would
  // pin 1.5 MB for nothing (a user's own setting wins). Its threads relay
  // and wait far more than they allocate: a malloc arena for each would
  // keep pages of its own through the run. Two, not one: a single arena
  // keeps about 0.3 MB less, but connections set up at once then all queue
  // on its lock for their relay buffers, which cost a sixth of the SOCKS
  // handshake rate.
  ::setenv("BOTAN_MLOCK_POOL_SIZE", "0", 0);
  ::mallopt(M_ARENA_MAX, 2);
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    log::Printf("failed to disable core dumps: {}", ErrnoError("prctl"));
    return 1;
  }
  // A peer that goes away must show up as a write error, never kill us.
  std::signal(SIGPIPE, SIG_IGN);

  // Blocked before any thread starts, so every thread inherits the mask and
  // only the main thread's signalfd sees the two signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  int sigFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  int doneFd = ::eventfd(0, EFD_CLOEXEC);
  if (sigFd < 0 || doneFd < 0) {
    log::Printf("failed to initialize user interface: {}", ErrnoError("signalfd"));
    return 1;
  }

  // The start-up tables and the deployment's trust anchors, pins and
  // endpoints are read before anything runs; a bad one stops the program.
  (void)ui::Tables();
  installer::LoadTrustAnchors();
  (void)installer::installURLs();
  (void)hpkp::StaticHPKPPins();

  std::vector<std::string> args(argv, argv + argc);
  auto front = makeFrontEnd(std::move(args));
  if (!front) {
    log::Printf("failed to initialize user interface: {}", front.error());
    return 1;
  }

  std::thread interfaceThread([&front, doneFd] {
    if (auto s = (*front)->Run(); !s) log::Printf("fatal error in the user interface: {}", s.error());
    std::uint64_t one = 1;
    (void)!::write(doneFd, &one, sizeof one);
  });
  // A busy interface thread is abandoned at exit; the process ends with the main thread.
  interfaceThread.detach();

  pollfd fds[2] = {{sigFd, POLLIN, 0}, {doneFd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si{};
      if (::read(sigFd, &si, sizeof si) == sizeof si) {
        log::Printf("exiting on signal: {}", si.ssi_signo == SIGINT ? "interrupt" : "terminated");
      }
      break;
    }
    if (fds[1].revents & POLLIN) break;
  }
  (*front)->Term();
  std::fflush(stdout);
  std::_Exit(0);
}
