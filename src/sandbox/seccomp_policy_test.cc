/*
 * Drives ParsePolicy with short texts. One table lists accepted rules with the exact clauses they
 * must become, another lists refused texts with a piece of the message they must cause; single
 * tests cover what spans sources and the limits on a condition's size and nesting. Nothing is
 * compiled into a filter here, so a failure points at the lexer or the parser.
 */
#include "sandbox/seccomp_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cloistra::sandbox {
namespace {

using ::testing::HasSubstr;

// The mask of a comparison on a whole, unmasked argument.
constexpr uint64_t kAll = ~uint64_t{0};

// Messages for these texts start with t.seccomp. The text is only viewed, but the returned policy
// holds its own strings and may outlive it.
Result<Policy> parseOne(std::string_view text) {
  const PolicySource src[] = {{"t.seccomp", text}};
  return ParsePolicy(src);
}

// An empty list can stand for an unconditional rule because the parser refuses a condition that
// leaves no clause.
struct GoodCase {
  const char* name;
  const char* text;
  // Clauses of the single rule; empty for an unconditional rule.
  std::vector<Clause> want;
};

class PolicyParse : public ::testing::TestWithParam<GoodCase> {};

TEST_P(PolicyParse, GivesClauses) {
  auto p = parseOne(GetParam().text);
  ASSERT_TRUE(p) << p.error().What();
  ASSERT_EQ(p->rules.size(), 1u);
  const Rule& r = p->rules[0];
  if (GetParam().want.empty()) {
    EXPECT_FALSE(r.clauses.has_value());
  } else {
    ASSERT_TRUE(r.clauses.has_value());
    // Compares order too: clauses must follow the text from left to right, and so must the
    // comparisons within a clause.
    EXPECT_EQ(*r.clauses, GetParam().want);
  }
}

// Values are worked out by hand: 0o22 is 0x12, and 0x12 | 0x100 is 0x112; 2 | 4 is 6. In the merge
// of both halves, 0xFFF7F7FF and 0xFFFFFFFF00000000 join to 0xFFFFFFFFFFF7F7FF.
INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyParse,
    ::testing::Values(
        GoodCase{"Unconditional", "allow read", {}},
        GoodCase{"WholeArgument", "allow time if arg0 == 0", {{{0, CmpOp::kEq, kAll, 0}}}},
        GoodCase{"OctalHexAndConstants", "const A = 0o22\nconst B = A | 0x100\nallow umask if arg0 == B",
                 {{{0, CmpOp::kEq, kAll, 0x112}}}},
        GoodCase{"LowHalfMasked", "allow accept4 if arg3.lo & 0xFFF7F7FF == 0",
                 {{{3, CmpOp::kEq, 0xFFF7F7FF, 0}}}},
        // Two equalities on one argument merge into one masked comparison.
        GoodCase{"LowAndHighHalvesMerge", "allow accept4 if arg3.lo & 0xFFF7F7FF == 0 && arg3.hi == 0",
                 {{{3, CmpOp::kEq, 0xFFFFFFFFFFF7F7FF, 0}}}},
        GoodCase{"HighHalfValueShifted", "allow x if arg1.hi == 2", {{{1, CmpOp::kEq, 0xFFFFFFFF00000000, 2ull << 32}}}},
        GoodCase{"AndBindsTighterThanOr", "allow prctl if arg0 == 4 && arg1 == 0 || arg0 == 1",
                 {{{0, CmpOp::kEq, kAll, 4}, {1, CmpOp::kEq, kAll, 0}}, {{0, CmpOp::kEq, kAll, 1}}}},
        GoodCase{"ParenthesesDistribute", "allow s if arg0 == 1 && (arg1 == 1 || arg1 == 0x80001)",
                 {{{0, CmpOp::kEq, kAll, 1}, {1, CmpOp::kEq, kAll, 1}},
                  {{0, CmpOp::kEq, kAll, 1}, {1, CmpOp::kEq, kAll, 0x80001}}}},
        // A bitwise or inside a value is not a logical or.
        GoodCase{"BitwiseOrInValue", "allow flock if arg1 == 2 | 4 || arg1 == 8",
                 {{{1, CmpOp::kEq, kAll, 6}}, {{1, CmpOp::kEq, kAll, 8}}}},
        GoodCase{"ContinuesOnNextLineWithComments", "allow m # first\n  if arg2 == 1\n  || arg2 == 0 # second\n",
                 {{{2, CmpOp::kEq, kAll, 1}}, {{2, CmpOp::kEq, kAll, 0}}}},
        GoodCase{"OrderedComparison", "allow x if arg0 < 3 && arg1 >= 7",
                 {{{0, CmpOp::kLt, kAll, 3}, {1, CmpOp::kGe, kAll, 7}}}},
        // A contradictory clause drops out, the rest stays.
        GoodCase{"ContradictionDropped", "allow x if arg0 == 1 && arg0 == 2 || arg1 == 3",
                 {{{1, CmpOp::kEq, kAll, 3}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each text is a source of its own, named f0, f1 and so on, so a message can show which one is at
// fault.
struct BadCase {
  const char* name;
  std::vector<const char*> texts;
  const char* error;
};

class PolicyReject : public ::testing::TestWithParam<BadCase> {};

TEST_P(PolicyReject, NamesTheFault) {
  std::vector<PolicySource> srcs;
  for (size_t i = 0; i < GetParam().texts.size(); ++i) srcs.push_back({fmt::format("f{}", i), GetParam().texts[i]});
  auto p = ParsePolicy(srcs);
  // Reading the error below needs a failed result, so a text that is accepted must end the test
  // here.
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().What(), HasSubstr(GetParam().error));
}

// Parsing ends at the first error, so each case tests one fault. NumberOverflow is 2^64, one more
// than fits; ArgumentSix is one past the last index.
INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyReject,
    ::testing::Values(
        BadCase{"UnknownConstant", {"allow x if arg0 == NOPE"}, "f0:1: unknown constant 'NOPE'"},
        BadCase{"BadNumber", {"allow x if arg0 == 0x1g"}, "bad number '0x1g'"},
        BadCase{"NumberOverflow", {"allow x if arg0 == 0x10000000000000000"}, "bad number"},
        BadCase{"SecondRuleAcrossFiles", {"allow read", "\nallow read"}, "f1:2: second rule for read (first at f0:1)"},
        BadCase{"ConstantRedefinedDifferently", {"const A = 1", "const A = 2"}, "constant A redefined"},
        BadCase{"TwoOrderedOnOneArgument", {"allow x if arg0 > 1 && arg0 < 5"}, "argument 0 compared twice"},
        BadCase{"HalfArgumentOrdered", {"allow x if arg1.lo < 5"}, "a half argument takes only =="},
        BadCase{"HalfArgumentWideValue", {"allow x if arg1.hi == 0x100000000"}, "wider than 32 bits"},
        BadCase{"MaskedOrdered", {"allow x if arg1 & 3 > 1"}, "masked argument takes only"},
        BadCase{"ArgumentSix", {"allow x if arg6 == 0"}, "expected an argument"},
        BadCase{"UnbalancedParenthesis", {"allow x if (arg0 == 1"}, "expected ')'"},
        BadCase{"ValueOutsideMask", {"allow x if arg0 & 1 == 2"}, "can never equal"},
        BadCase{"NeverHolds", {"allow x if arg0 == 1 && arg0 == 2"}, "can never hold"},
        BadCase{"StrayToken", {"allow x\nfoo"}, "f0:2: expected 'const' or 'allow'"},
        BadCase{"MissingComparison", {"allow x if arg0 1"}, "expected a comparison"},
        BadCase{"StrayCharacter", {"allow x if arg0 == $"}, "unexpected character '$'"}),
    [](const auto& info) { return std::string(info.param.name); });

// F may be defined twice since both values agree. The place a:3 counts lines from 1 and is that of
// the rule, after the constant and the first rule.
TEST(PolicyParse, SameConstantInTwoFilesAndRuleOrderKept) {
  const PolicySource src[] = {{"a", "const F = 128\nallow read\nallow futex if arg1 == F"},
                              {"b", "const F = 128\nallow write"}};
  auto p = ParsePolicy(src);
  ASSERT_TRUE(p) << p.error().What();
  ASSERT_EQ(p->rules.size(), 3u);
  EXPECT_EQ(p->rules[0].syscall, "read");
  EXPECT_EQ(p->rules[1].syscall, "futex");
  EXPECT_EQ(p->rules[1].where, "a:3");
  EXPECT_EQ(p->rules[2].syscall, "write");
}

TEST(PolicyParse, ExplodingConditionRefused) {
  std::string text = "allow x if ";
  // Each factor tests a bit of its own, so no pair contradicts and nothing drops out. Ten factors
  // give 2^10 = 1024 clauses, which is just allowed; the eleventh goes over.
  for (int i = 0; i < 12; ++i) text += fmt::format("{}(arg0 & {} == {} || arg1 & {} == {})", i ? " && " : "", 1 << i, 1 << i, 1 << i, 1 << i);
  // Each factor doubles the (consistent) clauses; 2^12 is past any sensible policy.
  auto p = parseOne(text);
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().What(), HasSubstr("too complex"));
}

TEST(PolicyParse, NestingIsBounded) {
  auto nested = [](size_t depth) {
    return "allow x if " + std::string(depth, '(') + "arg0 == 1" + std::string(depth, ')');
  };
  // 64 is the last depth accepted. Parentheses add no clauses, so one comparison remains.
  auto ok = parseOne(nested(64));
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_EQ(ok->rules.at(0).clauses->size(), 1u);
  // Deep enough to exhaust the stack of an unbounded recursive descent.
  for (size_t depth : {65, 2600, 200000}) {
    // The parser gives up at the 65th parenthesis, so even the longest text recurses no deeper
    // than the shortest.
    auto p = parseOne(nested(depth));
    ASSERT_FALSE(p) << depth;
    EXPECT_THAT(p.error().What(), HasSubstr("t.seccomp:1: parentheses nested deeper than 64 levels")) << depth;
  }
}

}  // namespace
}  // namespace cloistra::sandbox
