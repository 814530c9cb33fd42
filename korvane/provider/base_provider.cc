#include "korvane/provider/base_provider.h"

#include "korvane/autogen/gentemplates/gentemplates.h"
#include "korvane/log/log.h"
#include "korvane/provider/provider.h"
#include "korvane/provider/secrets.h"
#include "korvane/provider/toml_safe.h"
#include "platform/base/file.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/reflect/toml.h"
#include "platform/tmpl/funcs.h"
#include "platform/tmpl/template.h"

namespace korvane::provider {

namespace {

// The generic library, then the functions every provider template may rely on (the three
// helpers and the TOML output checks), then the provider's own, each replacing an earlier one of
// the same name.
tmpl::FuncMap BuildFuncMap(const tmpl::FuncMap& providerFuncs) {
  tmpl::FuncMap funcs = tmpl::GenericFunctions();
  funcs["tolower"] = tmpl::Func([](std::string_view s) { return base::strings::ToLower(s); });
  funcs["normalize"] = tmpl::Func([](std::string_view name) { return Normalize(name); });
  funcs["split"] =
      tmpl::Func([](std::string_view sep, std::string_view s) { return split(sep, s); });
  funcs.merge(TOMLSafeFunctions());
  for (const auto& [name, fn] : providerFuncs) {
    funcs[name] = fn;
  }
  return funcs;
}

base::Result<std::string> getTemplateContent(const BaseProvider& provider,
                                             std::string_view defaultTemplate) {
  if (!provider.Filename.empty()) {
    return base::ReadFile(provider.Filename);
  }
  if (defaultTemplate.ends_with(".tmpl")) {
    auto text = autogen::gentemplates::Asset(defaultTemplate);
    if (!text) {
      return text.error();
    }
    return std::string(*text);
  }
  return std::string(defaultTemplate);
}

}  // namespace

base::Result<types::Configuration> GetConfiguration(const BaseProvider& provider,
                                                    std::string_view defaultTemplate,
                                                    const tmpl::FuncMap& funcMap,
                                                    const tmpl::Value& templateObjects) {
  auto content = getTemplateContent(provider, defaultTemplate);
  if (!content) {
    return content.error();
  }
  return CreateConfiguration(provider, *content, funcMap, templateObjects);
}

base::Result<types::Configuration> CreateConfiguration(const BaseProvider& provider,
                                                       std::string_view tmplContent,
                                                       const tmpl::FuncMap& funcMap,
                                                       const tmpl::Value& templateObjects) {
  tmpl::Template t(provider.Filename);
  t.Funcs(BuildFuncMap(funcMap));
  if (auto parsed = t.Parse(tmplContent); !parsed) {
    return parsed.error();
  }
  auto rendered = t.Execute(templateObjects);
  if (!rendered) {
    return rendered.error();
  }
  if (provider.DebugLogGeneratedTemplate && log::Current().IsLevelEnabled(log::Level::kDebug)) {
    log::Debugf("Template content: %s", MaskSecrets(tmplContent));
    log::Debugf("Rendering results: %s", MaskSecrets(*rendered));
  }
  return DecodeConfiguration(*rendered);
}

base::Result<types::Configuration> DecodeConfiguration(std::string_view content) {
  types::Configuration configuration;
  if (auto decoded = reflect::UnmarshalTOML(content, configuration); !decoded) {
    return decoded.error();
  }
  return configuration;
}

}  // namespace korvane::provider
