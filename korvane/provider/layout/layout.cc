/*
 * Turns label maps into TOML configuration through text templates. The named blocks in kBlocks
 * write one backend or one frontend, calling functions such as getAuth for each section;
 * SectionFunctions binds those names to the label builders and readers. Labels enter a template as
 * a map value made by LabelsValue and are read back by LabelsOf on each function call.
 * GetConfiguration puts the blocks in front of a provider's default template and passes the joined
 * text on, unless the provider names a template file of its own.
 */
#include "korvane/provider/layout/layout.h"

#include <optional>
#include <string>
#include <utility>

#include "korvane/autogen/gentemplates/gentemplates.h"
#include "korvane/provider/label/builders.h"
#include "korvane/provider/label/keys.h"
#include "platform/tmplreflect/tmplreflect.h"

namespace korvane::provider::layout {
namespace {

// The quoted name keys and every value go through the toml* checks; the list form is
// ["a","b",] and maps come out in ascending key order, as range gives them.
constexpr std::string_view kBlocks = R"({{- define "v2.backend" }}
  {{- $b := .Name | tomlString }}
  {{- if .Own }}
  [backends."{{ $b }}"]
  {{- end }}
  {{- with getCircuitBreaker .Labels }}
    [backends."{{ $b }}".circuitBreaker]
      expression = "{{ .Expression | tomlString }}"
  {{- end }}
  {{- with getResponseForwarding .Labels }}
    [backends."{{ $b }}".responseForwarding]
      flushInterval = "{{ .FlushInterval | tomlString }}"
  {{- end }}
  {{- with getLoadBalancer .Labels }}
    [backends."{{ $b }}".loadBalancer]
      method = "{{ .Method | tomlString }}"
      sticky = {{ .Sticky | tomlBool }}
      {{- with .Stickiness }}
      [backends."{{ $b }}".loadBalancer.stickiness]
        cookieName = "{{ .CookieName | tomlString }}"
      {{- end }}
  {{- end }}
  {{- with getMaxConn .Labels }}
    [backends."{{ $b }}".maxConn]
      extractorFunc = "{{ .ExtractorFunc | tomlString }}"
      amount = {{ .Amount | tomlNumber }}
  {{- end }}
  {{- with getHealthCheck .Labels }}
    [backends."{{ $b }}".healthCheck]
      scheme = "{{ .Scheme | tomlString }}"
      path = "{{ .Path | tomlString }}"
      port = {{ .Port | tomlNumber }}
      interval = "{{ .Interval | tomlString }}"
      hostname = "{{ .Hostname | tomlString }}"
      {{- with .Headers }}
      [backends."{{ $b }}".healthCheck.headers]
        {{- range $k, $v := . }}
        "{{ $k | tomlString }}" = "{{ $v | tomlString }}"
        {{- end }}
      {{- end }}
  {{- end }}
  {{- with getBuffering .Labels }}
    [backends."{{ $b }}".buffering]
      maxRequestBodyBytes = {{ .MaxRequestBodyBytes | tomlNumber }}
      memRequestBodyBytes = {{ .MemRequestBodyBytes | tomlNumber }}
      maxResponseBodyBytes = {{ .MaxResponseBodyBytes | tomlNumber }}
      memResponseBodyBytes = {{ .MemResponseBodyBytes | tomlNumber }}
      retryExpression = "{{ .RetryExpression | tomlString }}"
  {{- end }}
  {{- range $serverName, $server := .Servers }}
    [backends."{{ $b }}".servers."{{ $serverName | tomlString }}"]
      url = "{{ $server.URL | tomlString }}"
      weight = {{ $server.Weight | tomlNumber }}
  {{- end }}
{{- end }}

{{- define "v2.list" }}[{{ range . }}"{{ . | tomlString }}",{{ end }}]{{ end }}

{{- define "v2.dn" }}
          country = {{ .Country | tomlBool }}
          province = {{ .Province | tomlBool }}
          locality = {{ .Locality | tomlBool }}
          organization = {{ .Organization | tomlBool }}
          commonName = {{ .CommonName | tomlBool }}
          serialNumber = {{ .SerialNumber | tomlBool }}
          domainComponent = {{ .DomainComponent | tomlBool }}
{{- end }}

{{- define "v2.users" }}
        removeHeader = {{ .RemoveHeader | tomlBool }}
        {{- if .Users }}
        users = {{ template "v2.list" .Users }}
        {{- end }}
        usersFile = "{{ .UsersFile | tomlString }}"
{{- end }}

{{- define "v2.headermap" }}
        {{- range $k, $v := . }}
        "{{ $k | tomlString }}" = "{{ $v | tomlString }}"
        {{- end }}
{{- end }}

{{- define "v2.frontend" }}
  {{- $f := .Name | tomlString }}
  {{- $labels := .Labels }}
  {{- $errorBackendPrefix := .ErrorBackendPrefix }}
  [frontends."{{ $f }}"]
    backend = "{{ .Backend | tomlString }}"
    priority = {{ getPriority $labels | tomlNumber }}
    passHostHeader = {{ getPassHostHeader $labels | tomlBool }}
    passTLSCert = {{ getPassTLSCert $labels | tomlBool }}
    entryPoints = {{ template "v2.list" getEntryPoints $labels }}
  {{- with getPassTLSClientCert $labels }}
    [frontends."{{ $f }}".passTLSClientCert]
      pem = {{ .PEM | tomlBool }}
      {{- with .Infos }}
      [frontends."{{ $f }}".passTLSClientCert.infos]
        notAfter = {{ .NotAfter | tomlBool }}
        notBefore = {{ .NotBefore | tomlBool }}
        sans = {{ .Sans | tomlBool }}
        {{- with .Subject }}
        [frontends."{{ $f }}".passTLSClientCert.infos.subject]
        {{- template "v2.dn" . }}
        {{- end }}
        {{- with .Issuer }}
        [frontends."{{ $f }}".passTLSClientCert.infos.issuer]
        {{- template "v2.dn" . }}
        {{- end }}
      {{- end }}
  {{- end }}
  {{- with getAuth $labels }}
    [frontends."{{ $f }}".auth]
      headerField = "{{ .HeaderField | tomlString }}"
      {{- with .Forward }}
      [frontends."{{ $f }}".auth.forward]
        address = "{{ .Address | tomlString }}"
        trustForwardHeader = {{ .TrustForwardHeader | tomlBool }}
        {{- if .AuthResponseHeaders }}
        authResponseHeaders = {{ template "v2.list" .AuthResponseHeaders }}
        {{- end }}
        {{- with .TLS }}
        [frontends."{{ $f }}".auth.forward.tls]
          ca = "{{ .CA | tomlString }}"
          caOptional = {{ .CAOptional | tomlBool }}
          cert = """{{ .Cert | tomlMultiline }}"""
          key = """{{ .Key | tomlMultiline }}"""
          insecureSkipVerify = {{ .InsecureSkipVerify | tomlBool }}
        {{- end }}
      {{- end }}
      {{- with .Basic }}
      [frontends."{{ $f }}".auth.basic]
      {{- template "v2.users" . }}
      {{- end }}
      {{- with .Digest }}
      [frontends."{{ $f }}".auth.digest]
      {{- template "v2.users" . }}
      {{- end }}
  {{- end }}
  {{- with getWhiteList $labels }}
    [frontends."{{ $f }}".whiteList]
      sourceRange = {{ template "v2.list" .SourceRange }}
      useXForwardedFor = {{ .UseXForwardedFor | tomlBool }}
  {{- end }}
  {{- with getRedirect $labels }}
    [frontends."{{ $f }}".redirect]
      entryPoint = "{{ .EntryPoint | tomlString }}"
      regex = "{{ .Regex | tomlString }}"
      replacement = "{{ .Replacement | tomlString }}"
      permanent = {{ .Permanent | tomlBool }}
  {{- end }}
  {{- with getErrorPages $labels }}
    [frontends."{{ $f }}".errors]
    {{- range $pageName, $page := . }}
      [frontends."{{ $f }}".errors."{{ $pageName | tomlString }}"]
        status = {{ template "v2.list" $page.Status }}
        backend = "{{ print $errorBackendPrefix $page.Backend | tomlString }}"
        query = "{{ $page.Query | tomlString }}"
    {{- end }}
  {{- end }}
  {{- with getRateLimit $labels }}
    [frontends."{{ $f }}".rateLimit]
      extractorFunc = "{{ .ExtractorFunc | tomlString }}"
      [frontends."{{ $f }}".rateLimit.rateSet]
      {{- range $rateName, $rate := .RateSet }}
        [frontends."{{ $f }}".rateLimit.rateSet."{{ $rateName | tomlString }}"]
          period = "{{ $rate.Period | tomlString }}"
          average = {{ $rate.Average | tomlNumber }}
          burst = {{ $rate.Burst | tomlNumber }}
      {{- end }}
  {{- end }}
  {{- with getHeaders $labels }}
    [frontends."{{ $f }}".headers]
      SSLRedirect = {{ .SSLRedirect | tomlBool }}
      SSLTemporaryRedirect = {{ .SSLTemporaryRedirect | tomlBool }}
      SSLHost = "{{ .SSLHost | tomlString }}"
      SSLForceHost = {{ .SSLForceHost | tomlBool }}
      STSSeconds = {{ .STSSeconds | tomlNumber }}
      STSIncludeSubdomains = {{ .STSIncludeSubdomains | tomlBool }}
      STSPreload = {{ .STSPreload | tomlBool }}
      ForceSTSHeader = {{ .ForceSTSHeader | tomlBool }}
      FrameDeny = {{ .FrameDeny | tomlBool }}
      CustomFrameOptionsValue = "{{ .CustomFrameOptionsValue | tomlString }}"
      ContentTypeNosniff = {{ .ContentTypeNosniff | tomlBool }}
      BrowserXSSFilter = {{ .BrowserXSSFilter | tomlBool }}
      CustomBrowserXSSValue = "{{ .CustomBrowserXSSValue | tomlString }}"
      ContentSecurityPolicy = "{{ .ContentSecurityPolicy | tomlString }}"
      PublicKey = "{{ .PublicKey | tomlString }}"
      ReferrerPolicy = "{{ .ReferrerPolicy | tomlString }}"
      IsDevelopment = {{ .IsDevelopment | tomlBool }}
      {{- if .AllowedHosts }}
      AllowedHosts = {{ template "v2.list" .AllowedHosts }}
      {{- end }}
      {{- if .ForceCase }}
      ForceCase = {{ template "v2.list" .ForceCase }}
      {{- end }}
      {{- if .HostsProxyHeaders }}
      HostsProxyHeaders = {{ template "v2.list" .HostsProxyHeaders }}
      {{- end }}
      {{- with .CustomRequestHeaders }}
      [frontends."{{ $f }}".headers.customRequestHeaders]
      {{- template "v2.headermap" . }}
      {{- end }}
      {{- with .CustomResponseHeaders }}
      [frontends."{{ $f }}".headers.customResponseHeaders]
      {{- template "v2.headermap" . }}
      {{- end }}
      {{- with .SSLProxyHeaders }}
      [frontends."{{ $f }}".headers.SSLProxyHeaders]
      {{- template "v2.headermap" . }}
      {{- end }}
  {{- end }}
    [frontends."{{ $f }}".routes."{{ .Route | tomlString }}"]
      rule = "{{ .Rule | tomlString }}"
{{- end }}
)";

// A builder of an optional section: the record, or nothing when the labels configure none.
template <class T>
tmpl::Function Section(T (*builder)(const label::Labels&)) {
  // The builder is a plain function pointer copied into the closure, so the result does not depend
  // on this call's frame. The trailing 1 goes with the body, which reads args[0] and nothing else.
  return tmpl::Function(
      [builder](std::span<const tmpl::Value> args) -> base::Result<tmpl::Value> {
        auto labels = LabelsOf(args[0]);
        // A value that is not a label map is handed back as an error, so it is not mistaken for
        // labels that configure nothing.
        if (!labels) {
          return labels.error();
        }
        auto section = builder(*labels);
        // Builders differ in what they return: some give an optional, others the record itself.
        // The test is made at compile time on the type, so dereferencing is compiled only for
        // results that have has_value.
        if constexpr (requires { section.has_value(); }) {
          if (!section) {
            // An empty value is false to the template's with, so the whole section, its table
            // header included, is left out. An empty table would instead show up in the
            // configuration as a section that was set.
            return tmpl::Value();
          }
          // The section is a local of this call, so it is moved into the returned value; a
          // reference to it would dangle once the function returns.
          return tmplreflect::Own(std::move(*section));
        } else {
          // A result without has_value is passed on even when it is empty, and the with around the
          // call decides whether anything is written.
          return tmplreflect::Own(std::move(section));
        }
      },
      1, false);
}

// A reader bound to one label.
template <class R>
tmpl::Function Reader(std::function<R(const label::Labels&)> reader) {
  // R is deduced from the std::function type, so a bare lambda cannot be passed here directly.
  // TextReader and ListReader get round that by naming the full type in their parameters. The
  // reader is moved into the closure because it is called long after this function has returned.
  return tmpl::Function(
      [reader = std::move(reader)](std::span<const tmpl::Value> args) -> base::Result<tmpl::Value> {
        auto labels = LabelsOf(args[0]);
        if (!labels) {
          return labels.error();
        }
        // A list takes the same road as the section records, while text, numbers and booleans
        // become a value directly. In the blocks getEntryPoints is the list case, ranged over by
        // v2.list; getPriority and getPassHostHeader are plain values.
        if constexpr (std::is_same_v<R, reflect::List<std::string>>) {
          return tmplreflect::Own(reader(*labels));
        } else {
          return tmpl::Value(reader(*labels));
        }
      },
      1, false);
}

}  // namespace

