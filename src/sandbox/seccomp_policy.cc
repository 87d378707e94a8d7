/*
 * Turns policy texts into a flat list of rules, one source after the other. Each text is first
 * split into tokens and then read by a recursive-descent parser that keeps no syntax tree:
 * constants are folded and conditions expanded into a list of alternative clauses while they are
 * read. The constants live in one map passed to the parser of each source, so a later source can
 * use what an earlier one defined, but not the reverse. Repeated rules for a call are looked for
 * once all sources are read. The first error ends the whole parse.
 */
#include "sandbox/seccomp_policy.h"

#include <cctype>
#include <charconv>
#include <map>
#include <set>

namespace cloistra::sandbox {
namespace {

// A condition's expansion into clauses grows multiplicatively with nested
// ors under ands; a policy that needs more than this is a mistake.
constexpr size_t kMaxClauses = 1024;
// Parentheses recurse in the parser; a bound keeps a hostile condition from
// exhausting the stack, far above what any readable policy nests.
constexpr size_t kMaxNesting = 64;
constexpr unsigned kMaxArg = 5;

enum class Tok { kEnd, kIdent, kNumber, kOp, kLParen, kRParen };

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;
  uint64_t number = 0;
  int line = 0;
};

Result<std::vector<Token>> lex(const PolicySource& src) {
  std::vector<Token> out;
  std::string_view s = src.text;
  int line = 1;
  size_t i = 0;
  auto bad = [&](std::string_view what) { return Fail(Errorf("{}:{}: {}", src.name, line, what)); };
  while (i < s.size()) {
    char c = s[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      // A dot belongs to the word, so arg3.lo is one token, which parseCmp splits again.
      size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' || s[j] == '.')) ++j;
      out.push_back({Tok::kIdent, std::string(s.substr(i, j - i)), 0, line});
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      // Takes letters too, so 0x1g is refused as one bad number instead of being read as 0x1
      // followed by a word.
      size_t j = i;
      while (j < s.size() && std::isalnum(static_cast<unsigned char>(s[j]))) ++j;
      std::string_view lit = s.substr(i, j - i);
      int base = 10;
      std::string_view digits = lit;
      // Only 0x and 0o change the base: 022 is decimal 22, not octal 18. A bare 0x stays decimal
      // and fails at the x.
      if (lit.size() > 2 && lit[0] == '0' && (lit[1] == 'x' || lit[1] == 'X')) {
        base = 16;
        digits = lit.substr(2);
      } else if (lit.size() > 2 && lit[0] == '0' && (lit[1] == 'o' || lit[1] == 'O')) {
        base = 8;
        digits = lit.substr(2);
      }
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
      // Two failures meet here: a value above 64 bits sets the error code, and a digit foreign to
      // the base stops the conversion short of the end.
      if (ec != std::errc() || p != digits.data() + digits.size()) return bad(fmt::format("bad number '{}'", lit));
      out.push_back({Tok::kNumber, std::string(lit), v, line});
      i = j;
    } else if (c == '(' || c == ')') {
      out.push_back({c == '(' ? Tok::kLParen : Tok::kRParen, std::string(1, c), 0, line});
      ++i;
    } else {
      // The first match wins, so longer operators stand before their prefixes; with < ahead of <=,
      // the text <= would split into < and =.
      static constexpr std::string_view ops[] = {"==", "!=", "<=", ">=", "&&", "||", "<", ">", "&", "|", "="};
      bool found = false;
      for (auto op : ops) {
        if (s.substr(i, op.size()) == op) {
          out.push_back({Tok::kOp, std::string(op), 0, line});
          i += op.size();
          found = true;
          break;
        }
      }
      if (!found) return bad(fmt::format("unexpected character '{}'", c));
    }
  }
  out.push_back({Tok::kEnd, "end of file", 0, line});
  return out;
}

// Conjoins two clauses; nullopt when they can never hold together.
Result<std::optional<Clause>> conjoin(const Clause& a, const Clause& b) {
  Clause out = a;
  for (const ArgCmp& c : b) {
    auto it = out.begin();
    while (it != out.end() && it->arg != c.arg) ++it;
    if (it == out.end()) {
      out.push_back(c);
      continue;
    }
    // libseccomp takes one comparison per argument and rule; two masked
    // equalities on one argument are one equality over the union of masks.
    if (it->op != CmpOp::kEq || c.op != CmpOp::kEq) {
      return Fail(Errorf("argument {} compared twice in one conjunction (only equalities combine)", c.arg));
    }
    // Only bits tested by both can disagree: arg0 == 1 with arg0 == 2 clashes and yields no
    // clause, while tests of the low and the high half share no bits and merge.
    uint64_t common = it->mask & c.mask;
    if ((it->value & common) != (c.value & common)) return std::optional<Clause>();
    it->mask |= c.mask;
    // With arg1.lo == 1 merged with arg1.hi == 2, the mask becomes all ones and the value 1 |
    // 0x200000000 = 0x200000001.
    it->value = (it->value & it->mask) | (c.value & c.mask);
  }
  return std::optional<Clause>(std::move(out));
}

// Reads the tokens of one source. The source and the constant map are held by reference and must
// outlive the parser; the token list must end with the end token. The list does not change after
// construction, so token references taken before further reading stay valid.
class Parser {
 public:
  Parser(const PolicySource& src, std::vector<Token> toks, std::map<std::string, uint64_t>& consts)
      : src_(src), toks_(std::move(toks)), consts_(consts) {}

