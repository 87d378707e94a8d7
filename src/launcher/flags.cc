/*
 * Binds option names to caller-owned variables, then walks an argument list and writes each value
 * straight through the bound pointer. Names must be registered before Parse, because an unknown
 * one other than help or h ends parsing with a complaint. The Outcome carries the leftover
 * arguments on success, and a complaint or the help mark otherwise; variables set before a failure
 * keep their new values.
 */
#include "launcher/flags.h"

#include <fmt/format.h>

namespace cloistra::ui {

// Keeps only the pointer, so the target must outlive every Parse call; registering a name again
// replaces the earlier entry.
void FlagSet::Bool(const std::string& name, bool* target, std::string help) {
  flags_[name] = Flag{true, target, nullptr, std::move(help), ""};
}

void FlagSet::String(const std::string& name, std::string* target, std::string help, std::string argName) {
  flags_[name] = Flag{false, nullptr, target, std::move(help), std::move(argName)};
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  // Unsigned, so UTF-8 bytes from 0x80 up compare above 0x20 and pass through unchanged; byte 0x01
  // becomes \x01.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// Matches these exact spellings only; for anything else, such as "yes" or "tRue", *out stays
// untouched.
static bool parseBool(const std::string& v, bool* out) {
  static const char* const yes[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const no[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* y : yes) {
    if (v == y) return *out = true, true;
  }
  for (const char* n : no) {
    if (v == n) return *out = false, true;
  }
  return false;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) const {
  Outcome o;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // An empty string, a lone "-" or a plain word ends the options and stays in rest, while "--"
    // below is skipped first.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      o.complaint = "bad flag syntax: " + s;
      return o;
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // Splits at the first '=', so "-l=a=b" gives l the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    // The table is searched first, so a registered "h" is an ordinary option and not a help
    // request.
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        o.help = true;
        return o;
      }
      o.complaint = "flag provided but not defined: -" + name;
      return o;
    }
    const Flag& f = it->second;
    if (f.isBool) {
      if (hasValue) {
        bool v;
        if (!parseBool(value, &v)) {
          o.complaint = fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name);
          return o;
        }
        *f.b = v;
      } else {
        *f.b = true;
      }
      // A switch never takes the next argument: "-q false" sets q and leaves "false" as the first
      // of rest.
      continue;
    }
    if (!hasValue) {
      if (i == args.size()) {
        o.complaint = "flag needs an argument: -" + name;
        return o;
      }
      // Taken whatever it looks like, so "-l -q" stores "-q" in l.
      value = args[i++];
    }
    *f.s = value;
  }
  o.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  o.ok = true;
  return o;
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // The argument name counts towards the width: "  -q" is 4 characters and stays on one line, "
    // -l string" is 11 and wraps.
    if (!f.isBool) line += " " + f.argName;
    // One-letter switches keep their help on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    line += f.help;
    out += line + "\n";
  }
  return out;
}

}  // namespace cloistra::ui
