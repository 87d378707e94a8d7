// The process-wide log. Every line is "YYYY/MM/DD HH:MM:SS message\n" in
// local time. Until SetOutputs is called lines go to standard error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"

namespace cloistra::log {

// Replaces the outputs: each line is written to every descriptor in turn;
// an empty list discards lines. The descriptors stay owned by the caller.
void SetOutputs(std::vector<int> fds);

void SetDebug(bool on);
bool DebugEnabled();

// Writes one line (a line end is added when the message has none).
void Print(std::string_view msg);

// The timestamped line for `msg` at the current local time, as Print writes it.
std::string FormatLine(std::string_view msg);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Print(fmt::format(f, std::forward<Args>(args)...));
}

// Text that a peer chose, made fit for a line of the log, which goes to the
// user's terminal too: a control character there (C0 but tab, DEL, C1, or a
// byte that is not part of UTF-8) could move the cursor, forge a line or
// talk to the terminal itself. Each such byte becomes \xNN; the rest, UTF-8
// text included, stays as it is.
std::string Printable(std::string_view text);

// Like Printf, but only with -debug.
template <class... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  if (DebugEnabled()) Print(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace cloistra::log
