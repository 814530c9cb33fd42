// The edition's logger for the engine's log facade: an entry of the process-wide structured
// logger whose fatal calls do not end the process but log at the panic level, with the prefix
// below, and throw base::FatalPanic; the task that made the call ends, the process goes on.
#pragma once

#include <string_view>

#include "korvane/log/log.h"

namespace quorvessa::types {

// Controllers look for it in the text of a panic they catch.
inline constexpr std::string_view kFatalPrefix = "Error during Quorvessa execution: ";

class QuorvessaEntry final : public korvane::log::StructuredEntry {
 public:
  explicit QuorvessaEntry(logging::Entry entry) : StructuredEntry(std::move(entry)) {}

  // Fatalf logs kFatalPrefix + format; Fatal and Fatalln log kFatalPrefix as their first value.
  void Log(logging::Level level, logging::Style style, std::string_view format,
           logging::Args args) const override;
  // Entries with fields keep the fatal behaviour.
  korvane::log::Entry WithFields(const korvane::log::Fields& fields) const override;

  QuorvessaEntry WithTime(logging::Entry::Clock::time_point t) const {
    return QuorvessaEntry(entry_.WithTime(t));
  }
  // A pipe whose lines are logged at the info level.
  std::shared_ptr<logging::PipeWriter> Writer() const { return WriterLevel(logging::Level::kInfo); }
};

}  // namespace quorvessa::types
