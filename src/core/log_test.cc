#include "core/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace cloistra::log
