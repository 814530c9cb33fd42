// The library's assembly, its shared conversions, and the functions on defaults, numbers,
// types, paths and the environment.
#include "platform/tmpl/funcs.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "platform/base/fmt.h"
#include "platform/tmpl/library.h"

namespace tmpl {
namespace internal {

// A string value is returned as its raw text; every other kind goes through String(). StrSlice
// builds its elements on this, so a list of numbers and a list of strings both come out as plain
// text.
std::string StrVal(const Value& v) {
  if (v.IsString()) {
    return v.Str();
  }
  return v.String();
}

// Null gives an empty vector, and a value that is not a list becomes a vector of one. Null
// elements of a list are dropped, so the result can be shorter than the list and its indexes need
// not match.
std::vector<std::string> StrSlice(const Value& v) {
  if (v.IsNull()) {
    return {};
  }
  if (!v.IsList()) {
    return {StrVal(v)};
  }
  std::vector<std::string> out;
  out.reserve(v.AsList().size());
  for (const auto& e : v.AsList()) {
    if (!e.IsNull()) {
      out.push_back(StrVal(e));
    }
  }
  return out;
}

namespace {

// "10.00" reads as "10", as the usual number casts do.
std::string_view TrimZeroDecimal(std::string_view s) {
  // Scans from the right and cuts only at a dot followed by nothing but zeros, at least one of
  // them. "100" stops at the 1 and "0.50" at the 5, so both come back whole, and so does "10."
  // because no zero follows its dot. ".0" becomes empty, which ParseIntText rejects.
  bool foundZero = false;
  for (size_t i = s.size(); i > 0; i--) {
    switch (s[i - 1]) {
      case '.':
        if (foundZero) {
          return s.substr(0, i - 1);
        }
        break;
      case '0':
        foundZero = true;
        break;
      default:
        return s;
    }
  }
  return s;
}

// Reads an optional sign, a base prefix and digits that may hold underscores, and writes out only
// on success. "1_000" gives 1000, "0x1F" gives 31 and "010" gives 8, because a bare leading zero
// means octal. "08" therefore fails, as 8 is no octal digit. A lone "0" stays decimal.
bool ParseIntText(std::string_view s, int64_t& out) {
  std::string t(TrimZeroDecimal(s));
  if (t.empty()) {
    return false;
  }
  bool neg = false;
  size_t i = 0;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  int base = 10;
  if (t.size() > i + 1 && t[i] == '0') {
    // Setting bit 0x20 lowercases a letter, so "0X" is matched like "0x".
    char p = static_cast<char>(t[i + 1] | 0x20);
    if (p == 'x') {
      base = 16;
      i += 2;
    } else if (p == 'b') {
      base = 2;
      i += 2;
    } else if (p == 'o') {
      base = 8;
      i += 2;
    } else {
      base = 8;
      i += 1;
    }
  }
  std::string digits;
  for (; i < t.size(); i++) {
    if (t[i] != '_') {
      digits.push_back(t[i]);
    }
  }
  // The sign was already consumed, yet strtoull accepts one of its own; without this test "--5"
  // would reach it as "-5". Empty digits cover input such as "0x" or "-".
  if (digits.empty() || digits[0] == '-' || digits[0] == '+') {
    return false;
  }
  // strtoull sets errno on overflow but does not clear it on success, so a stale value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  unsigned long long u = std::strtoull(digits.c_str(), &end, base);
  if (errno != 0 || end != digits.c_str() + digits.size()) {
    return false;
  }
  // The negative side reaches one further than the positive: a magnitude of 2^63 is allowed only
  // with a minus sign. Negating in unsigned arithmetic then yields INT64_MIN without signed
  // overflow.
  if (u > static_cast<unsigned long long>(INT64_MAX) + (neg ? 1 : 0)) {
    return false;
  }
  out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

bool ParseFloatText(std::string_view s, double& out) {
  std::string t(s);
  if (t.empty()) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  // The whole text must be consumed, so "1.5kg" fails. ERANGE is also possible on underflow, hence
  // the isinf test: "1e400" is rejected, while "1e-400" is kept as the tiny or zero result.
  if (end != t.c_str() + t.size() || (errno == ERANGE && std::isinf(d))) {
    return false;
  }
  out = d;
  return true;
}

}  // namespace

// Conversion does not report failure: null, lists, maps, NaN and unreadable strings all become 0.
// Floats truncate toward zero, but a string must be a whole number, so 3.7 gives 3 while "3.7"
// gives 0. "3.00" still gives 3, through TrimZeroDecimal.
int64_t ToInt64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBool:
      return v.Bool() ? 1 : 0;
    case Value::Kind::kInt:
      return v.Int();
    case Value::Kind::kUint:
      // An unsigned value above INT64_MAX wraps to a negative number.
      return static_cast<int64_t>(v.Uint());
    case Value::Kind::kFloat: {
      double f = v.Float();
      if (std::isnan(f) || f >= 9.3e18 || f <= -9.3e18) {
        return 0;
      }
      return static_cast<int64_t>(f);
    }
    case Value::Kind::kString: {
      int64_t n = 0;
      return ParseIntText(v.Str(), n) ? n : 0;
    }
    default:
      return 0;
  }
}

// Unlike ToInt64, a string here may have a fraction or an exponent. What cannot be read becomes 0.
double ToFloat64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBool:
      return v.Bool() ? 1 : 0;
    case Value::Kind::kInt:
      return static_cast<double>(v.Int());
    case Value::Kind::kUint:
      return static_cast<double>(v.Uint());
    case Value::Kind::kFloat:
      return v.Float();
    case Value::Kind::kString: {
      double d = 0;
      return ParseFloatText(v.Str(), d) ? d : 0;
    }
    default:
      return 0;
  }
}

