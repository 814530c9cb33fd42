#include "korvane/provider/acme/provider.h"

#include "korvane/log/log.h"

namespace korvane::provider::acme {

namespace {
constexpr std::string_view kDefaultKeyType = "4096";
}  // namespace

clients::acme::PrivateKey Account::GetPrivateKey() const {
  auto key = clients::acme::PrivateKey::FromPKCS1DER(
      std::string_view(reinterpret_cast<const char*>(PrivateKey.data()), PrivateKey.size()));
  if (!key) {
    log::Errorf("Cannot unmarshal the private key of the ACME account %s", Email);
    return {};
  }
  return *key;
}

base::Result<Account> NewAccount(std::string_view email, std::string_view keyType) {
  auto key = clients::acme::PrivateKey::Generate(clients::acme::KeyType::RSA4096);
  if (!key) {
    return key.error();
  }
  auto der = key->PKCS1DER();
  if (!der) {
    return der.error();
  }
  Account a;
  a.Email = std::string(email);
  a.PrivateKey = reflect::Bytes(der->begin(), der->end());
  a.KeyType = GetKeyType(keyType);
  return a;
}

std::string GetKeyType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {{"EC256", "P256"},
                                                                             {"EC384", "P384"},
                                                                             {"RSA2048", "2048"},
                                                                             {"RSA4096", "4096"},
                                                                             {"RSA8192", "8192"}};
  for (const auto& [n, v] : kTypes) {
    if (n == name) {
      return std::string(v);
    }
  }
  if (name.empty()) {
    log::Infof("The key type is empty. Use default key type %v.", kDefaultKeyType);
  } else {
    log::Infof("Unable to determine key type value %q. Use default key type %v.", name,
               kDefaultKeyType);
  }
  return std::string(kDefaultKeyType);
}

}  // namespace korvane::provider::acme
