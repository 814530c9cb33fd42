/*
 * Pins down what templates print and the exact wording, line and column of their errors. Most
 * tests are tables of a text and its expected result, run over the shared record of TestData; a
 * result that starts with PARSE: or EXEC: is the error of that stage, and the messages carry the
 * template name t. Others drive Template directly to check repeated parsing, limits, restricted
 * mode, exceptions and concurrent runs. The last test renders a file from testdata and compares it
 * with a golden file, so it depends on the working folder.
 */
#include "platform/tmpl/template.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <new>
#include <stdexcept>

#include "platform/tmpl/funcs.h"
#include "platform/tmpl/test_util.h"

namespace tmpl {
namespace {

// The data most cases run on: a record with fields of every kind, a nil record, maps and lists.
Value TestData() {
  // The order of the fields matters: {{.Inner}} prints the values in the order given here, as {in
  // 3}, so moving or adding a field changes several expected texts.
  auto inner = NewRecord("*main.Inner", {{"Name", "in"}, {"Count", 3}});
  // A record with no fields and one method, which lets {{.Header.Get "X"}} call a method on a
  // nested value. Any key other than X gives an empty text.
  auto header = NewRecord(
      "http.Header", {},
      {{"Get", Func([](std::string key) -> std::string { return key == "X" ? "x-val" : ""; })}});
  // Fail returns a base::Result, so its error reaches the template as "error calling Fail: boom".
  // Twice takes an integer, which lets the tables check both a wrong count and a wrong type of
  // argument.
  auto methods = std::map<std::string, Function, std::less<>>{
      {"Twice", Func([](int64_t n) -> int64_t { return 2 * n; })},
      {"Fail", Func([]() -> base::Result<std::string> { return base::NewError("boom"); })},
      {"Hello", Func([]() -> std::string { return "hello"; })},
  };
  // The nil-like fields are not interchangeable. NilInner is a nil of a known type: reading Name
  // through it is a nil pointer error, while Nope is reported as a field the type lacks. Null is
  // an untyped nil, and NilMapEntry has a key that is present with a nil value, unlike a key that
  // M does not have. Many tables share this record, so a changed value or type shows up in tests
  // far from here.
  return NewRecord(
      "*main.T",
      {
          {"True", true},
          {"I", 17},
          {"U", uint64_t{16}},
          {"F", 1.5},
          {"S", "xyz"},
          {"Empty", ""},
          {"L", List{1, 2, 3}},
          {"SL", std::vector<std::string>{"a", "b"}},
          {"EmptyL", List{}},
          {"M", NewMap({{"one", 1}, {"two", 2}, {"three", 3}})},
          {"SM", NewStringMap({{"k", "v"}})},
          {"EmptyM", NewMap()},
          {"Inner", inner},
          {"NilInner", NilObject("*main.Inner", {"Name", "Count"})},
          {"Null", Value()},
          {"Header", header},
          {"Fn", Func([](std::string a, std::string b) -> std::string { return a + "+" + b; })},
          {"NilMapEntry", NewMap({{"x", Value()}})},
      },
      methods);
}

using testing::Case;
using testing::Render;
using testing::RunCases;

// A map prints in sorted key order, whatever order it was built in: M is given as one, two, three
// and comes out as one, three, two. A nil record prints <nil>, while the untyped nils of the next
// test print <no value>.
TEST(Template, TextAndFields) {
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"{{.S}}", "xyz"},
      {"{{.I}} {{.U}} {{.F}} {{.True}}", "17 16 1.5 true"},
      {"{{.Inner.Name}}-{{.Inner.Count}}", "in-3"},
      {"{{.L}} {{.SL}} {{.EmptyL}}", "[1 2 3] [a b] []"},
      {"{{.M}}", "map[one:1 three:3 two:2]"},
      {"{{.M.two}}", "2"},
      {"{{.Inner}}", "{in 3}"},
      {"{{printf \"%+v\" .Inner}}", "{Name:in Count:3}"},
      {"{{.NilInner}}", "<nil>"},
  };
  RunCases(cases, TestData());
}

// What a nil prints depends on where it ends up. As the final value of an action it becomes <no
// value>; html, js and urlquery use that same text and then escape it; print and printf take it as
// an argument and write <nil>. Asking a missing key for a further field, as in .M.missing.deeper,
// is not an error either, whereas a key that is present with a nil value fails in the next test.
TEST(Template, MissingKeysPrintNoValue) {
  const Case cases[] = {
      {"{{.M.missing}}", "<no value>"},
      {"{{.M.missing.deeper}}", "<no value>"},
      {"{{.Null}}", "<no value>"},
      {"{{index .M \"missing\"}}", "<no value>"},
      // A map of texts gives its zero value, as a typed map does.
      {"[{{index .SM \"missing\"}}]", "[]"},
      {"{{print .M.missing}}", "<nil>"},
      {"{{$x := .M.missing}}{{$x}}", "<no value>"},
      {"{{.M.missing | printf \"%v\"}}", "<nil>"},
      {"{{html .M.missing}} {{js .Null}} {{urlquery .M.missing}} {{html .Null 1}}",
       "&lt;no value&gt; \\u003Cno value\\u003E %3Cno+value%3E &lt;no value&gt;1"},
      {"{{printf \"%T %T %v\" .M.missing nil .Null}}", "<nil> <nil> <nil>"},
  };
  RunCases(cases, TestData());
}

// Columns count from zero. For a chain of names the column is that of its second link, not of the
// link that fails: in {{.NilInner.Name}} the second dot is at 11, and {{.NilMapEntry.x.y}} reports
// 14, where .x begins, although it is .y that cannot be read. Fields and map entries that are not
// functions refuse arguments, each with its own message.
TEST(Template, FieldErrors) {
  const Case cases[] = {
      {"{{.Nope}}",
       "EXEC: template: t:1:2: executing \"t\" at <.Nope>: can't evaluate field Nope in type "
       "*main.T"},
      {"{{.NilInner.Name}}",
       "EXEC: template: t:1:11: executing \"t\" at <.NilInner.Name>: nil pointer evaluating "
       "*main.Inner.Name"},
      {"{{.NilInner.Nope}}",
       "EXEC: template: t:1:11: executing \"t\" at <.NilInner.Nope>: can't evaluate field Nope in "
       "type *main.Inner"},
      {"{{(index .L 0).X}}",
       "EXEC: template: t:1:14: executing \"t\" at <(index .L 0).X>: can't evaluate field X in "
       "type int"},
      {"{{.I.X}}",
       "EXEC: template: t:1:4: executing \"t\" at <.I.X>: can't evaluate field X in type int"},
      {"{{.NilMapEntry.x.y}}",
       "EXEC: template: t:1:14: executing \"t\" at <.NilMapEntry.x.y>: nil pointer evaluating "
       "interface {}.y"},
      {"{{.S 1}}",
       "EXEC: template: t:1:2: executing \"t\" at <.S>: S has arguments but cannot be invoked as "
       "function"},
      {"{{.M.one 1}}",
       "EXEC: template: t:1:4: executing \"t\" at <.M.one>: one is not a method but has arguments"},
  };
  RunCases(cases, TestData());
}