namespace {

base::Error DivideByZero() { return base::NewError("runtime error: integer divide by zero"); }

// untilStep's sequence; one too long to hold is refused before it is built.
base::Result<List> Range(int64_t start, int64_t stop, int64_t step) {
  List v;
  // A step that is zero or points away from stop gives an empty list, not an error. This also
  // keeps a zero step from reaching the division and the loop below.
  if ((stop < start && step >= 0) || (stop >= start && step <= 0)) {
    return v;
  }
  // 128-bit arithmetic holds the distance between any two int64 values, and lets the loop variable
  // step past the int64 limits without overflow.
  __int128 span = static_cast<__int128>(stop) - start;
  // The division rounds up, since stop itself is excluded: 0 to 11 by 2 gives (11 + 2 - 1) / 2 = 6
  // elements, 0 through 10.
  __int128 count = (span + step + (step > 0 ? -1 : 1)) / step;
  if (count > static_cast<__int128>(kMaxResultSize)) {
    return base::NewError("sequence too long");
  }
  v.reserve(static_cast<size_t>(count));
  for (__int128 i = start; step > 0 ? i < stop : i > stop; i += step) {
    v.emplace_back(static_cast<int64_t>(i));
  }
  return v;
}

std::string KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "invalid";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
      return "int";
    case Value::Kind::kUint:
      return "uint";
    case Value::Kind::kFloat:
      return "float64";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kList:
      return "slice";
    case Value::Kind::kMap:
      return "map";
    case Value::Kind::kObject:
      // An object counts as a pointer purely by a leading "*" in its type name, the same
      // convention typeIsLike relies on.
      return v.AsObject().TypeName().starts_with("*") ? "ptr" : "struct";
    case Value::Kind::kFunction:
      return "func";
  }
  return "invalid";
}

void AddLogicFunctions(FuncMap& m) {
  // The fallback comes first and the tested value second. With no second argument the fallback is
  // returned.
  m["default"] = Func([](Value d, std::span<const Value> given) -> Value {
    if (given.empty() || Empty(given[0])) {
      return d;
    }
    return given[0];
  });
  m["empty"] = Func([](Value v) -> bool { return Empty(v); });
  m["coalesce"] = Func([](std::span<const Value> v) -> Value {
    for (const auto& e : v) {
      if (!Empty(e)) {
        return e;
      }
    }
    return Value();
  });
  // With no arguments the result is true, while "any" gives false.
  m["all"] = Func([](std::span<const Value> v) -> bool {
    for (const auto& e : v) {
      if (Empty(e)) {
        return false;
      }
    }
    return true;
  });
  m["any"] = Func([](std::span<const Value> v) -> bool {
    for (const auto& e : v) {
      if (!Empty(e)) {
        return true;
      }
    }
    return false;
  });
  m["ternary"] = Func([](Value vt, Value vf, bool v) -> Value { return v ? vt : vf; });
  m["fail"] = Func(
      [](std::string msg) -> base::Result<std::string> { return base::NewError(std::move(msg)); });
  m["typeOf"] = Func([](Value v) -> std::string { return v.TypeName(); });
  m["typeIs"] = Func([](std::string t, Value v) -> bool { return t == v.TypeName(); });
  m["typeIsLike"] = Func([](std::string t, Value v) -> bool {
    std::string n = v.TypeName();
    // Also matches when the value's type name is t with a "*" in front, so the pointer form need
    // not be spelled out.
    return t == n || "*" + t == n;
  });
  m["kindOf"] = Func([](Value v) -> std::string { return KindName(v); });
  m["kindIs"] = Func([](std::string k, Value v) -> bool { return k == KindName(v); });
  m["deepEqual"] = Func([](Value a, Value b) -> bool { return DeepEqual(a, b); });
}

