#include "core/log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

namespace cloistra::log {
namespace {

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Set only in the child of ALineLoggedAfterTheDestructorsRanStillArrives.
bool logAtExit = false;

// Registered before any static object of the program is made, so it runs
// after every one of them is destroyed: as late as a detached thread (a
// container's output copy) may still log while the process exits.
__attribute__((constructor(101))) void registerLateLine() {
  std::atexit([] {
    if (logAtExit) Print("after the destructors");
  });
}

TEST(Log, LinesCarryTheTimestampAndOneLineEnd) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  SetOutputs({p[1], p[1]});
  Print("first");
  Print("second\n");
  SetDebug(false);
  Debugf("hidden {}", 1);
  SetDebug(true);
  Debugf("shown {}", 2);
  SetDebug(false);
  SetOutputs({});
  Print("discarded");
  close(p[1]);
  std::string out = drain(p[0]);
  close(p[0]);
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (first|second|shown 2)\n)");
  std::vector<std::string> got;
  std::size_t pos = 0;
  while (pos < out.size()) {
    auto nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string l = out.substr(pos, nl - pos + 1);
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    got.push_back(l.substr(20));
    pos = nl + 1;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"first\n", "first\n", "second\n", "second\n", "shown 2\n", "shown 2\n"}));
  SetOutputs({STDERR_FILENO});
}

// What a contained program or a browser's command puts into a log line
// reaches the user's terminal: nothing in it may act as a control there.
TEST(Log, PrintableEscapesWhatATerminalWouldActOn) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"plain text and tabs", "firefox: key=value\tmore", "firefox: key=value\tmore"},
      {"utf-8 text", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0",
       "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
      {"title and screen escapes", "\x1b]0;pwned\x07\x1b[2J", "\\x1b]0;pwned\\x07\\x1b[2J"},
      {"carriage return forging a line", "x\r2026/01/01 00:00:00 launch: Complete.",
       "x\\x0d2026/01/01 00:00:00 launch: Complete."},
      {"line feed, NUL and DEL", std::string("a\nb\0c\x7f", 6), "a\\x0ab\\x00c\\x7f"},
      {"C1 CSI, raw and as UTF-8", "\x9b" "31m \xc2\x9b" "31m", "\\x9b31m \\xc2\\x9b31m"},
      {"overlong ESC", "\xc0\x9b \xe0\x80\x9b", "\\xc0\\x9b \\xe0\\x80\\x9b"},
      {"surrogate and past U+10FFFF", "\xed\xa0\x80 \xf4\x90\x80\x80", "\\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80"},
      {"cut short at the end", "ok \xe2\x82", "ok \\xe2\\x82"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Printable(c.in), c.want);
  }
}

TEST(Log, ALineLoggedAfterTheDestructorsRanStillArrives) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(p[0]);
    SetOutputs({p[1]});
    logAtExit = true;
    std::exit(0);
  }
  close(p[1]);
  std::string out = drain(p[0]);
  close(p[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_NE(out.find(" after the destructors\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace cloistra::log