// A caller's template uses the blocks by name. The v2.backend block reads Name, Own, Labels and
// Servers; with Own false it skips the backend's own table header but still writes the sections
// and servers below it. The v2.frontend block reads Name, Labels, ErrorBackendPrefix, Backend,
// Route and Rule. In TOML a key belongs to the last header above it, so plain keys such as
// priority must stay before the first nested table. An error page's backend is the prefix joined
// to its name: backend- and err give backend-err.
std::string_view Blocks() { return kBlocks; }

// Lets a provider offer a label of its own as text in its templates, with the same argument
// handling as the shared functions.
tmpl::Function TextReader(std::function<std::string(const label::Labels&)> reader) {
  return Reader(std::move(reader));
}

// The list counterpart of TextReader; its result can be given to v2.list, which writes a and b as
// ["a","b",].
tmpl::Function ListReader(std::function<reflect::List<std::string>(const label::Labels&)> reader) {
  return Reader(std::move(reader));
}

// The way back from LabelsValue: each function the templates call with labels converts its
// argument here first, so all of them accept and refuse the same values. The result is a fresh
// copy, and changing it does not touch the template's data.
base::Result<label::Labels> LabelsOf(const tmpl::Value& v) {
  label::Labels labels;
  // Nil counts as an empty label set and not as a wrong type, so an item without labels still gets
  // an answer from each builder and reader.
  if (v.IsNil()) {
    return labels;
  }
  if (!v.IsMap()) {
    return tmpl::convert::WrongType(v, "map[string]string");
  }
  for (const auto& [key, value] : v.AsMap().items) {
    // Values are not converted: a number 80 under korvane.port is an error, while the string "80"
    // is accepted. The first wrong value ends the conversion, and the labels gathered so far are
    // dropped.
    if (!value.IsString()) {
      return tmpl::convert::WrongType(value, "string");
    }
    labels.emplace(key, value.Str());
  }
  return labels;
}