void AddNumberFunctions(FuncMap& m) {
  m["add1"] = Func([](Value i) -> int64_t { return ToInt64(i) + 1; });
  m["add"] = Func([](std::span<const Value> v) -> int64_t {
    int64_t a = 0;
    for (const auto& e : v) {
      a += ToInt64(e);
    }
    return a;
  });
  m["sub"] = Func([](Value a, Value b) -> int64_t { return ToInt64(a) - ToInt64(b); });
  m["mul"] = Func([](Value a, std::span<const Value> v) -> int64_t {
    int64_t r = ToInt64(a);
    for (const auto& e : v) {
      r *= ToInt64(e);
    }
    return r;
  });
  // Operands are converted with ToInt64 first, so a divisor such as 0.5 or "x" becomes 0 and
  // yields the error.
  m["div"] = Func([](Value a, Value b) -> base::Result<int64_t> {
    int64_t d = ToInt64(b);
    if (d == 0) {
      return DivideByZero();
    }
    int64_t n = ToInt64(a);
    // INT64_MIN / -1 does not fit in int64 and would be undefined behaviour, so the dividend is
    // returned, as wrapping would give. "mod" returns 0 for the same pair.
    return (n == INT64_MIN && d == -1) ? n : n / d;
  });
  m["mod"] = Func([](Value a, Value b) -> base::Result<int64_t> {
    int64_t d = ToInt64(b);
    if (d == 0) {
      return DivideByZero();
    }
    int64_t n = ToInt64(a);
    return (n == INT64_MIN && d == -1) ? 0 : n % d;
  });
  // The separate first parameter gives the fold its starting value. Comparison happens after
  // ToInt64, so 2.9 competes as 2.
  auto maxFn = Func([](Value a, std::span<const Value> v) -> int64_t {
    int64_t r = ToInt64(a);
    for (const auto& e : v) {
      r = std::max(r, ToInt64(e));
    }
    return r;
  });
  m["max"] = maxFn;
  m["biggest"] = maxFn;
  m["min"] = Func([](Value a, std::span<const Value> v) -> int64_t {
    int64_t r = ToInt64(a);
    for (const auto& e : v) {
      r = std::min(r, ToInt64(e));
    }
    return r;
  });
  m["floor"] = Func([](Value a) -> double { return std::floor(ToFloat64(a)); });
  m["ceil"] = Func([](Value a) -> double { return std::ceil(ToFloat64(a)); });
  // Scales, rounds and scales back: 3.14159 to 2 places becomes 314.159, whose fraction 0.159 is
  // below the default 0.5, so it floors to 314 and returns 3.14. An optional third argument moves
  // the threshold; with 0.1 the same input gives 3.15.
  m["round"] = Func([](Value a, int64_t places, std::span<const Value> opt) -> double {
    double roundOn = opt.empty() ? 0.5 : ToFloat64(opt[0]);
    double pow = std::pow(10.0, static_cast<double>(places));
    double digit = pow * ToFloat64(a);
    double intPart = 0;
    double frac = std::modf(digit, &intPart);
    return (frac >= roundOn ? std::ceil(digit) : std::floor(digit)) / pow;
  });
  m["int"] = Func([](Value v) -> int64_t { return ToInt64(v); });
  m["int64"] = Func([](Value v) -> int64_t { return ToInt64(v); });
  m["float64"] = Func([](Value v) -> double { return ToFloat64(v); });
  m["atoi"] = Func([](std::string s) -> int64_t {
    // strconv.Atoi: decimal only, 0 when unreadable.
    if (s.empty()) {
      return 0;
    }
    size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i == s.size()) {
      return 0;
    }
    // strtoll would stop quietly at the first bad character, so each one is checked beforehand and
    // "12a" gives 0. Base 10 is fixed: "010" is 10 here but 8 through "int".
    for (size_t j = i; j < s.size(); j++) {
      if (s[j] < '0' || s[j] > '9') {
        return 0;
      }
    }
    errno = 0;
    long long n = std::strtoll(s.c_str(), nullptr, 10);
    return errno == 0 ? static_cast<int64_t>(n) : 0;
  });
  // Counts from 0 toward count, leaving count out: 3 gives 0 1 2, and -3 gives 0 -1 -2.
  m["until"] =
      Func([](int64_t count) -> base::Result<List> { return Range(0, count, count < 0 ? -1 : 1); });
  m["untilStep"] = Func([](int64_t start, int64_t stop, int64_t step) -> base::Result<List> {
    return Range(start, stop, step);
  });
  // Joins the numbers with spaces and includes the end value, unlike untilStep. Arguments are
  // (last), (first, last) or (first, step, last); any other number of them gives an empty string.
  // An argument that does not convert is an error here, not 0.
  m["seq"] = Func([](std::span<const Value> params) -> base::Result<std::string> {
    std::vector<int64_t> p;
    for (const auto& v : params) {
      auto i = convert::ToInteger(v);
      if (!i) {
        return i.error();
      }
      p.push_back(*i);
    }
    base::Result<List> r = List{};
    switch (p.size()) {
      case 1: {
        int64_t inc = p[0] < 1 ? -1 : 1;
        // The stop is moved one past the last value because Range excludes it: 3 gives "1 2 3",
        // and 0 counts down to give "1 0".
        r = Range(1, p[0] + inc, inc);
        break;
      }
      case 2: {
        int64_t step = p[1] < p[0] ? -1 : 1;
        r = Range(p[0], p[1] + step, step);
        break;
      }
      case 3: {
        int64_t inc = 1;
        // A step whose sign leads away from the last value gives an empty string. A zero step
        // passes these tests, but Range returns an empty list for it. For 0, 2, 10 the call is
        // Range(0, 11, 2), giving "0 2 4 6 8 10".
        if (p[2] < p[0]) {
          inc = -1;
          if (p[1] > 0) {
            return std::string();
          }
        } else if (p[1] < 0) {
          return std::string();
        }
        r = Range(p[0], p[2] + inc, p[1]);
        break;
      }
      default:
        return std::string();
    }
    if (!r) {
      return r.error();
    }
    std::string out;
    for (size_t i = 0; i < r->size(); i++) {
      if (i > 0) {
        out.push_back(' ');
      }
      out += std::to_string((*r)[i].Int());
    }
    return out;
  });
}