// A method runs as soon as it is named, but a function held in a field does not: {{.Fn}} tries to
// print the function and fails, and only call invokes it. The two paths also word a wrong count
// differently, "want 1 got 0" for the method and "got 1 want 2" for call, so the messages cannot
// be shared.
TEST(Template, MethodsAndFunctionValues) {
  const Case cases[] = {
      {"{{.Twice 21}}", "42"},
      {"{{21 | .Twice}}", "42"},
      {"{{.Hello}}", "hello"},
      {"{{.Header.Get \"X\"}}", "x-val"},
      {"{{call .Fn \"a\" \"b\"}}", "a+b"},
      {"{{.Fail}}", "EXEC: template: t:1:2: executing \"t\" at <.Fail>: error calling Fail: boom"},
      {"{{.Twice}}",
       "EXEC: template: t:1:2: executing \"t\" at <.Twice>: wrong number of args for Twice: want 1 "
       "got 0"},
      {"{{.Twice \"x\"}}",
       "EXEC: template: t:1:2: executing \"t\" at <.Twice>: wrong type for value; expected int; "
       "got string"},
      {"{{call .Fn \"a\"}}",
       "EXEC: template: t:1:2: executing \"t\" at <call .Fn \"a\">: error calling call: wrong "
       "number of args for .Fn: got 1 want 2"},
      {"{{call .Null}}",
       "EXEC: template: t:1:2: executing \"t\" at <call .Null>: error calling call: call of nil"},
      {"{{call .S}}",
       "EXEC: template: t:1:2: executing \"t\" at <call .S>: error calling call: non-function .S "
       "of type string"},
      {"{{.Fn}}",
       "EXEC: template: t:1:2: executing \"t\" at <{{.Fn}}>: can't print {{.Fn}} of type func"},
  };
  RunCases(cases, TestData());
}

// A trim marker needs white space between the dash and the content: {{- 3 -}} trims and prints 3,
// while {{-3}} is the number minus three. Each marker works on its own side only, but removes all
// the white space there, newlines included, so "a {{.S -}} \n\n b" keeps the space after a and
// loses everything before b. A comment must fill its action; anything after it is a parse error.
TEST(Template, TrimMarkersAndComments) {
  const Case cases[] = {
      {"a  {{- .S -}}  b", "axyzb"},
      {"a \n\t{{- .S}} \n b", "axyz \n b"},
      {"a {{.S -}} \n\n b", "a xyzb"},
      {"{{- 3 -}}", "3"},
      {"a {{-3}} b", "a -3 b"},
      {"x {{/* a comment */}} y", "x  y"},
      {"x {{- /* a comment */ -}} y", "xy"},
      {"x {{/* multi\nline */}} y", "x  y"},
      {"{{/* c */ 1}}", "PARSE: template: t:1: comment ends before closing delimiter"},
      {"{{/* c", "PARSE: template: t:1: unclosed comment"},
      {"a\n  {{- if .True -}}\n  yes\n  {{- end -}}\n", "ayes"},
  };
  RunCases(cases, TestData());
}

// A character constant is its code point, so 'é' prints 233. A leading 0 means octal, so 017 is
// 15, and 0x1p-2 is 1 divided by 4, or 0.25. Overflow is found at two stages: 18446744073709551615
// still fits 64 unsigned bits, so it parses and fails only when it is needed as an int, while
// 99999999999999999999 fits no integer type and is refused by the parser.
TEST(Template, Literals) {
  const Case cases[] = {
      {"{{\"a\\tb\\u00e9\\x41\\101\"}}", "a\tbéAA"},
      {"{{`raw \\n {{ }}`}}", "raw \\n {{ }}"},
      {"{{'a'}} {{'\\n'}} {{'é'}}", "97 10 233"},
      {"{{0x1F}} {{0o17}} {{017}} {{0b101}} {{1_000_000}}", "31 15 15 5 1000000"},
      {"{{1.5}} {{1e3}} {{.5}} {{-2.25}} {{0x1p-2}}", "1.5 1000 0.5 -2.25 0.25"},
      {"{{1e21}} {{1e-7}} {{100000.0}}", "1e+21 1e-07 100000"},
      {"{{true}} {{false}}", "true false"},
      {"{{printf \"%T %T %T %T\" 1 1.0 \"s\" true}}", "int float64 string bool"},
      {"{{-0}} {{+5}}", "0 5"},
      {"{{18446744073709551615}}",
       "EXEC: template: t:1:2: executing \"t\" at <18446744073709551615>: 18446744073709551615 "
       "overflows int"},
      {"{{99999999999999999999}}",
       "PARSE: template: t:1: integer overflow: \"99999999999999999999\""},
      {"{{1_}}", "PARSE: template: t:1: illegal number syntax: \"1_\""},
      {"{{3k}}", "PARSE: template: t:1: bad number syntax: \"3k\""},
      {"{{'ab'}}", "PARSE: template: t:1: malformed character constant: 'ab'"},
      {"{{nil}}", "EXEC: template: t:1:2: executing \"t\" at <nil>: nil is not a command"},
      {"{{\"abc}}", "PARSE: template: t:1: unterminated quoted string"},
      {"{{`abc}}", "PARSE: template: t:1: unterminated raw quoted string"},
      {"{{1+2i}}", "PARSE: template: t:1: complex constants are not supported: \"1+2i\""},
  };
  RunCases(cases, TestData());
}

// Zero numbers, empty texts, empty lists and maps, untyped nils, missing keys and nil records all
// count as false; a record that is not nil counts as true. The chain over 0, 0.0, .Null and
// .NilInner therefore falls through each branch and prints e. Missing or misplaced else and end
// are found while parsing, before any output.
TEST(Template, IfElse) {
  const Case cases[] = {
      {"{{if .True}}yes{{end}}", "yes"},
      {"{{if .Empty}}yes{{else}}no{{end}}", "no"},
      {"{{if .EmptyL}}a{{else if .EmptyM}}b{{else if .I}}c{{else}}d{{end}}", "c"},
      {"{{if 0}}a{{else if 0.0}}b{{else if .Null}}c{{else if .NilInner}}d{{else}}e{{end}}", "e"},
      {"{{if .Inner}}record{{end}}", "record"},
      {"{{if .M.missing}}x{{else}}none{{end}}", "none"},
      {"{{if}}x{{end}}", "PARSE: template: t:1: missing value for if"},
      {"{{if .True}}x", "PARSE: template: t:1: unexpected EOF"},
      {"{{else}}", "PARSE: template: t:1: unexpected {{else}}"},
      {"{{end}}", "PARSE: template: t:1: unexpected {{end}}"},
      {"{{if .True}}a{{else}}b{{else}}c{{end}}",
       "PARSE: template: t:1: expected end; found {{else}}"},
  };
  RunCases(cases, TestData());
}