  Status Parse(std::vector<Rule>& rules) {
    while (peek().kind != Tok::kEnd) {
      const Token& t = next();
      if (t.kind == Tok::kIdent && t.text == "const") {
        TRY(parseConst());
      } else if (t.kind == Tok::kIdent && t.text == "allow") {
        rules.push_back(TRY(parseRule()));
      } else {
        return Fail(errAt(t, fmt::format("expected 'const' or 'allow', found '{}'", t.text)));
      }
    }
    return {};
  }

 private:
  const Token& peek() const { return toks_[pos_]; }
  // Stays on the last token instead of passing it, which keeps the index valid in peek however
  // often a truncated text asks for more.
  const Token& next() { return toks_[pos_ < toks_.size() - 1 ? pos_++ : pos_]; }
  bool isOp(std::string_view op) const { return peek().kind == Tok::kOp && peek().text == op; }
  bool isKeyword(std::string_view k) const { return peek().kind == Tok::kIdent && peek().text == k; }
  Error errAt(const Token& t, std::string_view what) const { return Errorf("{}:{}: {}", src_.name, t.line, what); }

  Result<std::string> ident(std::string_view what) {
    const Token& t = next();
    if (t.kind != Tok::kIdent || t.text == "const" || t.text == "allow" || t.text == "if") {
      return Fail(errAt(t, fmt::format("expected {}, found '{}'", what, t.text)));
    }
    return t.text;
  }

  Status parseConst() {
    const Token& at = peek();
    std::string name = TRY(ident("a constant name"));
    // Any name that begins with arg is refused, not just arg0 to arg5, as is one with a dot, so a
    // constant cannot look like an argument reference.
    if (name.find('.') != std::string::npos || name.starts_with("arg")) {
      return Fail(errAt(at, fmt::format("bad constant name '{}'", name)));
    }
    if (!isOp("=")) return Fail(errAt(peek(), "expected '=' after the constant name"));
    next();
    uint64_t v = TRY(parseValue());
    auto [it, inserted] = consts_.emplace(name, v);
    if (!inserted && it->second != v) {
      return Fail(errAt(at, fmt::format("constant {} redefined with another value ({:#x}, was {:#x})", name, v, it->second)));
    }
    return {};
  }

