/*
 * Tests how the display is chosen, how an authority entry is found in a file and how the one for
 * the container is crafted, all without an X server. The fixture points HOME at a temporary
 * directory and clears XAUTHORITY and DISPLAY, so each test decides through files and variables
 * what the code finds. Entries are built with EncodeAuthorityEntry and mostly read back with
 * FindAuthorityEntry.
 */
#include "x11/display.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "core/fsutil.h"
#include "core/log.h"
#include "x11/testutil/testutil.h"
#include "x11/xauth.h"

namespace cloistra::x11 {
namespace {

std::string entry(std::uint16_t family, std::string_view addr, std::string_view num, std::string_view name,
                  std::string_view data) {
  return *EncodeAuthorityEntry({family, std::string(addr), std::string(num), std::string(name), std::string(data)});
}

const std::string kCookie = "0123456789abcdef";
const std::string kProto = "MIT-MAGIC-COOKIE-1";

// Each test gets its own HOME and XAUTHORITY, restored afterwards.
class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HOME", "XAUTHORITY", "DISPLAY"}) {
      const char* old = getenv(v);
      // No value stands for a variable that was unset, so TearDown can tell it from one that was
      // set but empty and unset it again.
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("x11-display-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    setenv("HOME", dir_.c_str(), 1);
    unsetenv("XAUTHORITY");
    unsetenv("DISPLAY");
  }
  void TearDown() override {
    for (auto& [v, old] : saved_) {
      if (old)
        setenv(v, old->c_str(), 1);
      else
        unsetenv(v);
    }
    std::filesystem::remove_all(dir_);
  }
  std::string writeFile(std::string_view name, std::string_view content) {
    std::string p = dir_ / name;
    EXPECT_TRUE(WriteFileAtomic(p, content, 0600));
    return p;
  }

