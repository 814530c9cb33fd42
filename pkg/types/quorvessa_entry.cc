/*
 * Gives fatal calls a path of their own: render the message with the prefix, log it, then throw
 * it; other levels go straight to the base entry.
 */
#include "pkg/types/quorvessa_entry.h"

#include <vector>

#include "platform/base/panic.h"

namespace quorvessa::types {

void QuorvessaEntry::Log(logging::Level level, logging::Style style, std::string_view format,
                         logging::Args args) const {
  if (level != logging::Level::kFatal) {
    StructuredEntry::Log(level, style, format, args);
    return;
  }
  std::string message;
  if (style == logging::Style::kPrintf) {
    message = logging::Render(style, std::string(kFatalPrefix) + std::string(format), args);
  } else {
    // Without a format the prefix has to be an argument, placed first so that the style's own
    // spacing applies.
    std::vector<base::fmt_internal::Arg> all;
    all.reserve(args.size() + 1);
    all.push_back(base::fmt_internal::MakeArg(kFatalPrefix));
    all.insert(all.end(), args.begin(), args.end());
    message = logging::Render(style, {}, all);
  }
  // Must come before the throw, which moves the message away.
  entry_.Write(logging::Level::kPanic, message);
  throw base::FatalPanic(std::move(message));
}

korvane::log::Entry QuorvessaEntry::WithFields(const korvane::log::Fields& fields) const {
  return korvane::log::Entry(std::make_shared<const QuorvessaEntry>(entry_.WithFields(fields)));
}

}  // namespace quorvessa::types
