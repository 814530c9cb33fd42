/*
 * Checks the template view of records by rendering small templates and comparing the text or the
 * error they give. Sample fills a record that has scalars, a text type, optionals, lists, maps and
 * an embedded record, and the main test borrows it for a table of cases. The other tests cover
 * empty collections and views that must keep their record alive by themselves.
 */
#include "platform/tmplreflect/tmplreflect.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/tmpl/test_util.h"

namespace tmplreflect {
namespace {

using tmpl::testing::Render;

// A value with its own text form, as durations and constraints have.
struct Span {
  int64_t seconds = 0;
  bool operator==(const Span&) const = default;
  // Whole minutes, then the seconds left over: 90 gives 90 / 60 = 1 and 90 % 60 = 30, so "1m30s".
  std::string String() const {
    return std::to_string(seconds / 60) + "m" + std::to_string(seconds % 60) + "s";
  }
  std::string MarshalText() const { return String(); }
  // Accepts any text and leaves the value as it is; no test here parses a Span.
  base::Status UnmarshalText(std::string_view) { return base::Ok(); }
};

struct Inner {
  std::string Name;
  int32_t Port = 0;
  bool operator==(const Inner&) const = default;
};
// The quoted name is the one that %T and the error texts show, with a "*" before it for an
// optional record.
REFLECT(Inner, "demo.Inner", REFLECT_FIELD(Name), REFLECT_FIELD(Port));

// Embedded in Outer: Watch is reached as a promoted field, while Filename is hidden by Outer's own
// and needs .Base.Filename.
struct Base {
  bool Watch = false;
  std::string Filename;
  bool operator==(const Base&) const = default;
};
REFLECT(Base, "demo.Base", REFLECT_FIELD(Watch), REFLECT_FIELD(Filename));

struct Outer : Base {
  std::string Filename;  // hides the embedded one, as in Go
  uint16_t Count = 0;
  double Ratio = 0;
  Span Period;
  std::optional<Inner> Present;
  std::optional<Inner> Absent;
  reflect::List<std::string> Tags;
  reflect::List<std::optional<Inner>> Items;
  reflect::Map<std::string> Labels;
  reflect::Map<std::optional<Inner>> Servers;
  bool operator==(const Outer&) const = default;
};
REFLECT(Outer, "demo.Outer", REFLECT_EMBED(Base), REFLECT_FIELD(Filename), REFLECT_FIELD(Count),
        REFLECT_FIELD(Ratio), REFLECT_FIELD(Period), REFLECT_FIELD(Present), REFLECT_FIELD(Absent),
        REFLECT_FIELD(Tags), REFLECT_FIELD(Items), REFLECT_FIELD(Labels), REFLECT_FIELD(Servers));

Outer Sample() {
  Outer o;
  o.Watch = true;
  // The two Filename fields get different values so that a case can tell which one was read.
  o.Base::Filename = "base.tmpl";
  o.Filename = "outer.tmpl";
  o.Count = 7;
  o.Ratio = 0.5;
  o.Period = Span{90};
  o.Present = Inner{"web", 8080};
  // Out of alphabetical order on purpose: a list must render in its own order, "b,a,".
  o.Tags = {"b", "a"};
  o.Items.push_back(Inner{"one", 1});
  // An absent item tests both the false condition and the error on reading a field through it.
  o.Items.push_back(std::nullopt);
  // Inserted last key first, while the cases expect the range over the map to go by sorted key.
  o.Labels["z"] = "last";
  o.Labels["a"] = "first";
  o.Servers["s2"] = Inner{"two", 2};
  o.Servers["s1"] = Inner{"one", 1};
  return o;
}

TEST(ValueOf, TemplatesReadRecordsByFieldName) {
  Outer o = Sample();
  // Borrow takes no ownership, so o has to stay in scope until the cases have run.
  tmpl::Value data = Borrow(o);
  const tmpl::testing::Case cases[] = {
      {"{{ .Watch }} {{ .Filename }} {{ .Base.Filename }}", "true outer.tmpl base.tmpl"},
      {"{{ .Count }} {{ .Ratio }} {{ .Period }}", "7 0.5 1m30s"},
      {"{{ .Present.Name }}:{{ .Present.Port }}", "web:8080"},
      {"{{ printf \"%T %T %T\" . .Present .Absent }}", "demo.Outer *demo.Inner *demo.Inner"},
      {"{{ if .Absent }}yes{{ else }}no{{ end }} {{ .Absent }}", "no <nil>"},
      {"{{ with .Present }}{{ .Name }}{{ end }}{{ with .Absent }}{{ .Name }}{{ end }}", "web"},
      {"{{ range .Tags }}{{ . }},{{ end }} {{ len .Tags }}", "b,a, 2"},
      {"{{ range .Items }}[{{ if . }}{{ .Name }}{{ end }}]{{ end }}", "[one][]"},
      {"{{ range $k, $v := .Labels }}{{ $k }}={{ $v }};{{ end }}", "a=first;z=last;"},
      {"{{ range $k, $v := .Servers }}{{ $k }}={{ $v.Port }};{{ end }}", "s1=1;s2=2;"},
      {"[{{ index .Labels \"missing\" }}] {{ index .Servers \"missing\" }}", "[] <nil>"},
      // An action prints the record an optional section holds, printf the pointer's form.
      {"{{ .Present }} {{ printf \"%+v\" .Present }}", "{web 8080} &{Name:web Port:8080}"},
      {"{{ html .Present }} {{ print .Present }}", "{web 8080} &{web 8080}"},
      // Two views of one optional record are the same pointer.
      {"{{ eq .Present .Present }} {{ eq .Present .Absent }}", "true false"},
      {"{{ range .Items }}[{{ .Name }}]{{ end }}",
       "EXEC: template: t:1:22: executing \"t\" at <.Name>: nil pointer evaluating "
       "*demo.Inner.Name"},
      {"{{ .Absent.Name }}",
       "EXEC: template: t:1:10: executing \"t\" at <.Absent.Name>: nil pointer evaluating "
       "*demo.Inner.Name"},
      {"{{ .Nope }}",
       "EXEC: template: t:1:3: executing \"t\" at <.Nope>: can't evaluate field Nope in type "
       "demo.Outer"},
  };
  // Columns in the expected errors count from 0: in "{{ .Absent.Name }}" the text .Absent starts
  // at 3 and takes 7 characters, so the failing .Name is at 10.
  tmpl::testing::RunCases(cases, data);
}

TEST(ValueOf, EmptyAndAbsentCollectionsAreFalse) {
  Outer o;
  // Tags is emptied explicitly while the other collections keep their default state; both must
  // count as false. A true condition would put a 1, 2 or 3 before the two zero lengths.
  o.Tags.MakeEmpty();
  EXPECT_EQ(Render("{{ if .Tags }}1{{ end }}{{ if .Items }}2{{ end }}{{ if .Labels }}3{{ end }}"
                   "{{ len .Tags }}{{ len .Servers }}",
                   Borrow(o)),
            "00");
}

TEST(Own, TheViewKeepsItsValue) {
  tmpl::Value view;
  {
    Inner temporary{"kept", 1};
    view = Own(std::move(temporary));
  }
  // The local record is gone by now, so the name can only come from the copy the view holds.
  EXPECT_EQ(Render("{{ .Name }}", view), "kept");
  EXPECT_EQ(Render("{{ .Name }}", Share(std::make_shared<const Inner>(Inner{"shared", 2}))),
            "shared");
  // A null pointer gives the null value and is not dereferenced.
  EXPECT_TRUE(Share(std::shared_ptr<const Inner>()).IsNull());
}

}  // namespace
}  // namespace tmplreflect