// path.Clean: the shortest equivalent slash-separated path.
std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  bool rooted = path[0] == '/';
  size_t n = path.size();
  std::string out;
  size_t r = 0;
  // Marks the length of out that ".." may not cut into: the root slash, or the leading ".."
  // elements already written. "a/../../b" first removes "a", then writes ".." and moves the mark
  // to 2, and ends as "../b".
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      // Reading path[r + 1] in the next test is in bounds: a final "." was already taken by this
      // branch.
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Removes the last element together with the slash before it, so "/a/b" becomes "/a". In a
      // rooted path with nothing left to remove the ".." is ignored, so "/.." is "/".
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') {
          out.pop_back();
        }
        if (out.size() > dotdot && out.back() == '/') {
          out.pop_back();
        }
      } else if (!rooted) {
        if (!out.empty()) {
          out.push_back('/');
        }
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out.push_back('/');
      }
      for (; r < n && path[r] != '/'; r++) {
        out.push_back(path[r]);
      }
    }
  }
  if (out.empty()) {
    return ".";
  }
  return out;
}

// Trailing slashes are dropped before the last element is taken: "/a/b//" gives "b". A path of
// slashes alone gives "/", and an empty one ".".
std::string BasePath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) {
    path = path.substr(slash + 1);
  }
  if (path.empty()) {
    return "/";
  }
  return std::string(path);
}

std::string DirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  // Keeps the slash so that "/b" yields "/" and not an empty string; CleanPath then strips it from
  // longer paths, turning "a/" into "a". Without any slash the result is ".".
  std::string_view dir = slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
  return CleanPath(dir);
}

