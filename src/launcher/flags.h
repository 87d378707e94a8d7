// The launcher's command-line option parser: options with one or two
// dashes, "-l=x" or "-l x", booleans with an optional "=value", parsing
// stops at the first non-option or after "--".
#pragma once

#include <map>
#include <string>
#include <vector>

namespace cloistra::ui {

class FlagSet {
 public:
  void Bool(const std::string& name, bool* target, std::string help);
  // `argName` is what the usage text shows after the option ("string").
  void String(const std::string& name, std::string* target, std::string help, std::string argName = "string");

  struct Outcome {
    bool ok = false;
    bool help = false;       // -help/--help without such an option: usage, no complaint
    std::string complaint;   // the line printed before the usage text
    std::vector<std::string> rest;  // the arguments after the options
  };
  Outcome Parse(const std::vector<std::string>& args) const;

  // One entry per option, sorted by name, as the usage text lists them.
  std::string Defaults() const;

 private:
  struct Flag {
    bool isBool;
    bool* b;
    std::string* s;
    std::string help;
    std::string argName;
  };
  std::map<std::string, Flag> flags_;
};

// A value in double quotes with escapes for quotes, backslashes and
// non-printable bytes, as complaints show user input.
std::string Quote(const std::string& s);

}  // namespace cloistra::ui