// The body runs only when the value counts as true, and dot is then that value. Declaring a
// variable in the same action does not stop dot from moving, so with $x set to Count, {{$x}}{{.}}
// prints 3 twice, as 33. In an else with, dot comes from the second value.
TEST(Template, With) {
  const Case cases[] = {
      {"{{with .Inner}}{{.Name}}{{end}}", "in"},
      {"{{with .Empty}}x{{else}}empty{{end}}", "empty"},
      {"{{with .Empty}}x{{else with .S}}{{.}}{{end}}", "xyz"},
      {"{{with .Empty}}x{{else with .EmptyL}}y{{else}}z{{end}}", "z"},
      {"{{with $x := .Inner.Count}}{{$x}}{{.}}{{end}}", "33"},
      {"{{with .NilInner}}x{{else}}nil{{end}}", "nil"},
  };
  RunCases(cases, TestData());
}

// A single variable receives the element, not the index; with two, the index or key comes first.
// An integer n runs from 0 to n-1, so 3 gives 012, and allows one variable at most because it has
// no separate element. Empty lists and maps, 0 and an untyped nil take the else branch, but a nil
// record or a text is an error.
TEST(Template, Range) {
  // A break leaves the innermost loop only. In the nested case the inner loop over a and b stops
  // at b, and the outer loop still makes its three rounds, which gives aaa. Both words are checked
  // while parsing, so using them after the loop's end is a parse error.
  const Case cases[] = {
      {"{{range .L}}<{{.}}>{{end}}", "<1><2><3>"},
      {"{{range $i, $e := .SL}}{{$i}}={{$e}} {{end}}", "0=a 1=b "},
      {"{{range $e := .SL}}{{$e}}{{end}}", "ab"},
      // Maps in sorted key order.
      {"{{range $k, $v := .M}}{{$k}}:{{$v}} {{end}}", "one:1 three:3 two:2 "},
      {"{{range .M}}{{.}}{{end}}", "132"},
      {"{{range .EmptyL}}x{{else}}empty{{end}}", "empty"},
      {"{{range .EmptyM}}x{{else}}empty{{end}}", "empty"},
      {"{{range .Null}}x{{else}}null{{end}}", "null"},
      {"{{range .NilInner}}x{{end}}",
       "EXEC: template: t:1:8: executing \"t\" at <.NilInner>: range can't iterate over <nil>"},
      // A nil element is a present nil: reading a field through it fails.
      {"{{range .NilMapEntry}}{{.y}}{{end}}",
       "EXEC: template: t:1:24: executing \"t\" at <.y>: nil pointer evaluating interface {}.y"},
      {"{{range .NilMapEntry}}{{.}}{{end}}", "<no value>"},
      {"{{range 3}}{{.}}{{end}}", "012"},
      {"{{range $i := 3}}{{$i}}{{end}}", "012"},
      {"{{range 0}}x{{else}}none{{end}}", "none"},
      {"{{range .L}}{{if eq . 2}}{{continue}}{{end}}{{.}}{{end}}", "13"},
      {"{{range .L}}{{if eq . 2}}{{break}}{{end}}{{.}}{{end}}", "1"},
      {"{{range .L}}{{range $.SL}}{{if eq . \"b\"}}{{break}}{{end}}{{.}}{{end}}{{end}}", "aaa"},
      {"{{range $i, $e := 3}}{{end}}",
       "EXEC: template: t:1:18: executing \"t\" at <3>: can't use 3 to iterate over more than one "
       "variable"},
      {"{{range .S}}{{end}}",
       "EXEC: template: t:1:8: executing \"t\" at <.S>: range can't iterate over xyz"},
      {"{{break}}", "PARSE: template: t:1: {{break}} outside {{range}}"},
      {"{{range .L}}{{end}}{{continue}}", "PARSE: template: t:1: {{continue}} outside {{range}}"},
      {"{{range $a, $b, $c := .L}}{{end}}", "PARSE: template: t:1: too many declarations in range"},
      {"{{range .L}}{{else if .True}}{{end}}", "PARSE: template: t:1: unexpected <if> in input"},
  };
  RunCases(cases, TestData());
}