// Takes the text from the last dot of the final element: "a.tar.gz" gives ".gz". The scan ends at
// a slash, so "a.d/file" gives an empty string.
std::string ExtPath(std::string_view path) {
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; i--) {
    if (path[i - 1] == '.') {
      return std::string(path.substr(i - 1));
    }
  }
  return "";
}

// These characters are complete names on their own after a '$', so "$12" reads the name "1" and
// leaves "2" as text.
bool IsShellSpecial(char c) {
  return std::string_view("*#$@!?-0123456789").find(c) != std::string_view::npos;
}

bool IsShellNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// os.Expand's reading of the name after a '$': the name and the bytes it takes.
std::pair<std::string_view, size_t> ShellName(std::string_view s) {
  // s must not be empty; expandenv calls this only when a character follows the '$'. An empty name
  // with a nonzero width means bad syntax, and with width 0 that no name was found.
  if (s[0] == '{') {
    if (s.size() > 2 && IsShellSpecial(s[1]) && s[2] == '}') {
      return {s.substr(1, 1), 3};
    }
    // Between braces every character up to the first '}' belongs to the name, so "${a-b}" looks up
    // "a-b", whereas "$a-b" looks up "a".
    for (size_t i = 1; i < s.size(); i++) {
      if (s[i] == '}') {
        if (i == 1) {
          return {"", 2};  // "${}" is dropped
        }
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {"", 1};  // "${" without its brace is dropped
  }
  if (IsShellSpecial(s[0])) {
    return {s.substr(0, 1), 1};
  }
  size_t i = 0;
  while (i < s.size() && IsShellNameChar(s[i])) {
    i++;
  }
  return {s.substr(0, i), i};
}

}  // namespace

void AddEnvironmentFunctions(FuncMap& m, const LibraryOptions& options) {
  auto lookup = options.lookupEnv;
  if (!lookup) {
    lookup = [](std::string_view name) -> std::optional<std::string> {
      // The view need not end in a NUL byte, which getenv requires, so the name is copied first.
      const char* v = std::getenv(std::string(name).c_str());
      if (v == nullptr) {
        return std::nullopt;
      }
      return std::string(v);
    };
  }
  // Holds its own copy of lookup, so the registered functions do not refer back to options. An
  // unset variable reads as empty text.
  auto get = [lookup](std::string_view name) { return lookup(name).value_or(""); };
  m["env"] = Func([get](std::string name) -> std::string { return get(name); });
  m["expandenv"] = Func([get](std::string s) -> std::string {
    std::string out;
    // i marks the start of text not yet copied and j the current position. For "a$X-b" the "a" is
    // copied at the '$', the value of X follows, and i moves to 3 so that "-b" is copied at the
    // end.
    size_t i = 0;
    for (size_t j = 0; j < s.size(); j++) {
      if (s[j] != '$' || j + 1 >= s.size()) {
        continue;
      }
      out.append(s, i, j - i);
      auto [name, w] = ShellName(std::string_view(s).substr(j + 1));
      if (name.empty() && w > 0) {
        // Bad syntax: the characters are dropped.
      } else if (name.empty()) {
        out.push_back('$');  // a '$' without a name stays
      } else {
        out += get(name);
      }
      // Lands on the last byte of the name, since the loop adds one more. With width 0, j stays on
      // the '$' and the next character is copied as ordinary text.
      j += w;
      i = j + 1;
    }
    out.append(s, std::min(i, s.size()), std::string::npos);
    return out;
  });
  m["base"] = Func([](std::string p) -> std::string { return BasePath(p); });
  m["dir"] = Func([](std::string p) -> std::string { return DirPath(p); });
  m["ext"] = Func([](std::string p) -> std::string { return ExtPath(p); });
  m["clean"] = Func([](std::string p) -> std::string { return CleanPath(p); });
  m["isAbs"] = Func([](std::string p) -> bool { return !p.empty() && p[0] == '/'; });
}

}  // namespace internal

FuncMap GenericFunctions(const LibraryOptions& options) {
  FuncMap m;
  internal::AddStringFunctions(m);
  internal::AddRegexFunctions(m);
  internal::AddCollectionFunctions(m);
  internal::AddEncodingFunctions(m);
  internal::AddLogicFunctions(m);
  internal::AddNumberFunctions(m);
  internal::AddEnvironmentFunctions(m, options);
  // Runs after all groups are added so that every entry is marked; a function registered below
  // this loop would be missed.
  for (auto& [name, fn] : m) {
    fn.SetOperatorOnly();
  }
  return m;
}

}  // namespace tmpl
