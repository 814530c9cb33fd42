/*
 * Checks the generic function library by rendering short templates and comparing the text they
 * produce. Each table pairs templates with expected output; an expected text that starts with
 * EXEC: is the message of a failed execution. Library() builds the functions over a fixed
 * environment, RunLibraryCases runs a table against them, and RenderLibrary hands back one result
 * for a looser comparison. The last test inspects the function map itself and renders nothing.
 */
#include "platform/tmpl/funcs.h"

#include <gtest/gtest.h>

#include "platform/tmpl/template.h"
#include "platform/tmpl/test_util.h"

namespace tmpl {
namespace {

// The lookup is replaced so that env and expandenv do not depend on the machine running the tests:
// HOME_X is /h and each other name is unset.
FuncMap Library() {
  LibraryOptions opts;
  opts.lookupEnv = [](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME_X") {
      return "/h";
    }
    return std::nullopt;
  };
  return GenericFunctions(opts);
}

using testing::Case;

// Gives the rendered text or, for a failed execution, its EXEC: message, so that a test can match
// just part of it.
std::string RenderLibrary(std::string_view text, const Value& data = Value()) {
  return testing::Render(text, data, Library());
}

// A null Value is enough for templates that build their own operands; pass a dictionary when a
// case reads a field of dot.
void RunLibraryCases(std::span<const Case> cases, const Value& data = Value()) {
  testing::RunCases(cases, data, Library());
}

// Negative bounds are open ends for substr: -1 2 starts at the beginning and gives he, 2 -1 runs
// to the end and gives llo. A negative trunc keeps the tail, so -2 leaves lo. quote, cat and join
// drop nil, while toString prints it. An empty text still splits into one element. A wrong
// argument type is reported as "wrong type for value", a failure inside the function as "error
// calling".
TEST(Funcs, Strings) {
  const Case cases[] = {
      {"[{{trim \"  a b \\n\"}}]", "[a b]"},
      {"{{trimAll \"$\" \"$$5.00$\"}}", "5.00"},
      {"{{trimPrefix \"foo\" \"foobar\"}} {{trimSuffix \"bar\" \"foobar\"}}", "bar foo"},
      {"{{upper \"héllo\"}} {{lower \"HÉLLO\"}}", "HÉLLO héllo"},
      {"{{title \"hello world-wide_x\"}}", "Hello World-Wide_x"},
      {"{{repeat 3 \"ab\"}}", "ababab"},
      {"{{substr 1 3 \"hello\"}} {{substr -1 2 \"hello\"}} {{substr 2 -1 \"hello\"}}", "el he llo"},
      {"{{trunc 3 \"hello\"}} {{trunc -2 \"hello\"}} {{trunc 10 \"hi\"}}", "hel lo hi"},
      {"{{nospace \" a b\\tc \"}}", "abc"},
      {"{{contains \"ell\" \"hello\"}} {{hasPrefix \"he\" \"hello\"}} {{hasSuffix \"x\" "
       "\"hello\"}}",
       "true true false"},
      {"{{quote \"a\" 1 nil \"q\\\"\"}} {{squote \"a\" 2}}", "\"a\" \"1\" \"q\\\"\" 'a' '2'"},
      {"{{cat \"a\" 1 nil \"b\"}}", "a 1 b"},
      {"{{indent 2 \"a\\nb\"}}|{{nindent 2 \"a\"}}", "  a\n  b|\n  a"},
      {"{{replace \".\" \"-\" \"a.b.c\"}} {{\"a.b\" | replace \".\" \"_\"}} {{replace \"\" \"-\" "
       "\"ab\"}}",
       "a-b-c a_b -a-b-"},
      {"{{plural \"one\" \"many\" 1}} {{plural \"one\" \"many\" 2}}", "one many"},
      {"{{splitList \",\" \"a,,b\"}} {{len (splitList \",\" \"\")}}", "[a  b] 1"},
      {"{{join \"-\" (list \"a\" 1 nil \"b\")}} {{join \",\" \"solo\"}}", "a-1-b solo"},
      {"{{sortAlpha (list \"c\" \"a\" \"b\")}}", "[a b c]"},
      {"{{toString 5}} {{toString nil}} {{toStrings (list 1 \"a\")}}", "5 <nil> [1 a]"},
      {"{{upper 5}}",
       "EXEC: template: t:1:2: executing \"t\" at <upper 5>: wrong type for value; expected "
       "string; "
       "got int"},
      {"{{substr 9 10 \"abc\"}}",
       "EXEC: template: t:1:2: executing \"t\" at <substr 9 10 \"abc\">: error calling substr: "
       "runtime error: slice bounds out of range [9:3]"},
      {"{{repeat -1 \"x\"}}",
       "EXEC: template: t:1:2: executing \"t\" at <repeat -1 \"x\">: error calling repeat: "
       "strings: "
       "negative Repeat count"},
      {"{{indent 100000000000 \"a\"}}",
       "EXEC: template: t:1:2: executing \"t\" at <indent 100000000000 \"a\">: error calling "
       "indent: strings: Repeat output length too large"},
      {"{{nindent 50000000 \"a\\nb\"}}",
       "EXEC: template: t:1:2: executing \"t\" at <nindent 50000000 \"a\\nb\">: error calling "
       "nindent: indent: output length too large"},
  };
  RunLibraryCases(cases);
}

// In a replacement, $1W names a group 1W, which does not exist and gives nothing; ${1}W ends the
// name at the brace and gives group 1 followed by W. The replacement is the last argument, so a
// pipeline into regexReplaceAll supplies the replacement and not the text. A split limit of 5
// leaves the unsplit rest, cadaaae, in the fifth element; -1 sets no limit.
TEST(Funcs, RegularExpressions) {
  const Case cases[] = {
      {"{{regexMatch \"^[a-z]+$\" \"abc\"}} {{regexMatch \"^[a-z]+$\" \"ab1\"}}", "true false"},
      {"{{regexFind \"[0-9]+\" \"ab12cd34\"}}|{{regexFind \"z\" \"ab\"}}|", "12||"},
      {"{{regexFindAll \"[0-9]\" \"a1b2c3\" -1}} {{regexFindAll \"[0-9]\" \"a1b2c3\" 2}}",
       "[1 2 3] [1 2]"},
      {"{{regexReplaceAll \"a(x*)b\" \"-ab-axxb-\" \"T\"}}", "-T-T-"},
      {"{{regexReplaceAll \"a(x*)b\" \"-ab-axxb-\" \"$1\"}}", "--xx-"},
      {"{{regexReplaceAll \"a(x*)b\" \"-ab-axxb-\" \"$1W\"}}", "---"},
      {"{{regexReplaceAll \"a(x*)b\" \"-ab-axxb-\" \"${1}W\"}}", "-W-xxW-"},
      {"{{regexReplaceAll \"a(?P<mid>x*)b\" \"axxb\" \"[$mid][$$]\"}}", "[xx][$]"},
      {"{{regexReplaceAll \"x*\" \"abc\" \"-\"}}", "-a-b-c-"},
      {"{{regexReplaceAllLiteral \"a(x*)b\" \"-ab-axxb-\" \"${1}\"}}", "-${1}-${1}-"},
      {"{{regexSplit \"a\" \"banana\" -1}}", "[b n n ]"},
      {"{{regexSplit \"a*\" \"abaabaccadaaae\" 5}}", "[ b b c cadaaae]"},
      {"{{regexSplit \"x\" \"\" -1 | len}}", "1"},
      {"{{regexQuoteMeta \"a.b*c\"}}", "a\\.b\\*c"},
      {"{{regexReplaceAll \"-[0-9]+$\" \"web-01\" \"\" | mustRegexMatch \"^web$\"}}", "true"},
  };
  RunLibraryCases(cases);
  // Kept out of the table because only the start of the message is compared; the reason after the
  // last colon is left open.
  std::string bad = RenderLibrary("{{regexMatch \"(\" \"x\"}}");
  EXPECT_TRUE(
      bad.starts_with("EXEC: template: t:1:2: executing \"t\" at <regexMatch \"(\" \"x\">: "
                      "error calling regexMatch: error parsing regexp: "))
      << bad;
}

// Zero, nil, a missing key and an empty string, list or dictionary all count as empty, and
// default, coalesce, all and any go by that. default and ternary take the tested value last, so it
// can be piped in. deepEqual compares types too: 1 and "1" differ.
TEST(Funcs, DefaultsAndLogic) {
  const Case cases[] = {
      {"{{default \"foo\" \"\"}} {{default \"foo\" \"bar\"}} {{default \"foo\" .missing}} "
       "{{default 5 0}} {{\"\" | default \"d\"}}",
       "foo bar foo 5 d"},
      {"{{empty \"\"}} {{empty (list)}} {{empty 0}} {{empty \"x\"}} {{empty (dict)}} {{empty nil}}",
       "true true true false true true"},
      {"{{coalesce 0 \"\" \"x\" \"y\"}} {{coalesce 0 \"\"}}", "x <no value>"},
      {"{{ternary \"yes\" \"no\" true}} {{false | ternary \"y\" \"n\"}}", "yes n"},
      {"{{all 1 \"a\" true}} {{all 1 \"\"}} {{any 0 \"\" \"x\"}} {{any 0 \"\"}}",
       "true false true false"},
      {"{{fail \"nope\"}}",
       "EXEC: template: t:1:2: executing \"t\" at <fail \"nope\">: error calling fail: nope"},
      {"{{typeOf 1}} {{typeOf \"a\"}} {{typeOf (list)}} {{kindOf (dict)}} {{kindIs \"slice\" "
       "(list)}}",
       "int string []interface {} map true"},
      {"{{deepEqual (list 1 (dict \"a\" 1)) (list 1 (dict \"a\" 1))}} {{deepEqual 1 \"1\"}}",
       "true false"},
  };
  // With an empty dictionary as dot, .missing is an absent key and not an error, so default can
  // replace it.
  RunLibraryCases(cases, NewMap());
}

// int of 010 is octal 8 and int64 of 0x10 is 16, but atoi reads decimal only and gives 0 for 0x10,
// as int does for x. until and untilStep leave the end out, so untilStep 1 10 3 stops at 7. seq
// includes its end and is empty when the step points away from it, as in 0 -1 6. A step of 0 gives
// an empty list, not an endless one.
TEST(Funcs, Numbers) {
  const Case cases[] = {
      {"{{add 1 2 \"3\"}} {{add1 5}} {{sub 5 7}} {{mul 2 3 4}} {{div 7 2}} {{mod 7 3}}",
       "6 6 -2 24 3 1"},
      {"{{max 1 5 3}} {{min 4 2 \"9\"}} {{biggest 1 7}}", "5 2 7"},
      {"{{floor 1.7}} {{ceil 1.2}} {{round 3.14159 2}} {{round 2.5 0}}", "1 2 3.14 3"},
      {"{{int \"42\"}} {{int64 \"0x10\"}} {{int 3.9}} {{float64 \"1.5\"}} {{int \"010\"}} "
       "{{int \"7.00\"}} {{int \"x\"}} {{int true}}",
       "42 16 3 1.5 8 7 0 1"},
      {"{{atoi \"12\"}} {{atoi \"-3\"}} {{atoi \"0x10\"}} {{atoi \"\"}}", "12 -3 0 0"},
      {"{{until 3}} {{until -2}} {{untilStep 1 10 3}} {{untilStep 5 1 -2}} {{untilStep 0 3 0}}",
       "[0 1 2] [0 -1] [1 4 7] [5 3] []"},
      {"[{{seq 3}}] [{{seq 5 3}}] [{{seq 0 2 6}}] [{{seq 0 -1 6}}] [{{seq}}]",
       "[1 2 3] [5 4 3] [0 2 4 6] [] []"},
      {"{{range until 2}}{{.}}{{end}}", "01"},
      {"{{div 1 0}}",
       "EXEC: template: t:1:2: executing \"t\" at <div 1 0>: error calling div: runtime error: "
       "integer divide by zero"},
      {"{{until 100000000}}",
       "EXEC: template: t:1:2: executing \"t\" at <until 100000000>: error calling until: sequence "
       "too long"},
  };
  RunLibraryCases(cases);
}

// first and rest of an empty list give no value, but first of a string is an error. append returns
// a new list: after $m := append $l 2, $l is still [1], unlike set, which changes its dictionary.
TEST(Funcs, Lists) {
  const Case cases[] = {
      {"{{list 1 \"a\" nil}} {{tuple 1 2}}", "[1 a <nil>] [1 2]"},
      {"{{first (list 1 2)}} {{last (list 1 2)}} {{rest (list 1 2 3)}} {{initial (list 1 2 3)}}",
       "1 2 [2 3] [1 2]"},
      {"{{first (list)}} {{rest (list)}}", "<no value> <no value>"},
      {"{{append (list 1) 2}} {{push (list) 1}} {{prepend (list 1) 0}} {{concat (list 1) (list 2 "
       "3)}}",
       "[1 2] [1] [0 1] [1 2 3]"},
      {"{{reverse (list 1 2 3)}} {{uniq (list 1 1 \"a\" \"a\")}} {{without (list 1 2 3 2) 2}}",
       "[3 2 1] [1 a] [1 3]"},
      {"{{has 2 (list 1 2)}} {{has \"x\" nil}} {{compact (list 0 1 \"\" \"a\")}}",
       "true false [1 a]"},
      {"{{chunk 2 (list 1 2 3)}} {{mustFirst (list 9)}}", "[[1 2] [3]] 9"},
      {"{{$l := list 1}}{{$m := append $l 2}}{{$l}} {{$m}}", "[1] [1 2]"},
      {"{{first \"x\"}}",
       "EXEC: template: t:1:2: executing \"t\" at <first \"x\">: error calling first: Cannot find "
       "first on type string"},
  };
  RunLibraryCases(cases);
}

// keys and values come out in key order. merge keeps what the first dictionary has unless it is
// empty: a stays 1, e is filled with 4, and the two n dictionaries are joined key by key.
// mergeOverwrite lets the later value win unless that is empty, so a becomes 2 but c stays 5. dig
// takes its default just before the dictionary.
TEST(Funcs, Dictionaries) {
  const Case cases[] = {
      {"{{$d := dict \"a\" 1 \"b\" 2}}{{$d.a}} {{get $d \"b\"}} [{{get $d \"z\"}}] {{hasKey $d "
       "\"a\"}} {{hasKey $d \"z\"}}",
       "1 2 [] true false"},
      // set and unset change the dictionary in place, so "$_ :=" is enough to use them.
      {"{{$d := dict \"a\" 1}}{{$_ := set $d \"b\" 2}}{{$d}} {{unset $d \"a\"}} {{$d}}",
       "map[a:1 b:2] map[b:2] map[b:2]"},
      {"{{keys (dict \"b\" 1 \"a\" 2)}} {{values (dict \"b\" 1 \"a\" 2)}}", "[a b] [2 1]"},
      {"{{pluck \"a\" (dict \"a\" 1) (dict \"b\" 2) (dict \"a\" 3)}}", "[1 3]"},
      {"{{pick (dict \"a\" 1 \"b\" 2 \"c\" 3) \"a\" \"c\"}} {{omit (dict \"a\" 1 \"b\" 2) \"a\"}}",
       "map[a:1 c:3] map[b:2]"},
      {"{{merge (dict \"a\" 1 \"e\" \"\" \"n\" (dict \"x\" 1)) (dict \"a\" 2 \"b\" 3 \"e\" 4 \"n\" "
       "(dict \"y\" 2))}}",
       "map[a:1 b:3 e:4 n:map[x:1 y:2]]"},
      {"{{mergeOverwrite (dict \"a\" 1 \"c\" 5) (dict \"a\" 2 \"b\" 3 \"c\" \"\")}}",
       "map[a:2 b:3 c:5]"},
      {"{{dig \"a\" \"b\" \"def\" (dict \"a\" (dict \"b\" \"found\"))}} {{dig \"a\" \"z\" \"def\" "
       "(dict \"a\" (dict \"b\" 1))}}",
       "found def"},
      {"{{dict \"k\"}} {{dict 1 2}}", "map[k:] map[1:2]"},
      {"{{$d := dict \"x\" (list 1)}}{{$c := deepCopy $d}}{{$_ := set $c \"x\" 2}}{{$d.x}}", "[1]"},
      {"{{get \"s\" \"k\"}}",
       "EXEC: template: t:1:2: executing \"t\" at <get \"s\" \"k\">: wrong type for value; "
       "expected map[string]interface {}; got string"},
  };
  RunLibraryCases(cases);
}

// A failed b64dec does not stop the template: its error text becomes the output. fromJson gives no
// value for bad input, while mustFromJson fails the execution. Line breaks inside base64 are
// skipped, but padding must be exact, so YQ= fails at byte 3. Numbers read from JSON are float64,
// even a plain 2.
TEST(Funcs, Encodings) {
  const Case cases[] = {
      {"{{b64enc \"hello\"}} {{b64enc \"a\"}} {{b64enc \"ab\"}} {{b64enc \"\"}}|",
       "aGVsbG8= YQ== YWI= |"},
      {"{{b64dec \"aGVsbG8=\"}} {{b64dec \"YQ==\"}}{{b64dec \"YWI=\"}} {{b64dec \"aGVs\\nbG8=\"}}",
       "hello aab hello"},
      {"{{b64dec \"!!!!\"}}|{{b64dec \"YQ=\"}}|{{b64dec \"YQ==YQ==\"}}",
       "illegal base64 data at input byte 0|illegal base64 data at input byte 3|illegal base64 "
       "data at input byte 4"},
      {"{{b32enc \"hello\"}} {{b32enc \"a\"}} {{b32dec \"NBSWY3DP\"}} {{b32dec \"ME======\"}}",
       "NBSWY3DP ME====== hello a"},
      {"{{toJson (dict \"b\" (list 1 2.5 \"<x>&\") \"a\" nil)}}",
       "{\"a\":null,\"b\":[1,2.5,\"\\u003cx\\u003e\\u0026\"]}"},
      {"{{toJson \"\\u2028\\t\\x01\"}} {{toJson 1e21}} {{toJson 0.0000001}} {{toJson 100.0}}",
       "\"\\u2028\\t\\u0001\" 1e+21 1e-7 100"},
      {"{{toRawJson (dict \"a\" \"<x>\")}}", "{\"a\":\"<x>\"}"},
      {"{{toPrettyJson (dict \"a\" (list 1 2) \"b\" (dict) \"c\" (list))}}",
       "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": []\n}"},
      {"{{(fromJson \"{\\\"a\\\":[1,true,null,\\\"s\\\"]}\").a}} {{fromJson \"bad\"}}",
       "[1 true <nil> s] <no value>"},
      {"{{(fromJson \"{\\\"n\\\":2}\").n | printf \"%T\"}}", "float64"},
      {"{{mustFromJson \"bad\"}}",
       "EXEC: template: t:1:2: executing \"t\" at <mustFromJson \"bad\">: error calling "
       "mustFromJson: invalid JSON: \"bad\""},
      {"{{sha256sum \"abc\"}}", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  RunLibraryCases(cases);
}

// ext looks at the last path element only, so a.b/c has none. clean cannot climb above the root
// but keeps leading .. in a relative path. In expandenv, $$ and ${} vanish, whereas a $ before a
// space or at the end is kept.
TEST(Funcs, PathsAndEnvironment) {
  const Case cases[] = {
      {"{{base \"/a/b.txt\"}} {{dir \"/a/b.txt\"}} {{ext \"/a/b.tar.gz\"}} {{clean "
       "\"a//b/../c/.\"}} {{isAbs \"/x\"}}",
       "b.txt /a .gz a/c true"},
      {"{{base \"\"}} {{base \"/\"}} {{base \"a/b/\"}} {{dir \"x\"}} {{clean \"/../a\"}} {{clean "
       "\"\"}} {{clean \"../../x/..\"}} {{ext \"a.b/c\"}}|",
       ". / b . /a . ../.. |"},
      {"{{env \"HOME_X\"}} [{{env \"NOPE\"}}]", "/h []"},
      {"{{expandenv \"$HOME_X and ${HOME_X}! $$ $ ${}x ${NOPE}$\"}}", "/h and /h!  $ x $"},
  };
  RunLibraryCases(cases);
}

// A dictionary inside itself, even by way of a list or another dictionary, would make walks such
// as printing endless, so set and merge refuse it. A deepCopy is a separate dictionary, so the
// last case makes no loop. Columns count from 0: in the first case the opening action takes 14
// bytes and set begins 8 bytes later, at 22.
TEST(Funcs, ADictionaryCannotBeMadeToHoldItself) {
  const Case cases[] = {
      {"{{$d := dict}}{{$_ := set $d \"self\" $d}}",
       "EXEC: template: t:1:22: executing \"t\" at <set $d \"self\" $d>: error calling set: a "
       "dictionary cannot hold itself"},
      {"{{$a := dict}}{{$b := dict \"l\" (list $a)}}{{$_ := set $a \"b\" $b}}",
       "EXEC: template: t:1:50: executing \"t\" at <set $a \"b\" $b>: error calling set: a "
       "dictionary cannot hold itself"},
      {"{{$d := dict}}{{merge $d (dict \"x\" $d)}}",
       "EXEC: template: t:1:16: executing \"t\" at <merge $d (dict \"x\" $d)>: error calling "
       "merge: a dictionary cannot hold itself"},
      {"{{$d := dict \"a\" 1}}{{$e := dict \"d\" $d}}{{$_ := set $d \"copy\" (deepCopy $e)}}"
       "{{$d.copy.d.a}}",
       "1"},
  };
  RunLibraryCases(cases);
}

// The size check keeps the loop from passing on an empty map. Default options suffice, since no
// function is called.
TEST(Funcs, EveryFunctionIsOperatorOnly) {
  FuncMap m = GenericFunctions();
  EXPECT_GT(m.size(), 100u);
  for (const auto& [name, fn] : m) {
    EXPECT_TRUE(fn.OperatorOnly()) << name;
  }
}

}  // namespace
}  // namespace tmpl