// Assigning with = changes the variable already declared, even from inside a block, so the third
// case prints 2 after the if. Declaring with := inside a block makes a new variable that hides the
// outer one until end, which gives 2 and then 1. Reading an undeclared variable fails in the
// parser, but assigning to one fails only on execution, hence PARSE for {{$x}} and EXEC for {{$x =
// 1}}. Inside with, $ still refers to the data the template started with.
TEST(Template, VariablesAndScope) {
  const Case cases[] = {
      {"{{$x := 1}}{{$x}}", "1"},
      {"{{$x := 1}}{{$x = 2}}{{$x}}", "2"},
      {"{{$x := 1}}{{if .True}}{{$x = 2}}{{end}}{{$x}}", "2"},
      // A declaration inside a control structure ends with it.
      {"{{$x := 1}}{{if .True}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
      {"{{range .SL}}{{$last := .}}{{end}}{{$last}}",
       "PARSE: template: t:1: undefined variable \"$last\""},
      {"{{with .Inner}}{{$.S}}{{.Name}}{{end}}", "xyzin"},
      {"{{$x := .Inner}}{{$x.Name}}", "in"},
      {"{{$n := 0}}{{range .L}}{{$n = .}}{{end}}{{$n}}", "3"},
      {"{{$x = 1}}", "EXEC: template: t:1:7: executing \"t\" at <1>: undefined variable: $x"},
      {"{{$x}}", "PARSE: template: t:1: undefined variable \"$x\""},
      {"{{$x := 1}}{{$x 2}}",
       "EXEC: template: t:1:13: executing \"t\" at <$x>: can't give argument to non-function $x"},
  };
  RunCases(cases, TestData());
}

// A call without an argument runs the template with a nil dot, hence A<no value>. The recursive
// case prints 3, calls itself with 2 and then 1, and stops at 0 because gt . 0 is false, giving
// 321. An error names the template that was running, so a bad field inside a reads executing "a".
// A name defined twice in one text is an error, although a later Parse call may replace a
// definition.
TEST(Template, DefineTemplateBlock) {
  const Case cases[] = {
      {"{{define \"a\"}}A{{.}}{{end}}{{template \"a\" 1}}{{template \"a\"}}", "A1A<no value>"},
      {"{{define \"r\"}}{{if gt . 0}}{{.}}{{template \"r\" (sub1 .)}}{{end}}{{end}}"
       "{{template \"r\" 3}}",
       "321"},
      {"{{block \"b\" .S}}default {{.}}{{end}}", "default xyz"},
      {"{{template \"nope\"}}",
       "EXEC: template: t:1:11: executing \"t\" at <{{template \"nope\"}}>: template \"nope\" not "
       "defined"},
      {"{{define \"a\"}}{{.Nope}}{{end}}{{template \"a\" .}}",
       "EXEC: template: t:1:16: executing \"a\" at <.Nope>: can't evaluate field Nope in type "
       "*main.T"},
      {"{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}",
       "PARSE: template: t:1: template: multiple definition of template \"a\""},
      // Definitions see only their own "$" and dot.
      {"{{$x := 1}}{{define \"a\"}}{{$x}}{{end}}",
       "PARSE: template: t:1: undefined variable \"$x\""},
      {"{{define \"a\"}}", "PARSE: template: t:1: unexpected EOF"},
      {"{{define a}}{{end}}", "PARSE: template: t:1: unexpected \"a\" in define clause"},
      {"{{block \"b\"}}{{end}}", "PARSE: template: t:1: missing value for block clause"},
  };
  // The recursive case needs a way to count down, and the function has to be known before parsing,
  // since an unknown name is a parse error.
  FuncMap funcs{{"sub1", Func([](int64_t n) -> int64_t { return n - 1; })}};
  RunCases(cases, TestData(), funcs);
}

// Parses two texts into one template, so the order of the calls is what is being checked: each
// expectation depends on the definitions added before it.
TEST(Template, BlockIsReplacedByALaterDefinition) {
  Template t("page");
  // The block both defines content and calls it in place, so this one text adds two trees, page
  // and content.
  ASSERT_TRUE(t.Parse("<{{block \"content\" .}}default{{end}}>"));
  EXPECT_EQ(*t.Execute(Value()), "<default>");
  // This text holds nothing but a definition, so its own top-level body is empty and the one from
  // the first text stays. That body finds content by name when it runs, and so picks up the new
  // definition without being parsed again.
  ASSERT_TRUE(t.Parse("{{define \"content\"}}custom {{.}}{{end}}"));
  EXPECT_EQ(*t.Execute(Value("x")), "<custom x>");
  // An empty body does not replace the top-level template.
  EXPECT_EQ(*t.Execute(Value("y")), "<custom y>");
  // Run by name, content prints without the angle brackets, which belong to the body of page.
  EXPECT_EQ(*t.ExecuteTemplate("content", Value("z")), "custom z");
  auto missing = t.ExecuteTemplate("other", Value());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "template: no template \"other\" associated with template \"page\"");
  // The block's template is listed beside the top-level one. The order comes from the sorted map
  // that holds the trees, not from the order of definition.
  EXPECT_EQ(t.TemplateNames(), (std::vector<std::string>{"content", "page"}));

  // Nothing has been parsed, so there is no tree under the template's own name and Execute fails
  // at the lookup with a message that has no line or column.
  Template never("never");
  auto e = never.Execute(Value());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "template: never: \"never\" is an incomplete or empty template");
}

// A piped value is appended as the last argument: "a" piped into printf "%s%s" "b" prints ba. That
// is also why {{1 | .S}} fails, since the plain field then has an argument, and why a constant may
// only be the first stage. Unknown functions are found while parsing and reported with the line of
// the action, 3 after two newlines. An action left open across lines reports both where the text
// ended and where the action began.
TEST(Template, Pipelines) {
  const Case cases[] = {
      {"{{.S | printf \"%s!\"}}", "xyz!"},
      {"{{\"a\" | printf \"%s%s\" \"b\"}}", "ba"},
      {"{{.I | printf \"%d\" | printf \"[%s]\"}}", "[17]"},
      {"{{(.Inner).Name}}", "in"},
      {"{{(printf \"%d\" 5)}}", "5"},
      {"{{len (print .S .S)}}", "6"},
      {"{{.S | len | printf \"%03d\"}}", "003"},
      {"{{.S | 1}}", "PARSE: template: t:1: non executable command in pipeline stage 2"},
      {"{{1 | .S}}",
       "EXEC: template: t:1:6: executing \"t\" at <.S>: S has arguments but cannot be invoked as "
       "function"},
      {"{{(1) 2}}",
       "EXEC: template: t:1:2: executing \"t\" at <(1) 2>: can't give argument to non-function "
       "1"},
      {"{{foo}}", "PARSE: template: t:1: function \"foo\" not defined"},
      {"\n\n{{.S | nope \"x\"}}", "PARSE: template: t:3: function \"nope\" not defined"},
      {"{{.S", "PARSE: template: t:1: unclosed action"},
      {"{{.S\n\n", "PARSE: template: t:3: unclosed action started at t:1"},
      {"{{(.S}}", "PARSE: template: t:1: unclosed left paren"},
      {"{{.S)}}", "PARSE: template: t:1: unexpected right paren"},
      {"{{1.S}}", "PARSE: template: t:1: bad number syntax: \"1.S\""},
      {"{{\"x\".S}}", "PARSE: template: t:1: unexpected . after term \"\\\"x\\\"\""},
      {"{{.S ?}}", "PARSE: template: t:1: unexpected \"?\" in operand"},
      {"{{€}}", "PARSE: template: t:1: unrecognized character in action: U+20AC '€'"},
  };
  RunCases(cases, TestData());
}

// Operands are evaluated from left to right until one decides: and gives the first false operand,
// or gives the first true one, and either gives its last operand if none decides. A piped value
// comes last here too, so {{0 | or 5}} never needs the 0 and prints 5, and {{.S | and 1}} passes
// the 1 and gives xyz. The result is the operand itself, not true or false.
TEST(Template, AndOrShortCircuitAndReturnTheDecidingOperand) {
  // The function below captures this counter by reference. Declared ahead of funcs, it is
  // destroyed after it, so the reference stays valid for as long as the map holds the function.
  int calls = 0;
  FuncMap funcs{{"boom", Func([&calls]() -> base::Result<bool> {
                   calls++;
                   return base::NewError("evaluated");
                 })}};
  const Case cases[] = {
      {"{{and 1 0 boom}}", "0"},
      {"{{and 1 \"x\"}}", "x"},
      {"{{or 0 \"\" .S boom}}", "xyz"},
      {"{{or 0 \"\"}}", ""},
      {"{{and .Empty boom}}", ""},
      {"{{or .Inner boom}}", "{in 3}"},
      {"{{.S | and 1}}", "xyz"},
      {"{{0 | or 5}}", "5"},
      {"{{not 0}} {{not .S}} {{not .NilInner}}", "true false true"},
      {"{{and}}",
       "EXEC: template: t:1:2: executing \"t\" at <and>: wrong number of args for and: want at "
       "least 1 got 0"},
  };
  RunCases(cases, TestData(), funcs);
  // Checked before the Render call that follows, because {{or 0 boom}} has no deciding operand
  // before boom, so it has to run it and raises the count.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Render("{{or 0 boom}}", TestData(), funcs),
            "EXEC: template: t:1:7: executing \"t\" at <boom>: error calling boom: evaluated");
}

