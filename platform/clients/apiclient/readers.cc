/*
 * Cuts byte streams into JSON objects and server-sent events, one character at a time. The parse
 * state lives in members, so a piece may end inside an escape or between "\r" and "\n" and the
 * next Feed carries on from there. Feed returns the items that its piece completed; once a bound
 * is passed it returns an error in place of them.
 */
#include "platform/clients/apiclient/readers.h"

namespace apiclient {

base::Result<std::vector<std::string>> JSONObjectReader::Feed(std::string_view data) {
  std::vector<std::string> out;
  for (char c : data) {
    if (depth_ == 0) {
      if (c != '{' && c != '[') {
        continue;  // whitespace and keep-alives between objects
      }
      cur_.clear();
    }
    cur_.push_back(c);
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
    } else if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) {
        out.push_back(std::move(cur_));
        cur_.clear();
      }
    }
    // A closing bracket has already emptied cur_, so only an unfinished object is measured: with a
    // bound of 16, a 17-byte object passes if its last byte closes it.
    if (max_ > 0 && cur_.size() > max_) {
      return base::Error("stream object larger than " + std::to_string(max_) + " bytes");
    }
  }
  return out;
}

base::Result<std::vector<ServerSentEvent>> SSEReader::Feed(std::string_view data) {
  std::vector<ServerSentEvent> out;
  for (char c : data) {
    if (afterCR_) {
      afterCR_ = false;
      if (c == '\n') {
        continue;  // the second half of "\r\n"
      }
    }
    if (c == '\r' || c == '\n') {
      // A "\r" ends the line at once instead of waiting to see whether "\n" follows, which might
      // come only in a later Feed.
      afterCR_ = c == '\r';
      Line(line_, out);
      line_.clear();
      continue;
    }
    line_.push_back(c);
    if (line_.size() > max_) {
      return base::Error("event stream line longer than " + std::to_string(max_) + " bytes");
    }
  }
  return out;
}

void SSEReader::Line(std::string_view line, std::vector<ServerSentEvent>& out) {
  if (line.empty()) {
    if (hasData_) {
      if (ev_.Event.empty()) {
        ev_.Event = "message";
      }
      out.push_back(std::move(ev_));
    }
    // Runs for events without data too, so that their type or id does not leak into the next
    // event.
    ev_ = ServerSentEvent{};
    hasData_ = false;
    return;
  }
  if (line.front() == ':') {
    return;
  }
  std::string_view field = line;
  std::string_view value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) {
      value.remove_prefix(1);
    }
  }
  if (field == "event") {
    ev_.Event = std::string(value);
  } else if (field == "data") {
    // Tests the flag and not Data itself, so an empty first data line still gets its newline.
    if (hasData_) {
      ev_.Data.push_back('\n');
    }
    ev_.Data.append(value);
    hasData_ = true;
  } else if (field == "id") {
    ev_.ID = std::string(value);
  }
}

}  // namespace apiclient
