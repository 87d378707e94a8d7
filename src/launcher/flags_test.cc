/*
 * Runs FlagSet against a fixed set of options, checking the accepted spellings, the exact
 * complaint texts and the usage listing. Each case builds its own Parsed, parses one argument
 * list, then compares the bound variables or the Outcome with the expected row.
 */
#include "launcher/flags.h"

#include <gtest/gtest.h>

namespace cloistra::ui {
namespace {

// The FlagSet holds pointers to the sibling members, so a copied Parsed would still write into the
// original; build it in place. "h" is registered here but "help" is not, which is why the help
// cases use only the long name.
struct Parsed {
  bool adv = false, debug = false, h = false, q = false, version = false;
  std::string l;
  FlagSet fs;
  Parsed() {
    fs.Bool("advanced", &adv, "Show advanced config options.");
    fs.Bool("debug", &debug, "Enable debug logging.");
    fs.Bool("h", &h, "Print usage and esit.");
    fs.String("l", &l, "Specify a log file.");
    fs.Bool("q", &q, "Suppress logging to console.");
    fs.Bool("version", &version, "Print the version and exit.");
  }
};

TEST(FlagSet, FormsThatParse) {
  // log, quiet and version are the values expected in l, q and version; rest is what parsing must
  // leave over.
  struct Case {
    std::vector<std::string> args;
    std::string log;
    bool quiet, version;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-l", "x.log"}, "x.log", false, false, {}},
      {{"--l=x.log", "-q"}, "x.log", true, false, {}},
      {{"-l", "-q"}, "-q", false, false, {}},
      {{"-q=false", "--version=T"}, "", false, true, {}},
      {{"-q=1", "config", "-version"}, "", true, false, {"config", "-version"}},
      {{"--", "-q"}, "", false, false, {"-q"}},
      {{"-", "-q"}, "", false, false, {"-", "-q"}},
      {{"-l="}, "", false, false, {}},
  };
  for (const auto& c : cases) {
    // Fresh for each row, since Parse leaves variables alone when their option is absent and an
    // earlier row's values would show through.
    Parsed p;
    auto o = p.fs.Parse(c.args);
    // Stops the test at the first row that fails to parse, as the checks below would mean nothing.
    ASSERT_TRUE(o.ok) << c.args[0] << ": " << o.complaint;
    EXPECT_EQ(p.l, c.log) << c.args[0];
    EXPECT_EQ(p.q, c.quiet) << c.args[0];
    EXPECT_EQ(p.version, c.version) << c.args[0];
    EXPECT_EQ(o.rest, c.rest) << c.args[0];
  }
}

TEST(FlagSet, Complaints) {
  // Rows cover both dash forms, and "--nope" is still reported with a single dash.
  struct Case {
    std::vector<std::string> args;
    const char* complaint;  // "" with help: usage without a complaint
    bool help;
  } cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope", false},
      {{"-nope=1"}, "flag provided but not defined: -nope", false},
      {{"---x"}, "bad flag syntax: ---x", false},
      {{"-=x"}, "bad flag syntax: -=x", false},
      {{"-q=maybe"}, "invalid boolean value \"maybe\" for -q: parse error", false},
      {{"-q=yes"}, "invalid boolean value \"yes\" for -q: parse error", false},
      {{"-l"}, "flag needs an argument: -l", false},
      {{"-help"}, "", true},
      {{"--help"}, "", true},
  };
  for (const auto& c : cases) {
    Parsed p;
    auto o = p.fs.Parse(c.args);
    // A help request is not ok either; only the help mark and the empty complaint tell it from an
    // error.
    EXPECT_FALSE(o.ok) << c.args[0];
    EXPECT_EQ(o.complaint, c.complaint) << c.args[0];
    EXPECT_EQ(o.help, c.help) << c.args[0];
  }
}

// The order comes from the sorted map, not from registration: "l" is registered before "q" and
// "version" but after "h", and the one-letter switches alone share a line with their help.
TEST(FlagSet, DefaultsListing) {
  Parsed p;
  EXPECT_EQ(p.fs.Defaults(),
            "  -advanced\n    \tShow advanced config options.\n"
            "  -debug\n    \tEnable debug logging.\n"
            "  -h\tPrint usage and esit.\n"
            "  -l string\n    \tSpecify a log file.\n"
            "  -q\tSuppress logging to console.\n"
            "  -version\n    \tPrint the version and exit.\n");
}

}  // namespace
}  // namespace cloistra::ui