// With more than two arguments eq asks whether the first equals any of the others, so .S matches
// the second candidate, "xyz". Signed and unsigned integers compare by value: -1 is less than the
// unsigned 16 instead of wrapping to a huge number. An integer and a floating-point number do not
// compare at all. eq accepts nil operands, while lt refuses them. A lone argument to eq is
// reported by eq itself, but lt has a fixed count and fails that check first.
TEST(Template, Comparisons) {
  const Case cases[] = {
      {"{{eq 1 1}} {{eq 1 2}} {{eq .S \"a\" \"xyz\"}} {{eq .True true}}", "true false true true"},
      {"{{eq .U 16}} {{eq 16 .U}} {{eq -1 .U}}", "true true false"},
      {"{{lt 1 2}} {{le 2 2}} {{gt 1 2}} {{ge 2 3}} {{ne \"a\" \"b\"}}",
       "true true false false true"},
      {"{{lt -1 .U}} {{lt .U -1}} {{lt 1.5 2.5}} {{lt \"a\" \"b\"}}", "true false true true"},
      {"{{eq .M.missing \"x\"}} {{eq .Null nil}} {{eq .NilInner nil}} {{eq .Inner .Inner}}",
       "false true true true"},
      {"{{eq 1 1.0}}",
       "EXEC: template: t:1:2: executing \"t\" at <eq 1 1.0>: error calling eq: incompatible types "
       "for comparison"},
      {"{{lt true false}}",
       "EXEC: template: t:1:2: executing \"t\" at <lt true false>: error calling lt: invalid type "
       "for comparison"},
      {"{{lt .Null 1}}",
       "EXEC: template: t:1:2: executing \"t\" at <lt .Null 1>: error calling lt: invalid type for "
       "comparison"},
      {"{{eq .L .L}}",
       "EXEC: template: t:1:2: executing \"t\" at <eq .L .L>: error calling eq: non-comparable "
       "type [1 2 3]: []interface {}"},
      {"{{eq 1}}",
       "EXEC: template: t:1:2: executing \"t\" at <eq 1>: error calling eq: missing argument for "
       "comparison"},
      {"{{lt 1}}",
       "EXEC: template: t:1:2: executing \"t\" at <lt>: wrong number of args for lt: want 2 got 1"},
  };
  RunCases(cases, TestData());
}

// Indexing a text gives the number of a byte, so index "abc" 1 is 98, the code of b. Slices
// include the first bound and leave out the second: of xyz, 1 to 2 is y. A third bound is accepted
// for a list but not for a text. Negative indexes do not count from the end, and with three
// elements index 3 is already out of range. len is 0 for an empty map, but an error for a number
// or a nil.
TEST(Template, IndexSliceLen) {
  const Case cases[] = {
      {"{{index .L 1}} {{index .M \"two\"}} {{index .SL 0}} {{index \"abc\" 1}}", "2 2 a 98"},
      {"{{slice .S 1}} {{slice .S 1 2}} {{slice .L 1}} {{slice .L 0 1 2}} {{slice .L}}",
       "yz y [2 3] [1] [1 2 3]"},
      {"{{len .S}} {{len .L}} {{len .M}} {{len .EmptyM}}", "3 3 3 0"},
      {"{{index .L 3}}",
       "EXEC: template: t:1:2: executing \"t\" at <index .L 3>: error calling index: index out of "
       "range: 3"},
      {"{{index .L -1}}",
       "EXEC: template: t:1:2: executing \"t\" at <index .L -1>: error calling index: index out of "
       "range: -1"},
      {"{{index .M 1}}",
       "EXEC: template: t:1:2: executing \"t\" at <index .M 1>: error calling index: value has "
       "type int; should be string"},
      {"{{index .Null 1}}",
       "EXEC: template: t:1:2: executing \"t\" at <index .Null 1>: error calling index: index of "
       "untyped nil"},
      {"{{index .I 1}}",
       "EXEC: template: t:1:2: executing \"t\" at <index .I 1>: error calling index: can't index "
       "item of type int"},
      {"{{index .L \"x\"}}",
       "EXEC: template: t:1:2: executing \"t\" at <index .L \"x\">: error calling index: cannot "
       "index slice/array with type string"},
      {"{{slice .S 2 1}}",
       "EXEC: template: t:1:2: executing \"t\" at <slice .S 2 1>: error calling slice: invalid "
       "slice index: 2 > 1"},
      {"{{slice .S 0 1 2}}",
       "EXEC: template: t:1:2: executing \"t\" at <slice .S 0 1 2>: error calling slice: cannot "
       "3-index slice a string"},
      {"{{slice .L 0 4}}",
       "EXEC: template: t:1:2: executing \"t\" at <slice .L 0 4>: error calling slice: index out "
       "of range: 4"},
      {"{{len .I}}",
       "EXEC: template: t:1:2: executing \"t\" at <len .I>: error calling len: len of type int"},
      {"{{len .Null}}",
       "EXEC: template: t:1:2: executing \"t\" at <len .Null>: error calling len: len of nil "
       "pointer"},
  };
  RunCases(cases, TestData());
}