// Reads the basic authentication label alone, as a list, where getAuth builds the whole
// authentication record. It is not part of SectionFunctions, so a provider that wants it adds it
// under a name of its choice.
tmpl::Function BasicAuth() { return Reader(label::GetFuncSliceString(label::kFrontendAuthBasic)); }

tmpl::Value LabelsValue(const label::Labels& labels) {
  // The labels are copied into a plain std::map, so the value handed to the template holds its own
  // strings and does not follow later changes to the argument.
  return tmpl::NewStringMap(std::map<std::string, std::string>(labels.begin(), labels.end()));
}

// The names are a contract with the text in kBlocks: renaming one here means renaming its calls
// there. The functions from getCircuitBreaker to getBuffering serve v2.backend, the rest
// v2.frontend. The toml* filters that the blocks also use are not in this map.
tmpl::FuncMap SectionFunctions() {
  // Section entries may answer with nothing and are called inside with, whereas the Reader entries
  // at the end fill lines that are written for each frontend. That is why priority, passHostHeader
  // and passTLSCert are given a default here.
  return {
      {"getCircuitBreaker", Section(&label::GetCircuitBreaker)},
      {"getResponseForwarding", Section(&label::GetResponseForwarding)},
      {"getLoadBalancer", Section(&label::GetLoadBalancer)},
      {"getMaxConn", Section(&label::GetMaxConn)},
      {"getHealthCheck", Section(&label::GetHealthCheck)},
      {"getBuffering", Section(&label::GetBuffering)},
      {"getPassTLSClientCert", Section(&label::GetTLSClientCert)},
      {"getAuth", Section(&label::GetAuth)},
      {"getWhiteList", Section(&label::GetWhiteList)},
      {"getRedirect", Section(&label::GetRedirect)},
      {"getErrorPages", Section(&label::GetErrorPages)},
      {"getRateLimit", Section(&label::GetRateLimit)},
      {"getHeaders", Section(&label::GetHeaders)},
      {"getPriority",
       Reader(label::GetFuncInt(label::kFrontendPriority, label::kDefaultFrontendPriority))},
      {"getPassHostHeader", Reader(label::GetFuncBool(label::kFrontendPassHostHeader,
                                                      label::kDefaultFrontendPassHostHeader))},
      {"getPassTLSCert",
       Reader(label::GetFuncBool(label::kFrontendPassTLSCert, label::kDefaultFrontendPassTLSCert))},
      {"getEntryPoints", Reader(label::GetFuncSliceString(label::kFrontendEntryPoints))},
  };
}

