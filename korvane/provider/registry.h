// The providers that sections of the static configuration start, by section name. Each
// provider's room adds its own with a Register function of its own (register.h beside its
// provider); the configuration's provider aggregator builds, in the order they were added, the
// providers whose section is present.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace korvane::provider {

class Provider;

class Registry {
 public:
  struct Entry {
    std::string section;             // the field of the static configuration
    const std::type_info* settings;  // the record the section holds
    std::function<std::shared_ptr<Provider>(const void* settings)> make;
  };

  // `make` builds the provider of section `section` from its record.
  template <class Settings, class Make>
  void Add(std::string section, Make make) {
    entries_.push_back(Entry{std::move(section), &typeid(Settings),
                             [make = std::move(make)](const void* settings) {
                               return make(*static_cast<const Settings*>(settings));
                             }});
  }

  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace korvane::provider
