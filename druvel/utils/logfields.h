// Debug and warning lines that carry fields ("Request", "ForwardURL"), and the level check that
// guards building them: request dumps cost nothing below debug level.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace druvel::utils {

struct LogField {
  std::string_view Key;
  std::string Value;
};

// Whether debug lines are written; build expensive fields only when it is true.
bool DebugEnabled();
void DebugWithFields(std::string_view message, std::initializer_list<LogField> fields);

}  // namespace druvel::utils