  Result<Rule> parseRule() {
    const Token& at = peek();
    Rule r;
    r.syscall = TRY(ident("a system call name"));
    r.where = fmt::format("{}:{}", src_.name, at.line);
    if (isKeyword("if")) {
      next();
      auto clauses = TRY(parseOr());
      // All clauses contradicted themselves. Refusing this here means that a rule with a condition
      // has at least one clause.
      if (clauses.empty()) return Fail(errAt(at, fmt::format("the condition for {} can never hold", r.syscall)));
      r.clauses = std::move(clauses);
    }
    return r;
  }

  // or-expression: the union of the clauses of its terms.
  Result<std::vector<Clause>> parseOr() {
    std::vector<Clause> out = TRY(parseAnd());
    while (isOp("||")) {
      next();
      auto more = TRY(parseAnd());
      out.insert(out.end(), more.begin(), more.end());
      if (out.size() > kMaxClauses) return Fail(errAt(peek(), "condition too complex"));
    }
    return out;
  }

  // and-expression: the pairwise conjunction of its factors' clauses.
  Result<std::vector<Clause>> parseAnd() {
    std::vector<Clause> out = TRY(parseFactor());
    while (isOp("&&")) {
      next();
      auto rhs = TRY(parseFactor());
      // (A || B) && (C || D) gives AC, AD, BC and BD. Contradictory pairs are left out; if none is
      // left, the following factors are still parsed, so their syntax errors are reported.
      std::vector<Clause> prod;
      for (const Clause& a : out) {
        for (const Clause& b : rhs) {
          auto c = conjoin(a, b);
          if (!c) return Fail(errAt(peek(), c.error().What()));
          if (*c) prod.push_back(std::move(**c));
          // Tested per clause added: two sides of 1024 could otherwise build over a million before
          // a check at the end.
          if (prod.size() > kMaxClauses) return Fail(errAt(peek(), "condition too complex"));
        }
      }
      out = std::move(prod);
    }
    return out;
  }

  Result<std::vector<Clause>> parseFactor() {
    if (peek().kind == Tok::kLParen) {
      if (depth_ == kMaxNesting) {
        return Fail(errAt(peek(), fmt::format("parentheses nested deeper than {} levels", kMaxNesting)));
      }
      next();
      ++depth_;
      auto inner = parseOr();
      // Lowered before the result is looked at, so only parentheses still open count and
      // neighbouring groups do not add up.
      --depth_;
      if (!inner) return Fail(std::move(inner.error()));
      if (peek().kind != Tok::kRParen) return Fail(errAt(peek(), fmt::format("expected ')', found '{}'", peek().text)));
      next();
      return inner;
    }
    return std::vector<Clause>{Clause{TRY(parseCmp())}};
  }