  std::filesystem::path dir_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(DisplayTest, DisplayChoice) {
  struct Case {
    const char* configured;
    const char* env;  // nullptr: unset
    std::string err;
    std::string hSock, hDisplay;
  };
  // A configured name wins over DISPLAY, as ":7" does over ":1", even when it is refused: "unix:0"
  // fails although DISPLAY holds a usable ":0". An empty DISPLAY counts as unset.
  const Case cases[] = {
      {"", ":1.0", "", "/tmp/.X11-unix/X1", ":1.0"},
      {":7", ":1", "", "/tmp/.X11-unix/X7", ":7"},
      {"::12abc", nullptr, "", "/tmp/.X11-unix/X12", "::12abc"},
      {"", nullptr, "sandbox: no DISPLAY env var set", "", ""},
      {"", "", "sandbox: no DISPLAY env var set", "", ""},
      {"", "localhost:10.0", "sandbox: non-local X11 displays not supported", "", ""},
      {"unix:0", ":0", "sandbox: non-local X11 displays not supported", "", ""},
      {"", ":", "sandbox: failed to determine X11 display", "", ""},
      {":.0", nullptr, "sandbox: failed to determine X11 display", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.configured) + " / " + (c.env ? c.env : "(unset)"));
    if (c.env)
      setenv("DISPLAY", c.env, 1);
    else
      unsetenv("DISPLAY");
    auto x = SandboxedX11::New(c.configured, "", "/run/p/xorg");
    ASSERT_EQ(x.has_value(), c.err.empty()) << (x ? "" : x.error().What());
    if (!x) {
      EXPECT_EQ(x.error().What(), c.err);
      continue;
    }
    EXPECT_EQ(x->hSock(), c.hSock);
    EXPECT_EQ(x->hDisplay(), c.hDisplay);
    EXPECT_EQ(x->Display, ":0");
    EXPECT_EQ(x->pSock(), "/run/p/xorg");
  }
}

TEST_F(DisplayTest, FindAuthorityEntry) {
  std::string host = "myhost";
  std::string good = entry(kFamilyLocal, host, "1", kProto, kCookie);
  struct Case {
    const char* name;
    std::string file;
    std::string err;
  };
  // The second row puts near misses before the match: another host, display 10 instead of 1, and
  // another family. Its last entry also matches host, family and number, so the first match has to
  // win. A lone byte after the last entry is too short for a family and counts as the end of the
  // file. Cutting 3 bytes from the 16-byte cookie leaves 13, hence "13 16" in the message.
  const Case cases[] = {
      {"only entry", good, ""},
      {"after others",
       entry(kFamilyLocal, "otherhost", "1", "X", "a") + entry(kFamilyLocal, host, "10", "X", "b") +
           entry(0xffff, host, "1", "X", "c") + good + entry(kFamilyLocal, host, "1", "X", "d"),
       ""},
      {"other host only", entry(kFamilyLocal, "otherhost", "1", kProto, kCookie),
       "failed to find an appropriate Xauthority entry"},
      {"other display only", entry(kFamilyLocal, host, "2", kProto, kCookie),
       "failed to find an appropriate Xauthority entry"},
      {"empty file", "", "failed to find an appropriate Xauthority entry"},
      {"stray byte after an entry", entry(kFamilyLocal, "h", "2", "", "") + "\x01",
       "failed to find an appropriate Xauthority entry"},
      {"ends inside the data", good.substr(0, good.size() - 3), "truncated input buffer (string) 13 16"},
      {"ends inside a length", good.substr(0, 3), "truncated input buffer (length)"},
      {"ends after the family", good.substr(0, 2), "truncated input buffer (length)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = FindAuthorityEntry(c.file, host, "1");
    ASSERT_EQ(e.has_value(), c.err.empty());
    if (!e) {
      EXPECT_EQ(e.error().What(), c.err);
      continue;
    }
    EXPECT_EQ(e->name, kProto);
    EXPECT_EQ(e->data, kCookie);
  }
}

TEST_F(DisplayTest, CraftedAuthorityHasOneEntryForDisplayZero) {
  std::string own = testing::Hostname();
  writeFile(".Xauthority",
            entry(kFamilyLocal, own, "2", "X", "wrong") + entry(kFamilyLocal, own, "1", kProto, kCookie));
  auto a = craftAuthority("sandbox", "1");
  ASSERT_TRUE(a) << a.error().What();
  // The family takes 2 bytes, then four strings each follow a 2-byte length: 2+7 for the host
  // name, 2+1 for the number, 2+18 for the protocol name and 2+16 for the cookie, 52 in all.
  EXPECT_EQ(a->size(), 52u);
  // The explicit lengths keep the zero bytes, at which a plain literal would end.
  std::string want = std::string("\x01\x00\x00\x07", 4) + "sandbox" + std::string("\x00\x01", 2) + "0" +
                     std::string("\x00\x12", 2) + kProto + std::string("\x00\x10", 2) + kCookie;
  EXPECT_EQ(*a, want);
  // Without a container host name the host's own goes in.
  auto own2 = craftAuthority("", "1");
  ASSERT_TRUE(own2);
  EXPECT_EQ(*FindAuthorityEntry(*own2, own, "0"), (AuthorityEntry{kFamilyLocal, own, "0", kProto, kCookie}));
}

TEST_F(DisplayTest, AuthorityFileLocation) {
  std::string own = testing::Hostname();
  std::string inHome = writeFile("xa-home", entry(kFamilyLocal, own, "3", kProto, "home"));
  std::string absolute = writeFile("xa-abs", entry(kFamilyLocal, own, "3", kProto, "absolute"));
  struct Case {
    const char* xauthority;  // nullptr: unset
    std::string cookie;      // empty: no file
  };
  // Both files hold an entry for the same host and display, so the cookie tells which of them was
  // read. With XAUTHORITY unset, ".Xauthority" in HOME is looked for, and this test wrote none
  // there.
  const Case cases[] = {{"~/xa-home", "home"}, {absolute.c_str(), "absolute"}, {nullptr, ""}, {"~/missing", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xauthority ? c.xauthority : "(unset)");
    if (c.xauthority)
      setenv("XAUTHORITY", c.xauthority, 1);
    else
      unsetenv("XAUTHORITY");
    auto a = craftAuthority("box", "3");
    ASSERT_EQ(a.has_value(), !c.cookie.empty());
    if (a) {
      EXPECT_EQ(FindAuthorityEntry(*a, "box", "0")->data, c.cookie);
    }
  }
}

TEST_F(DisplayTest, MissingEntryLeavesNoAuthorityAndSaysWhy) {
  setenv("XAUTHORITY", writeFile("xa", entry(kFamilyLocal, "not-this-host", "4", kProto, kCookie)).c_str(), 1);
  std::string logPath = dir_ / "log";
  int fd = open(logPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  log::SetOutputs({fd});
  // The reason is logged at debug level, so without this the file would lack it.
  log::SetDebug(true);
  auto x = SandboxedX11::New(":4", "box", "/p");
  // Logging goes back to stderr before the file is closed and before the next assertion that could
  // end the test early.
  log::SetDebug(false);
  log::SetOutputs({STDERR_FILENO});
  close(fd);
  ASSERT_TRUE(x);
  EXPECT_TRUE(x->Xauthority.empty());
  EXPECT_NE(ReadFile(logPath)->find("sandbox: Xauthority: failed to find an appropriate Xauthority entry"),
            std::string::npos);
}

TEST_F(DisplayTest, SocketBeforeLaunchIsABug) {
  setenv("DISPLAY", ":5", 1);
  auto x = SandboxedX11::New("", "", "/p");
  ASSERT_TRUE(x);
  // The death test runs the call in a child process, so the abort does not end the test program,
  // and matches the message on its stderr.
  EXPECT_DEATH((void)x->Socket(), "BUG: Socket\\(\\) called prior to LaunchSurrogate");
}

}  // namespace
}  // namespace cloistra::x11
