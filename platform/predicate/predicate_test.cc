/*
 * Checks the parser by compiling expressions into text instead of predicates. The test vocabulary
 * turns each operator and call into a parenthesised string, so comparing strings shows how
 * operands were grouped and which literal values reached the functions. Failing inputs are
 * compared by their full message, which fixes both the wording and which of several possible
 * errors is reported first. Further tests cover an optional `!`, the nesting limit and the type
 * names used in messages.
 */
#include "platform/predicate/predicate.h"

#include <gtest/gtest.h>

namespace predicate {
namespace {

// What the test vocabulary builds: the text of the tree, fully parenthesised.
struct Tree {
  std::string text;
};

// Tries the three literal types and then takes the value to be a Tree, so callers must pass one of
// these four; As<Tree>() is null for anything else.
std::string Render(const Value& v) {
  if (const auto* i = v.As<int64_t>()) {
    return std::to_string(*i);
  }
  if (const auto* f = v.As<double>()) {
    // Precision -1 asks for the shortest text that reads back as the same double, so 1e3 prints as
    // 1000 and 50.0 as 50.
    return base::FormatFloat(*f, 'g', -1, 64);
  }
  if (const auto* s = v.As<std::string>()) {
    return base::Quote(*s);
  }
  return v.As<Tree>()->text;
}

// Takes operands of any type, because comparisons here mix trees with literals. The parentheses
// added at each level make the grouping visible: `A() == 1 == 2` becomes ((A() == 1) == 2).
Function Join(std::string op) {
  return Bind(op, [op](Value a, Value b) {
    return Tree{"(" + Render(a) + " " + op + " " + Render(b) + ")"};
  });
}

Def TestDef() {
  // NOT is left empty, which makes `!A()` an error until a test binds it.
  Def d;
  d.operators = Operators{.EQ = Join("=="),
                          .NEQ = Join("!="),
                          .LT = Join("<"),
                          .GT = Join(">"),
                          .LE = Join("<="),
                          .GE = Join(">="),
                          .OR = Join("||"),
                          .AND = Join("&&")};
  d.functions["A"] = Bind("A", [] { return Tree{"A()"}; });
  d.functions["B"] = Bind("B", [] { return Tree{"B()"}; });
  // Accepts only a float64 literal: Q(50.0) gives Q(50), while Q(50) is refused as an int.
  d.functions["Q"] = Bind("Q", [](double q) { return Tree{"Q(" + Render(Value::Of(q)) + ")"}; });
  d.functions["S"] = Bind("S", [](std::string s, int64_t n) {
    return Tree{"S(" + base::Quote(s) + ", " + std::to_string(n) + ")"};
  });
  d.functions["Wrap"] = Bind("Wrap", [](Tree t) { return Tree{"Wrap(" + t.text + ")"}; });
  d.functions["pkg.Fn"] = Bind("pkg.Fn", [] { return Tree{"pkg.Fn()"}; });
  // The declared Result return type makes ToValue pass the error on, so the message reaches the
  // caller of Parse unchanged.
  d.functions["Fail"] =
      Bind("Fail", []() -> base::Result<Tree> { return base::NewError("Fail refused"); });
  return d;
}

TEST(Parser, PrecedenceGroupingAndLiterals) {
  const Parser p(TestDef());
  struct Case {
    const char* in;
    const char* want;
  };
  // `==` binds tighter than `&&`, and `&&` tighter than `||`; equal operators group to the left.
  // The literal 016 is read as decimal 16, and a trailing comma in a call adds no argument.
  const Case cases[] = {
      {"A() || B() && A() == 1", "(A() || (B() && (A() == 1)))"},
      {"A() && B() || A() < 2.5", "((A() && B()) || (A() < 2.5))"},
      {"A() == 1 == 2", "((A() == 1) == 2)"},
      {"A() || B() || A()", "((A() || B()) || A())"},
      {"(A() || B()) && A()", "((A() || B()) && A())"},
      {"A() != 1e3 && B() >= 016 && A() <= .5", "(((A() != 1000) && (B() >= 16)) && (A() <= 0.5))"},
      {"Q(50.0) > 100", "(Q(50) > 100)"},
      {"S(\"a\\tb\", 3) == `raw\\n`", "(S(\"a\\tb\", 3) == \"raw\\\\n\")"},
      {"Wrap(A()) == Wrap(Wrap(B()))", "(Wrap(A()) == Wrap(Wrap(B())))"},
      {"pkg.Fn() > 1", "(pkg.Fn() > 1)"},
      {" \tA()\n  >\n 1 \n", "(A() > 1)"},
      {"S(\"x\", 1,)", "S(\"x\", 1)"},
  };
  for (const auto& c : cases) {
    auto v = p.Parse(c.in);
    // Stops the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().Message();
    EXPECT_EQ(Render(*v), c.want) << c.in;
  }
}

TEST(Parser, ErrorTexts) {
  const Parser p(TestDef());
  struct Case {
    const char* in;
    const char* want;
  };
  // The same text can fail differently by position: -1 as an operand names the operator, but -1.0
  // as an argument names the syntax node. Nope(x) reports the unknown function, not the undefined
  // x. Syntax errors start with line and column, both counted from 1, so a `)` after a newline is
  // at 2:1.
  const Case cases[] = {
      {"Nope() > 1", "unsupported function: Nope"},
      {"x.Nope()", "unsupported function: x.Nope"},
      {"!A()", "! is not supported"},
      {"-1", "- is not supported"},
      {"A() + 1", "+ is not supported"},
      {"A() > -1", "- is not supported"},
      {"Wrap(x)", "x is not defined"},
      {"Wrap(a.b)", "a.b is not defined"},
      {"Wrap(a[1])", "properties are not supported"},
      {"Q(-1.0)", "*ast.UnaryExpr is not supported"},
      {"Q((1.0))", "*ast.ParenExpr is not supported"},
      {"Q(1.0 + 2.0)", "*ast.BinaryExpr is not supported"},
      {"Q(a[1:2])", "*ast.SliceExpr is not supported"},
      {"Q('c')", "unsupported function argument type: 'CHAR'"},
      {"Q(2i)", "unsupported function argument type: 'IMAG'"},
      {"A() > 'c'", "unsupported function argument type: 'CHAR'"},
      {"Q(99999999999999999999)",
       "failed to parse argument: 99999999999999999999, error: strconv.Atoi: parsing "
       "\"99999999999999999999\": value out of range"},
      {"A() > 0x10",
       "failed to parse argument: 0x10, error: strconv.Atoi: parsing \"0x10\": "
       "invalid syntax"},
      {"A() > 1_000",
       "failed to parse argument: 1_000, error: strconv.Atoi: parsing \"1_000\": "
       "invalid syntax"},
      {"A() > 1e999",
       "failed to parse argument: 1e999, error: strconv.ParseFloat: parsing "
       "\"1e999\": value out of range"},
      {"x > 1", "unsupported *ast.Ident"},
      {"A() > x.y", "unsupported *ast.SelectorExpr"},
      {"A()[0] > 1", "unsupported *ast.IndexExpr"},
      {"*A()", "unsupported *ast.StarExpr"},
      {"(A)()", "expected identifier, got: *ast.ParenExpr"},
      {"A()()", "expected identifier, got: *ast.CallExpr"},
      {"a.b.c()", "expected selector identifier, got: *ast.SelectorExpr"},
      {"Q(50)", "cannot use int as float64 in argument 1 to Q"},
      {"S(1, 1)", "cannot use int as string in argument 1 to S"},
      {"S(\"a\", 1.5)", "cannot use float64 as int in argument 2 to S"},
      {"Q()", "wrong number of arguments in call to Q: got 0, want 1"},
      {"A(1)", "wrong number of arguments in call to A: got 1, want 0"},
      {"Fail() > 1", "Fail refused"},
      {"Nope(x)", "unsupported function: Nope"},
      // Syntax errors.
      {"", "1:1: expected operand, found 'EOF'"},
      {"A() >", "1:6: expected operand, found 'EOF'"},
      {"A(", "1:3: expected operand, found 'EOF'"},
      {"A(1", "1:4: expected ')', found 'EOF'"},
      {"A() 1", "1:5: expected 'EOF', found 1"},
      {"A())", "1:4: expected 'EOF', found ')'"},
      {"A() = 1", "1:5: expected 'EOF', found '='"},
      {"A() > \"x", "1:7: string literal not terminated"},
      {"A() > `x", "1:7: raw string literal not terminated"},
      {"A() @ 1", "1:5: illegal character U+0040 '@'"},
      {"A() >\n)", "2:1: expected operand, found ')'"},
  };
  for (const auto& c : cases) {
    auto v = p.Parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().Message(), c.want) << c.in;
  }
}

TEST(Parser, NotBindsWhenTheVocabularyHasIt) {
  Def d = TestDef();
  // Prefixes the operand without parentheses, so `!!B()` is built inside out: first !B(), then
  // !!B(). Binding NOT leaves unary minus unsupported.
  d.operators.NOT = Bind("!", [](Tree t) { return Tree{"!" + t.text}; });
  const Parser p(std::move(d));
  auto v = p.Parse("!A() && !!B()");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(Render(*v), "(!A() && !!B())");
  auto minus = p.Parse("-A()");
  ASSERT_FALSE(minus.has_value());
  EXPECT_EQ(minus.error().Message(), "- is not supported");
}

TEST(Parser, DeepNestingIsRefusedNotCrashed) {
  const Parser p(TestDef());
  std::string deep;
  // The parentheses are never closed, so the depth error has to come before the one for a missing
  // operand.
  for (int i = 0; i < 100000; i++) {
    deep += "(";
  }
  auto v = p.Parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().Message().find("expression nested too deeply"), std::string::npos);

  // No parentheses here, yet grouping to the left makes a tree about 100000 levels deep, so the
  // limit must also count operator chains.
  std::string chain = "A()";
  for (int i = 0; i < 100000; i++) {
    chain += " || A()";
  }
  v = p.Parse(chain);
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().Message().find("expression nested too deeply"), std::string::npos);

  // The limit must still admit ordinary depth: 150 nested calls under a comparison have to
  // compile.
  std::string calls = "A()";
  for (int i = 0; i < 150; i++) {
    calls = "Wrap(" + calls + ")";
  }
  EXPECT_TRUE(p.Parse(calls + " > 1").has_value());
}

TEST(Value, TypeNames) {
  // The type is spelled out because a plain 1 would be held as an int, which is not the int64_t
  // that TypeNameOf maps to "int".
  EXPECT_EQ(Value::Of(int64_t{1}).TypeName(), "int");
  EXPECT_EQ(Value::Of(1.5).TypeName(), "float64");
  EXPECT_EQ(Value::Of(std::string("x")).TypeName(), "string");
  EXPECT_EQ(Value().TypeName(), "<nil>");
}

}  // namespace
}  // namespace predicate