// print puts a space between two operands only when neither is a text, so 1 2 "a" 3 "b" "c"
// becomes 1 2a3bc; println separates 1 and "a" all the same and ends the line. A verb that does
// not fit its operand, a missing operand or an extra one is no error: the complaint is written
// into the result, as in %!d(string=x). Only a format that is not a text stops the template. In
// %*d the width comes from the arguments, here 4 before the value 7.
TEST(Template, PrintFunctionsAndVerbs) {
  const Case cases[] = {
      {"{{print 1 2 \"a\" 3 \"b\" \"c\"}}", "1 2a3bc"},
      {"{{println 1 \"a\"}}", "1 a\n"},
      {"{{printf \"%d|%5d|%-5d|%05d|%x|%X|%o|%b\" 42 42 42 42 255 255 8 5}}",
       "42|   42|42   |00042|ff|FF|10|101"},
      {"{{printf \"%s|%q|%v|%10s|%-4s|%.2s\" \"ab\" \"ab\" \"ab\" \"ab\" \"ab\" \"abc\"}}",
       "ab|\"ab\"|ab|        ab|ab  |ab"},
      {"{{printf \"%.2f|%e|%g|%v\" 3.14159 1234.5 0.000012 2.0}}", "3.14|1.234500e+03|1.2e-05|2"},
      {"{{printf \"%t|%v|%T\" true .L .M}}", "true|[1 2 3]|map[string]interface {}"},
      {"{{printf \"%v %+v\" .Inner .Inner}}", "{in 3} {Name:in Count:3}"},
      {"{{printf \"%q\" .SL}}", "[\"a\" \"b\"]"},
      {"{{printf \"%d\" \"x\"}} {{printf \"%s\" 5}}", "%!d(string=x) %!s(int=5)"},
      {"{{printf \"%d %d\" 1}}", "1 %!d(MISSING)"},
      {"{{printf \"%d\" 1 2}}", "1%!(EXTRA int=2)"},
      {"{{printf \"%[2]d %[1]d\" 1 2}}", "2 1"},
      {"{{printf \"%*d\" 4 7}}", "   7"},
      {"{{printf \"%%\"}}", "%"},
      {"{{printf 1}}",
       "EXEC: template: t:1:2: executing \"t\" at <printf 1>: wrong type for value; expected "
       "string; got int"},
  };
  RunCases(cases, TestData());
}

TEST(Template, Escapers) {
  const Case cases[] = {
      {"{{html \"<a href='x'>&\\\"\"}}", "&lt;a href=&#39;x&#39;&gt;&amp;&#34;"},
      {"{{js \"it's <b> \\\"q\\\" a=b\\n\\\\\"}}",
       "it\\'s \\u003Cb\\u003E \\\"q\\\" a\\u003Db\\u000A\\\\"},
      {"{{urlquery \"a b&c=d/é\"}}", "a+b%26c%3Dd%2F%C3%A9"},
      {"{{html 1 2}} {{urlquery \"x\" 1}}", "1 2 x1"},
      {"{{.S | html}}", "xyz"},
  };
  RunCases(cases, TestData());
}

TEST(Template, FunctionsOverrideBuiltinsAndReportErrors) {
  // The C++ parameter list decides what a template may pass. A Value accepts whatever it is given,
  // a std::string refuses the number 1 and a nil with different messages, and a span accepts any
  // count, including none. len replaces the built-in of that name, so {{len .S}} prints mine.
  FuncMap funcs{
      {"len", Func([](Value) -> std::string { return "mine"; })},
      {"fail", Func([](std::string why) -> base::Result<std::string> {
         return base::Errorf("failed: %s", why);
       })},
      {"sum", Func([](std::span<const Value> args) -> int64_t {
         // Starting from zero makes {{sum}} print 0. A piped value is part of the span as well:
         // {{3 | sum 1}} adds 1 and 3.
         int64_t n = 0;
         for (const auto& a : args) {
           n += a.Int();
         }
         return n;
       })},
      {"two", Func([](std::string a, std::string b) -> std::string { return a + b; })},
  };
  const Case cases[] = {
      {"{{len .S}}", "mine"},
      {"{{sum}} {{sum 1 2 3}} {{3 | sum 1}}", "0 6 4"},
      {"{{\"b\" | two \"a\"}}", "ab"},
      {"{{fail \"x\"}}",
       "EXEC: template: t:1:2: executing \"t\" at <fail \"x\">: error calling fail: failed: x"},
      {"{{two \"a\"}}",
       "EXEC: template: t:1:2: executing \"t\" at <two>: wrong number of args for two: want 2 got "
       "1"},
      {"{{two \"a\" 1}}",
       "EXEC: template: t:1:2: executing \"t\" at <two \"a\" 1>: wrong type for value; expected "
       "string; got int"},
      {"{{two \"a\" .M.missing}}",
       "EXEC: template: t:1:2: executing \"t\" at <two \"a\" .M.missing>: invalid value; expected "
       "string"},
  };
  RunCases(cases, TestData(), funcs);

  // The error keeps the function's own error as its cause.
  Template t("t");
  t.Funcs(funcs);
  ASSERT_TRUE(t.Parse("{{fail \"x\"}}"));
  auto r = t.Execute(Value());
  ASSERT_FALSE(r);
  // The identity marks the failure as one of execution, and the cause below is the bare error the
  // function returned, without the location and "error calling" text that the full message puts
  // before it.
  EXPECT_TRUE(r.error().Is(&kExecError));
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Cause()->Message(), "failed: x");
}

// Once a function has the name, the word is an ordinary call, even outside a range, where
// {{break}} would otherwise be a parse error.
TEST(Template, BreakAndContinueCanBeFunctionNames) {
  FuncMap funcs{{"break", Func([]() -> std::string { return "b"; })}};
  EXPECT_EQ(Render("{{break}}", Value(), funcs), "b");
}

TEST(Template, ErrorLocationsCountLinesAndColumns) {
  const Case cases[] = {
      {"line1\nline2 {{.Nope}}",
       "EXEC: template: t:2:8: executing \"t\" at <.Nope>: can't evaluate field Nope in type "
       "*main.T"},
      {"{{/* one\ntwo */}}\n{{.Nope}}",
       "EXEC: template: t:3:2: executing \"t\" at <.Nope>: can't evaluate field Nope in type "
       "*main.T"},
      {"{{`a\nb`}}{{\n.Nope\n}}",
       "EXEC: template: t:3:0: executing \"t\" at <.Nope>: can't evaluate field Nope in type "
       "*main.T"},
      {"a\n{{- \n\n  .S}}{{foo}}", "PARSE: template: t:4: function \"foo\" not defined"},
  };
  RunCases(cases, TestData());
}

