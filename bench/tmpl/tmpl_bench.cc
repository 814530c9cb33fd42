// Renders testdata/frontends.tmpl over 1,000 frontends and 1,000 backends (two servers each) and
// prints the ratio to a hand-written C++ renderer of the same text, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/base/file.h"
#include "platform/base/fmt.h"
#include "platform/tmpl/funcs.h"
#include "platform/tmpl/template.h"

namespace {

// Backend and frontend names are padded to four digits, so up to 10,000 entries the sorted maps
// keep them in creation order.
constexpr int kCount = 1000;

struct ServerData {
  std::string url;
  int weight;
};
// An empty method stands for "not set"; HandWritten prints "wrr" in its place. The servers sit in
// a sorted map, so they are rendered in name order.
struct BackendData {
  std::string method;
  std::map<std::string, ServerData> servers;
};
// Here backend is a key of Data::backends, empty headers mean that the headers section is left
// out, and rule still holds its slashes as "%2F" until it is rendered.
struct FrontendData {
  std::string backend;
  int priority;
  std::vector<std::string> entryPoints;
  std::map<std::string, std::string> headers;
  std::string rule;
};
struct Data {
  std::map<std::string, BackendData> backends;
  std::map<std::string, FrontendData> frontends;
};

// Builds the records on the first call and returns the same object afterwards. Both renderers read
// it, so their outputs can be compared byte for byte. The object is never deleted, which keeps the
// reference valid until the process exits.
const Data& TestData() {
  static const Data* d = [] {
    auto* data = new Data();
    for (int i = 0; i < kCount; i++) {
      std::string b = base::Sprintf("backend-%04d", i);
      data->backends[b] =
          BackendData{i % 3 == 0 ? "drr" : "",
                      {{"server-1", {base::Sprintf("http://10.0.%d.%d:80", i / 250, i % 250), 1}},
                       {"server-2", {base::Sprintf("http://10.1.%d.%d:80", i / 250, i % 250), 2}}}};
      std::map<std::string, std::string> headers;
      if (i % 2 == 0) {
        headers = {{"X-Frontend", base::Sprintf("%d", i)}, {"X-Kind", "web"}};
      }
      // The doubled percent sign leaves a literal "%2F" in the rule: frontend-0007 gets
      // "Host:app7.example.com%2Fpath", priority 7 and backend-0007.
      data->frontends[base::Sprintf("frontend-%04d", i)] =
          FrontendData{b,
                       i % 10,
                       {"http", "https"},
                       headers,
                       base::Sprintf("Host:app%d.example.com%%2Fpath", i)};
    }
    return data;
  }();
  return *d;
}

// The template data, built once: what a provider hands to its template.
tmpl::Value TemplateData() {
  const Data& d = TestData();
  std::map<std::string, tmpl::Value, std::less<>> backends;
  // HandWritten prints nothing about circuit breakers, so main's comparison holds only while the
  // template prints nothing for this nil either.
  auto nilCB = tmpl::NilObject("*types.CircuitBreaker", {"Expression"});
  for (const auto& [name, b] : d.backends) {
    std::map<std::string, tmpl::Value, std::less<>> servers;
    for (const auto& [sname, s] : b.servers) {
      servers.emplace(sname,
                      tmpl::NewRecord("*types.Server", {{"URL", s.url}, {"Weight", s.weight}}));
    }
    backends.emplace(
        name, tmpl::NewRecord(
                  "*types.Backend",
                  {{"LoadBalancer", tmpl::NewRecord("*types.LoadBalancer", {{"Method", b.method}})},
                   {"CircuitBreaker", nilCB},
                   {"Servers", tmpl::NewMap(std::move(servers))}}));
  }
  std::map<std::string, tmpl::Value, std::less<>> frontends;
  auto nilHeaders = tmpl::NilObject("*types.Headers", {"CustomRequestHeaders"});
  for (const auto& [name, f] : d.frontends) {
    // Frontends without headers, the odd-numbered ones, keep the nil object, matching the section
    // HandWritten skips for them.
    tmpl::Value headers = nilHeaders;
    if (!f.headers.empty()) {
      headers = tmpl::NewRecord("*types.Headers",
                                {{"CustomRequestHeaders", tmpl::NewStringMap(f.headers)}});
    }
    frontends.emplace(
        name,
        tmpl::NewRecord(
            "*types.Frontend",
            {{"Backend", f.backend},
             {"PassHostHeader", true},
             {"Priority", f.priority},
             {"EntryPoints", f.entryPoints},
             {"Headers", headers},
             {"Routes", tmpl::NewMap({{"route-host",
                                       tmpl::NewRecord("*types.Route", {{"Rule", f.rule}})}})}}));
  }
  return tmpl::NewRecord("*templateData", {{"Backends", tmpl::NewMap(std::move(backends))},
                                           {"Frontends", tmpl::NewMap(std::move(frontends))}});
}

std::string Quote(const std::string& s) { return base::Quote(s); }

// The same text as frontends.tmpl, written by hand.
std::string HandWritten(const Data& d) {
  // Each piece begins with its newline instead of ending with one. Spacing, blank lines and order
  // all count, because main compares the result with the template's output byte for byte; a change
  // to frontends.tmpl that alters the output needs the same change here.
  std::string out = "[backends]";
  for (const auto& [name, b] : d.backends) {
    std::string q = Quote(name);
    out += "\n  [backends." + q + "]";
    out += "\n    [backends." + q + ".loadBalancer]";
    out += "\n      method = " + Quote(b.method.empty() ? "wrr" : b.method);
    for (const auto& [sname, s] : b.servers) {
      out += "\n    [backends." + q + ".servers." + Quote(sname) + "]";
      out += "\n      url = " + Quote(s.url);
      out += "\n      weight = " + std::to_string(s.weight);
    }
  }
  out += "\n\n[frontends]";
  for (const auto& [name, f] : d.frontends) {
    std::string q = Quote(name);
    out += "\n  [frontends." + q + "]";
    out += "\n    backend = " + Quote(f.backend);
    out += "\n    passHostHeader = true";
    out += "\n    priority = " + std::to_string(f.priority);
    out += "\n    entryPoints = [";
    for (size_t i = 0; i < f.entryPoints.size(); i++) {
      out += (i > 0 ? ", " : "") + Quote(f.entryPoints[i]);
    }
    out += "]";
    if (!f.headers.empty()) {
      out += "\n    [frontends." + q + ".headers.customRequestHeaders]";
      for (const auto& [k, v] : f.headers) {
        // Header names are written bare, which TOML allows for names of letters and hyphens such
        // as X-Kind.
        out += "\n      " + k + " = " + Quote(v);
      }
    }
    std::string rule = f.rule;
    // Replaces one three-character escape per pass. The inserted slash cannot form a new "%2F", so
    // the loop ends.
    for (size_t p; (p = rule.find("%2F")) != std::string::npos;) {
      rule.replace(p, 3, "/");
    }
    out += "\n    [frontends." + q + ".routes.\"route-host\"]";
    out += "\n      rule = " + Quote(rule);
  }
  out += "\n";
  return out;
}

// Reads and parses the template once, on the first call, and keeps it for the whole run. A file
// that cannot be read or parsed aborts the process, since there would be nothing to measure.
const tmpl::Template& ParsedTemplate() {
  static const tmpl::Template* t = [] {
    // The path is joined by literal concatenation, so the build must define QV_TMPL_TESTDATA as a
    // string literal.
    auto text = base::ReadFile(QV_TMPL_TESTDATA "/frontends.tmpl");
    if (!text) {
      std::fprintf(stderr, "%s\n", text.error().Message().c_str());
      std::abort();
    }
    auto* p = new tmpl::Template("frontends.tmpl");
    p->Funcs(tmpl::GenericFunctions());
    if (auto s = p->Parse(*text); !s) {
      std::fprintf(stderr, "%s\n", s.error().Message().c_str());
      std::abort();
    }
    return p;
  }();
  return *t;
}

// Times Execute alone: parsing and building the data happen before the loop.
void BM_Template(benchmark::State& state) {
  const tmpl::Template& t = ParsedTemplate();
  tmpl::Value data = TemplateData();
  for (auto _ : state) {
    std::string out;
    // Room for 1,048,576 bytes, so the string does not regrow below that size; the reservation
    // itself is part of the timed loop.
    out.reserve(1 << 20);
    if (auto s = t.Execute(out, data); !s) {
      state.SkipWithError(s.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}
// The unit matters to main, which prints this time as milliseconds and divides it by
// BM_HandWritten's, so both must be registered with the same one.
BENCHMARK(BM_Template)->Unit(benchmark::kMillisecond);

// Building the template data from the records is part of a provider's cost too.
void BM_TemplateWithData(benchmark::State& state) {
  const tmpl::Template& t = ParsedTemplate();
  for (auto _ : state) {
    std::string out;
    auto s = t.Execute(out, TemplateData());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TemplateWithData)->Unit(benchmark::kMillisecond);

void BM_HandWritten(benchmark::State& state) {
  for (auto _ : state) {
    std::string out = HandWritten(TestData());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HandWritten)->Unit(benchmark::kMillisecond);

// Prints the usual console table and also remembers each run's time by benchmark name, so that
// main can work out the ratio afterwards.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // A later run under the same name overwrites the earlier one, so with repetitions the last
      // one counts.
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Returns 0 for a benchmark that did not run, for example one excluded by --benchmark_filter.
  double Time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // The two renderers must agree before their times mean anything.
  auto rendered = ParsedTemplate().Execute(TemplateData());
  if (!rendered || *rendered != HandWritten(TestData())) {
    std::fprintf(stderr, "template output differs from the hand-written renderer\n");
    return 1;
  }
  // The check above has already filled the caches of TestData and ParsedTemplate, so no benchmark
  // pays for their first call.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double t = reporter.Time("BM_Template");
  double h = reporter.Time("BM_HandWritten");
  // Without both times there is no ratio, and the line is left out. With 6 ms against 2 ms it
  // would print 3.00.
  if (t > 0 && h > 0) {
    std::printf("template / hand-written: %.2f (%d frontends, %zu bytes, %.2f ms per render)\n",
                t / h, kCount, rendered->size(), t);
  }
  benchmark::Shutdown();
  return 0;
}