// The funcMap is passed on as given. SectionFunctions is not added here, though the blocks call
// its names, so a caller using the blocks includes those entries itself.
base::Result<types::Configuration> GetConfiguration(const BaseProvider& provider,
                                                    std::string_view defaultTemplate,
                                                    const tmpl::FuncMap& funcMap,
                                                    const tmpl::Value& templateObjects) {
  // With a template file named by the provider, the call is forwarded unchanged and the blocks are
  // not put in front, so such a template cannot count on v2.backend or v2.frontend from here.
  if (!provider.Filename.empty()) {
    // The full qualification matters: this function has the same name and parameters, and an
    // unqualified call would find it too.
    return ::korvane::provider::GetConfiguration(provider, defaultTemplate, funcMap,
                                                 templateObjects);
  }
  // Here defaultTemplate is the name of an embedded asset, not template text; an unknown name ends
  // the call with the asset's error before anything is rendered.
  auto text = autogen::gentemplates::Asset(defaultTemplate);
  if (!text) {
    return text.error();
  }
  // The constant is copied because the default template is appended to it. Definitions print
  // nothing by themselves, so having them in front adds no more than blank space to the output,
  // which TOML ignores.
  std::string content(kBlocks);
  content += *text;
  // CreateConfiguration is used instead of GetConfiguration because the template is now finished
  // text and no longer a name to look up.
  return ::korvane::provider::CreateConfiguration(provider, content, funcMap, templateObjects);
}

}  // namespace korvane::provider::layout