TEST(Template, LimitsStopDeepRecursionAndLargeOutput) {
  Template rec("t");
  // The template calls itself without a condition, so it ends only when something stops it. The
  // limits here are the defaults, with a depth of 250.
  ASSERT_TRUE(rec.Parse("{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}"));
  auto r = rec.Execute(Value());
  ASSERT_FALSE(r);
  // The counter stops it, or the stack guard first where frames are large (sanitizer builds).
  EXPECT_NE(r.error().Message().find("exceeded maximum template depth ("), std::string::npos)
      << r.error().Message();

  // Far beyond what the stack holds: the stack guard stops it with the same error.
  Template unbounded("t");
  // Members not named here keep their defaults, so output and steps stay unlimited and nothing but
  // the depth error can end the run.
  unbounded.SetLimits({.maxDepth = 100000000});
  ASSERT_TRUE(unbounded.Parse("{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}"));
  r = unbounded.Execute(Value());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("exceeded maximum template depth"), std::string::npos);

  // Parsing recurses with the nesting too. None of these blocks is closed, and the error must
  // still be the one about depth rather than an unexpected EOF, which shows that the parser gives
  // up on the way down.
  std::string nested;
  for (int i = 0; i < 2000; i++) {
    nested += "{{if 1}}";
  }
  Template deep("t");
  auto p = deep.Parse(nested);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "template: t:1: max control nesting depth exceeded");
  EXPECT_TRUE(p.error().Is(&kParseError));

  std::string parens(2000, '(');
  Template deepParens("t");
  // The parentheses balance, so the depth is the only thing wrong with this text.
  p = deepParens.Parse("{{" + parens + "1" + std::string(2000, ')') + "}}");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "template: t:1: max expression depth exceeded");

  Template big("t");
  // Five rounds of abc would write 15 bytes. Three make 9 and fit; the fourth would reach 12 and
  // is refused as a whole, so `out` ends with nine bytes and not with a cut-off piece up to ten.
  big.SetLimits({.maxOutput = 10});
  ASSERT_TRUE(big.Parse("{{range 5}}abc{{end}}"));
  std::string out;
  auto s = big.Execute(out, Value());
  ASSERT_FALSE(s);
  EXPECT_EQ(out, "abcabcabc");
  EXPECT_NE(s.error().Message().find("output exceeds the limit of 10 bytes"), std::string::npos);

  Template slow("t");
  // The loop body is empty, so no output limit could end it. The rounds themselves have to count
  // as steps, or this would run a billion times.
  slow.SetLimits({.maxSteps = 1000});
  ASSERT_TRUE(slow.Parse("{{range 1000000000}}{{end}}"));
  // `out` still holds the text of the previous run and is not cleared; only the error matters
  // here.
  s = slow.Execute(out, Value());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("execution exceeds the limit of 1000 steps"),
            std::string::npos);
}

TEST(Template, RestrictedTemplatesGetNoOperatorFunctions) {
  FuncMap funcs = GenericFunctions();
  // Put into the same map as the generic library, so that one Funcs call has to keep this function
  // and drop the operator-only ones.
  funcs.emplace("getTag", Func([](std::string name) -> std::string { return "tag-" + name; }));
  Template t = Template::Restricted("rule");
  t.Funcs(funcs);
  EXPECT_TRUE(t.IsRestricted());
  EXPECT_TRUE(t.Parse("Host:{{getTag .ServiceName}}.{{.Domain | printf \"%s\"}}"));
  auto out = t.Execute(NewMap({{"ServiceName", "web"}, {"Domain", "example.com"}}));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "Host:tag-web.example.com");

  for (std::string_view fn : {"env", "expandenv", "set", "upper", "default"}) {
    // The refusal shows up in Parse: Funcs has left the name out, so the text never gets as far as
    // running.
    Template r = Template::Restricted("rule");
    r.Funcs(funcs);
    auto p = r.Parse(std::string("{{") + std::string(fn) + " \"x\"}}");
    ASSERT_FALSE(p) << fn;
    EXPECT_EQ(p.error().Message(),
              "template: rule:1: function \"" + std::string(fn) + "\" not defined");
  }

  // Widths that would build text beyond the output limit are refused before formatting.
  Template w = Template::Restricted("t");
  // The bound of 65536 in the message is maxValue, which RestrictedLimits sets equal to the output
  // limit of 64 KiB.
  ASSERT_TRUE(w.Parse("{{printf \"%100000000d\" 1}}{{printf \"%*d\" 100000000 1}}"));
  auto e = w.Execute(Value());
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().Message().find("widths or precisions beyond the limit of 65536 bytes"),
            std::string::npos);
  Template ok = Template::Restricted("t");
  // The doubled percent sign is a literal one, so the digits after it are plain text and must not
  // be taken for a width. Only %5d pads, with four spaces before the 1.
  ASSERT_TRUE(ok.Parse("{{printf \"%%100000000d %5d\" 1}}"));
  EXPECT_EQ(*ok.Execute(Value()), "%100000000d     1");
}

// Texts from outside input that would grow a value or the work without bound: each ends in a
// template error long before it could exhaust memory or time.
TEST(Template, RestrictedTemplatesBoundWhatTheyBuild) {
  // A text and a fragment that its error message must contain; the location in front of the
  // fragment is not compared.
  struct Attack {
    std::string_view text;
    std::string_view error;
  };
  // The numbers follow from the limit of 65536. Two bytes doubled 15 times are exactly that many,
  // so the next round already asks for more, long before the 40th. Three widths of 65536 add up to
  // 196608. With %60000d the first round builds 60000 bytes and fits; the second would make
  // 120000. Reading 120000 bytes costs about 117 steps, so the comparing loop uses up its 100000
  // steps in under a thousand of its million rounds.
  const Attack attacks[] = {
      // A variable doubled 40 times would reach terabytes.
      {"{{$s := \"ab\"}}{{range 40}}{{$s = print $s $s}}{{end}}",
       "error calling print: arguments of more than 65536 bytes"},
      {"{{$s := \"ab\"}}{{range 40}}{{$s = printf \"%s%s\" $s $s}}{{end}}",
       "error calling printf: arguments of more than 65536 bytes"},
      // Widths, each under the limit, that add up beyond it.
      {"{{printf \"%[1]65536d%[1]65536d%[1]65536d\" 1}}",
       "error calling printf: widths or precisions beyond the limit of 65536 bytes"},
      {"{{$s := \"\"}}{{range 40}}{{$s = printf \"%s%60000d\" $s 1}}{{end}}",
       "error calling printf: value of 120000 bytes exceeds the limit of 65536"},
      {"{{$s := printf \"%60000d\" 1}}{{html $s $s}}",
       "error calling html: arguments of more than 65536 bytes"},
      // Each comparison reads 120 KB: the work inside the calls counts against the steps.
      {"{{$s := printf \"%60000d\" 1}}{{range 1000000}}{{if eq $s $s}}{{end}}{{end}}",
       "execution exceeds the limit of 100000 steps"},
  };
  for (const auto& a : attacks) {
    // A new template for each text, so that no definition carries over from the one before.
    Template t = Template::Restricted("t");
    // Parsing has to succeed: the texts are short and well formed, and only running them goes
    // beyond a limit.
    ASSERT_TRUE(t.Parse(a.text)) << a.text;
    std::string out;
    auto s = t.Execute(out, Value());
    ASSERT_FALSE(s) << a.text;
    EXPECT_TRUE(s.error().Is(&kExecError)) << a.text;
    EXPECT_NE(s.error().Message().find(a.error), std::string::npos)
        << a.text << ": " << s.error().Message();
  }
}