  Result<ArgCmp> parseCmp() {
    const Token& at = peek();
    std::string ref = TRY(ident("an argument (arg0 .. arg5)"));
    ArgCmp c;
    std::string_view half;
    std::string_view base = ref;
    if (auto dot = ref.find('.'); dot != std::string::npos) {
      half = std::string_view(ref).substr(dot + 1);
      base = std::string_view(ref).substr(0, dot);
    }
    if (base.size() != 4 || !base.starts_with("arg") || base[3] < '0' || base[3] > char('0' + kMaxArg) ||
        (!half.empty() && half != "lo" && half != "hi")) {
      return Fail(errAt(at, fmt::format("expected an argument (arg0 .. arg5, .lo or .hi), found '{}'", ref)));
    }
    c.arg = unsigned(base[3] - '0');
    uint64_t mask = half.empty() ? ~uint64_t{0} : 0xFFFFFFFF;
    if (isOp("&")) {
      next();
      // A written mask replaces the default one and takes a whole value expression: arg0 & 1 | 2
      // == 2 has the mask 3.
      mask = TRY(parseValue());
    }
    const Token& opTok = next();
    static const std::map<std::string, CmpOp, std::less<>> ops = {{"==", CmpOp::kEq}, {"!=", CmpOp::kNe},
                                                                  {"<", CmpOp::kLt},  {"<=", CmpOp::kLe},
                                                                  {">", CmpOp::kGt},  {">=", CmpOp::kGe}};
    auto op = opTok.kind == Tok::kOp ? ops.find(opTok.text) : ops.end();
    if (op == ops.end()) return Fail(errAt(opTok, fmt::format("expected a comparison, found '{}'", opTok.text)));
    c.op = op->second;
    const Token& valTok = peek();
    uint64_t value = TRY(parseValue());
    if (!half.empty()) {
      if (mask > 0xFFFFFFFF || value > 0xFFFFFFFF) {
        return Fail(errAt(valTok, fmt::format("{}: mask or value wider than 32 bits", ref)));
      }
      if (c.op != CmpOp::kEq) return Fail(errAt(opTok, fmt::format("{}: a half argument takes only ==", ref)));
      mask &= 0xFFFFFFFF;
      // arg1.hi == 2 becomes mask 0xFFFFFFFF00000000 and value 0x200000000. The 32-bit check above
      // keeps the shift from losing bits.
      if (half == "hi") {
        mask <<= 32;
        value <<= 32;
      }
    } else if (mask != ~uint64_t{0} && c.op != CmpOp::kEq && c.op != CmpOp::kNe) {
      return Fail(errAt(opTok, "a masked argument takes only == or !="));
    }
    c.mask = mask;
    c.value = value;
    // A value bit outside the mask can never match: for arg0 & 1 == 2, 2 & ~1 is 2. The merge in
    // conjoin also relies on equalities having no such bits.
    if (c.op == CmpOp::kEq && (value & ~mask) != 0) {
      return Fail(errAt(valTok, fmt::format("{} can never equal {:#x} under mask {:#x}", ref, value, mask)));
    }
    return c;
  }

  // value: primary (('|' | '&') primary)*. '&' inside a value is unambiguous
  // because a value is always followed by a comparison or a logical operator.
  Result<uint64_t> parseValue() {
    uint64_t v = TRY(parsePrimary());
    while (isOp("|") || isOp("&")) {
      bool isOr = next().text == "|";
      uint64_t rhs = TRY(parsePrimary());
      // Both operators have the same rank and fold from the left: 1 | 2 & 2 is (1 | 2) & 2 = 2,
      // where C would give 3.
      v = isOr ? (v | rhs) : (v & rhs);
    }
    return v;
  }

  Result<uint64_t> parsePrimary() {
    const Token& t = next();
    if (t.kind == Tok::kNumber) return t.number;
    if (t.kind == Tok::kIdent) {
      auto it = consts_.find(t.text);
      if (it == consts_.end()) return Fail(errAt(t, fmt::format("unknown constant '{}'", t.text)));
      return it->second;
    }
    return Fail(errAt(t, fmt::format("expected a number or constant, found '{}'", t.text)));
  }

  const PolicySource& src_;
  std::vector<Token> toks_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  std::map<std::string, uint64_t>& consts_;
};

}  // namespace

Result<Policy> ParsePolicy(std::span<const PolicySource> sources) {
  Policy p;
  std::map<std::string, uint64_t> consts;
  for (const PolicySource& src : sources) {
    Parser parser(src, TRY(lex(src)), consts);
    TRY(parser.Parse(p.rules));
  }
  // The keys and places are views into the strings of the rules, which stay put because the list
  // no longer grows here.
  std::map<std::string_view, std::string_view> seen;
  for (const Rule& r : p.rules) {
    auto [it, inserted] = seen.emplace(r.syscall, r.where);
    if (!inserted) return Fail(Errorf("{}: second rule for {} (first at {})", r.where, r.syscall, it->second));
  }
  return p;
}

}  // namespace cloistra::sandbox
