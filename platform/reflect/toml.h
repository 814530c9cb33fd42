// TOML into described records: the static configuration file and the output of provider
// templates. Keys match the TOML tag or field name exactly or else ignoring case (promoted
// through embedded records), unknown keys are ignored, tables fill records, sections and maps in
// place, arrays replace lists, and text types read any scalar through its text (a bare integer
// duration is seconds).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/reflect/reflect.h"

namespace reflect {

base::Status UnmarshalTOML(std::string_view data, Value v);

// A key of a TOML document: its dotted name as written and the TOML type of its value ("table",
// "array", "string", "integer", "float", "boolean", "date", "time", "date-time").
struct TOMLKey {
  std::string name;
  std::string type;
};
// Every key of the document, tables and the keys inside them, in the order of the file (a table
// before the keys below it).
base::Result<std::vector<TOMLKey>> TOMLKeys(std::string_view data);

template <class T>
requires(!std::is_same_v<T, Value>) base::Status UnmarshalTOML(std::string_view data, T& v) {
  return UnmarshalTOML(data, ValueOf(v));
}

}  // namespace reflect