// Whatever the mode, an exception thrown on the render path is a template error, as a panic in
// a function is in the reference implementation.
TEST(Template, ExceptionsBecomeTemplateErrors) {
  FuncMap funcs;
  // Both functions declare a plain std::string result, so throwing is their only way to fail. The
  // text of what() ends up in the message, which is where std::bad_alloc comes from in the first
  // case.
  funcs.emplace("exhaust", Func([]() -> std::string { throw std::bad_alloc(); }));
  funcs.emplace("fail", Func([](std::string s) -> std::string { throw std::runtime_error(s); }));
  // Hides the Case used by the tables above. The loop reads the error directly, so the expected
  // texts here lack the EXEC: prefix that Render puts in front.
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"a{{exhaust}}",
       "template: t:1:3: executing \"t\" at <exhaust>: error calling exhaust: std::bad_alloc"},
      {"{{\"x\" | fail}}", "template: t:1:8: executing \"t\" at <fail>: error calling fail: x"},
  };
  for (bool restricted : {false, true}) {
    for (const auto& c : cases) {
      // The same functions serve both modes: they are not operator-only, so Funcs keeps them in
      // the restricted template as well.
      Template t = restricted ? Template::Restricted("t") : Template("t");
      t.Funcs(funcs);
      ASSERT_TRUE(t.Parse(c.text));
      std::string out;
      auto s = t.Execute(out, Value());
      ASSERT_FALSE(s) << c.text;
      EXPECT_TRUE(s.error().Is(&kExecError));
      EXPECT_EQ(s.error().Message(), c.want);
    }
  }
}

TEST(Template, ExecutionIsSafeFromSeveralThreads) {
  Template t("t");
  // Parsing changes the template, so it is finished before the first thread starts; after that the
  // threads only call the const Execute on it and read the shared data.
  ASSERT_TRUE(t.Parse("{{range $k, $v := .}}{{$k}}={{$v}};{{end}}"));
  Value data = NewMap({{"a", 1}, {"b", 2}});
  std::vector<std::thread> threads;
  // Several threads add to this counter, so it is atomic. Four threads with 200 runs each make the
  // 800 expected below, which means that no run failed or printed anything else.
  std::atomic<int> good{0};
  for (int i = 0; i < 4; i++) {
    // Everything is captured by reference, so the template, the data and the counter have to
    // outlive the threads.
    threads.emplace_back([&] {
      for (int j = 0; j < 200; j++) {
        if (auto out = t.Execute(data); out && *out == "a=1;b=2;") {
          good++;
        }
      }
    });
  }
  for (auto& th : threads) {
    // Joining comes before the count is read and before the captured locals go out of scope;
    // destroying a std::thread that is still joinable would terminate the program.
    th.join();
  }
  EXPECT_EQ(good.load(), 800);
}

}  // namespace
}  // namespace tmpl

namespace tmpl {
namespace {

// A file that cannot be opened gives an empty text instead of an error, so the caller has to check
// for that. Binary mode leaves line endings alone, which a comparison byte by byte relies on.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ObjectPtr Server(std::string url, int weight) {
  return NewRecord("*types.Server", {{"URL", std::move(url)}, {"Weight", weight}});
}

TEST(Template, ProviderShapedTemplateRendersGoldenToml) {
  // Typed nils for the optional parts of the data. They count as false in a condition, but reading
  // a field through one is an error, so the template has to test such a part before using it.
  auto nilLB = NilObject("*types.LoadBalancer", {"Method"});
  auto nilCB = NilObject("*types.CircuitBreaker", {"Expression"});
  auto nilHeaders = NilObject("*types.Headers", {"CustomRequestHeaders"});
  // The backends cover the combinations: a method with servers and no breaker, an empty method
  // with a breaker, and neither part at all. The servers are listed as s2, s1, but a range goes
  // through a map in key order, so the golden text does not depend on the order written here.
  Value backends = NewMap({
      {"backend-a",
       NewRecord("*types.Backend",
                 {{"LoadBalancer", NewRecord("*types.LoadBalancer", {{"Method", "drr"}})},
                  {"CircuitBreaker", nilCB},
                  {"Servers", NewMap({{"s2", Server("http://10.0.0.2:80", 2)},
                                      {"s1", Server("http://10.0.0.1:80", 1)}})}})},
      {"backend-b",
       NewRecord("*types.Backend",
                 {{"LoadBalancer", NewRecord("*types.LoadBalancer", {{"Method", ""}})},
                  {"CircuitBreaker", NewRecord("*types.CircuitBreaker",
                                               {{"Expression", "NetworkErrorRatio() > 0.5"}})},
                  {"Servers", NewMap()}})},
      {"backend-c",
       NewRecord("*types.Backend",
                 {{"LoadBalancer", nilLB}, {"CircuitBreaker", nilCB}, {"Servers", NewMap()}})},
  });
  // Makes a map with a single route, keyed by its name.
  auto routes = [](std::string name, std::string rule) {
    return NewMap({{std::move(name), NewRecord("*types.Route", {{"Rule", std::move(rule)}})}});
  };
  // web has a value in each part, including a list of two entry points and custom headers. api has
  // the values that count as false: no host header passed on, priority 0 and nil headers. Although
  // web comes first here, a range visits api before it.
  Value frontends = NewMap({
      {"web", NewRecord("*types.Frontend",
                        {{"Backend", "backend-a"},
                         {"PassHostHeader", true},
                         {"Priority", 10},
                         {"EntryPoints", std::vector<std::string>{"http", "https"}},
                         {"Headers", NewRecord("*types.Headers",
                                               {{"CustomRequestHeaders",
                                                 NewStringMap({{"X-A", "1"}, {"X-B", "two"}})}})},
                         {"Routes", routes("route-host", "Host:a.example.com")}})},
      {"api", NewRecord("*types.Frontend", {{"Backend", "backend-b"},
                                            {"PassHostHeader", false},
                                            {"Priority", 0},
                                            {"EntryPoints", std::vector<std::string>{"http"}},
                                            {"Headers", nilHeaders},
                                            {"Routes", routes("r", "PathPrefix:%2Fapi")}})},
  });
  Value data = NewRecord("*kv.templateData", {{"Backends", backends}, {"Frontends", frontends}});

  std::string text = ReadFile("testdata/frontends.tmpl");
  std::string golden = ReadFile("testdata/frontends.golden.toml");
  // Without this check a wrong working folder could go unnoticed: both files would read as empty,
  // an empty template renders to an empty text, and the final comparison would succeed.
  ASSERT_FALSE(text.empty() || golden.empty()) << "run from the source folder";
  Template t("testdata/frontends.tmpl");
  // The template is not restricted, so the whole generic library stays available to it, and it has
  // to be added before the text is parsed.
  t.Funcs(GenericFunctions());
  ASSERT_TRUE(t.Parse(text));
  auto out = t.Execute(data);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, golden);
}

}  // namespace
}  // namespace tmpl
