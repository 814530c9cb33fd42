#include "korvane/provider/secrets.h"

#include <gtest/gtest.h>

namespace korvane::provider {
namespace {

TEST(MaskSecrets, PrivateKeysAndUserEntries) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      // Key contents, whatever the key type; certificates stay readable.
      {"keyFile = \"\"\"\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE "
       "KEY-----\n\"\"\"\n",
       "keyFile = \"\"\"\nxxxx\n\"\"\"\n"},
      {"key = \"-----BEGIN PRIVATE KEY-----\\nMIIE\\n-----END PRIVATE KEY-----\\n\"",
       "key = \"xxxx\\n\""},
      {"certFile = \"\"\"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\"\"\"",
       "certFile = \"\"\"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\"\"\""},
      {"a = \"-----BEGIN EC PRIVATE KEY-----\nno end", "a = \"xxxx"},
      // The entries of basic and digest authentication and the older user list.
      {"users = [\"test:$apr1$H6uskkkW$IgXLP6ewTrSuBkTrqE8wj/\", \"u2:hash\"]\nremoveHeader = "
       "true\n",
       "users = [\"xxxx\", \"xxxx\"]\nremoveHeader = true\n"},
      {"  Users = [\n    \"a:realm:h\",\n    \"b:realm:h\",\n  ]\n  usersFile = \"/etc/u\"",
       "  Users = [\n    \"xxxx\",\n    \"xxxx\",\n  ]\n  usersFile = \"/etc/u\""},
      {"basicAuth = ['x:y']\nbackend = \"b\"", "basicAuth = ['xxxx']\nbackend = \"b\""},
      {"\"users\" = [\"x:y\"]", "\"users\" = [\"xxxx\"]"},
      {"auth = { basic = { users = [\"x:y\"], removeHeader = true } }",
       "auth = { basic = { users = [\"xxxx\"], removeHeader = true } }"},
      // A template's actions are no values yet; words inside strings or actions are no keys.
      {"users = [{{ range .Users }}\n\"{{ . }}\",\n{{- end }}]",
       "users = [{{ range .Users }}\n\"{{ . }}\",\n{{- end }}]"},
      {"rule = \"Host:users = [\\\"x\\\"]\"", "rule = \"Host:users = [\\\"x\\\"]\""},
      {"{{ $users := \"a\" }} # users = [\"x\"]", "{{ $users := \"a\" }} # users = [\"x\"]"},
      {"users = [\"esc\\\"aped\", \"two\"] # users", "users = [\"xxxx\", \"xxxx\"] # users"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskSecrets(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace korvane::provider
