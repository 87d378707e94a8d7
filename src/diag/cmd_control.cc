// control: talk to a daemon's control port by hand.
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "config/config.h"
#include "controlport/conn.h"
#include "diag/diag.h"

namespace cloistra::diag {
namespace {

// Exit status 1 stands for a failed connection, command or event read; a malformed command line
// gives 2 instead.
int fail(const Error& e) {
  std::fprintf(stderr, "%s\n", e.What().c_str());
  return 1;
}

void printLines(const controlport::Response& r) {
  for (const auto& l : r.RawLines) std::printf("%s\n", l.c_str());
  std::fflush(stdout);
}

int cmdControl(const std::vector<std::string>& args) {
  auto usage = [] {
    std::fprintf(stderr, "usage: cloistra-diag control ADDRESS [--password P] [--events N] COMMAND...\n");
    return 2;
  };
  if (args.empty()) return usage();
  std::string password;
  long events = 0;
  std::vector<std::string> commands;
  // Starts at 1 because args[0] is the address.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!args[i].starts_with("--")) {
      commands.push_back(args[i]);
      continue;
    }
    // An option in last place has no value: for "ADDR --events", i is 1 and the size 2, so this
    // prints the usage.
    if (i + 1 >= args.size()) return usage();
    const std::string& value = args[++i];
    if (args[i - 1] == "--password") {
      password = value;
    } else if (args[i - 1] == "--events") {
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), events);
      // The number must fill the whole value: "5x" stops at the x and is refused, and "-1" parses
      // but is refused as negative.
      if (ec != std::errc() || p != value.data() + value.size() || events < 0) return usage();
    } else {
      return usage();
    }
  }

  auto addr = config::CheckedControlAddress(args[0]);
  if (!addr) return fail(addr.error());
  auto conn = controlport::Dial(addr->first, addr->second);
  if (!conn) return fail(conn.error());
  if (auto st = (*conn)->Authenticate(password); !st) return fail(st.error());

  for (const auto& cmd : commands) {
    // The command goes in as an argument, so braces typed by the user are not taken as format
    // placeholders.
    auto r = (*conn)->Exchange("{}", cmd);
    if (!r) return fail(r.error());
    // Printed before the status check, so the lines of a refused command are shown too.
    printLines(*r);
    if (!r->Ok()) return fail(r->Err.AsError());
  }
  // Reached only when all commands succeeded; with N at 0 the reader is not started.
  if (events > 0) {
    (*conn)->StartAsyncReader();
    for (long n = 0; n < events; ++n) {
      auto ev = (*conn)->NextEvent();
      if (!ev) return fail(ev.error());
      printLines(*ev);
    }
  }
  (void)(*conn)->Close();
  return 0;
}

const Registration reg("control",
                       "control ADDRESS [--password P] [--events N] COMMAND...  send commands to a control port",
                       cmdControl);

}  // namespace
}  // namespace cloistra::diag
