#include "korvane/provider/secrets.h"

#include <algorithm>

#include "platform/base/strings.h"

namespace korvane::provider {

namespace {

constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemEnd = "-----END ";
constexpr std::string_view kPemKeyLabelEnd = "PRIVATE KEY-----";

std::string MaskPrivateKeys(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t begin = text.find(kPemBegin, pos);
    if (begin == std::string_view::npos) {
      break;
    }
    size_t labelEnd = text.find("-----", begin + kPemBegin.size());
    size_t lineEnd = text.find('\n', begin);
    // The label must end on the BEGIN line with "PRIVATE KEY-----".
    if (labelEnd == std::string_view::npos ||
        (lineEnd != std::string_view::npos && labelEnd > lineEnd) ||
        !text.substr(0, labelEnd + 5).ends_with(kPemKeyLabelEnd)) {
      out.append(text.substr(pos, begin + kPemBegin.size() - pos));
      pos = begin + kPemBegin.size();
      continue;
    }
    out.append(text.substr(pos, begin - pos));
    out.append(kSecretMask);
    size_t end = text.find(kPemEnd, labelEnd);
    size_t endLabel = end == std::string_view::npos ? end : text.find(kPemKeyLabelEnd, end);
    // Without its END line the rest of the text may still be key material.
    if (endLabel == std::string_view::npos) {
      return out;
    }
    pos = endLabel + kPemKeyLabelEnd.size();
  }
  out.append(text.substr(pos));
  return out;
}

bool IsBareKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool IsCredentialKey(std::string_view key) {
  return base::strings::EqualFold(key, "users") || base::strings::EqualFold(key, "basicAuth");
}

// Scans TOML that may hold template actions, copying it to `out_` and masking the strings of
// credential values.
class Masker {
 public:
  explicit Masker(std::string_view text) : in_(text) { out_.reserve(text.size()); }

  std::string Run() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (StartsWith("{{")) {
        CopyAction();
      } else if (c == '#') {
        CopyUntil('\n');
      } else if (c == '"' || c == '\'') {
        std::string_view content = CopyString(false);
        if (FollowedByEquals() && IsCredentialKey(content)) {
          MaskValue();
        }
      } else if (IsBareKeyChar(c)) {
        size_t start = pos_;
        while (pos_ < in_.size() && IsBareKeyChar(in_[pos_])) {
          pos_++;
        }
        std::string_view key = in_.substr(start, pos_ - start);
        out_.append(key);
        if (FollowedByEquals() && IsCredentialKey(key)) {
          MaskValue();
        }
      } else {
        out_.push_back(c);
        pos_++;
      }
    }
    return std::move(out_);
  }

 private:
  bool StartsWith(std::string_view s) const { return in_.substr(pos_).starts_with(s); }

  void CopyUntil(char stop) {
    size_t end = in_.find(stop, pos_);
    end = end == std::string_view::npos ? in_.size() : end;
    out_.append(in_.substr(pos_, end - pos_));
    pos_ = end;
  }

  void CopyAction() {
    size_t end = in_.find("}}", pos_ + 2);
    end = end == std::string_view::npos ? in_.size() : end + 2;
    out_.append(in_.substr(pos_, end - pos_));
    pos_ = end;
  }

  // Copies the string literal at pos_ (basic or literal, one-line or multi-line) and returns its
  // raw content; with `mask` the content is replaced, unless it holds a template action (then it
  // is no value yet).
  std::string_view CopyString(bool mask) {
    const char quote = in_[pos_];
    const std::string triple(3, quote);
    const bool multi = StartsWith(triple);
    const size_t open = multi ? 3 : 1;
    const size_t start = pos_ + open;
    size_t end = start;
    while (end < in_.size()) {
      char c = in_[end];
      if (quote == '"' && c == '\\') {
        end += 2;
        continue;
      }
      if (!multi && c == '\n') {
        break;  // an unclosed one-line string ends with its line
      }
      if (c == quote && (!multi || in_.substr(end).starts_with(triple))) {
        break;
      }
      end++;
    }
    end = std::min(end, in_.size());
    std::string_view content = in_.substr(start, end - start);
    size_t close = end < in_.size() && in_[end] == quote ? end + open : end;
    out_.append(in_.substr(pos_, open));
    if (mask && content.find("{{") == std::string_view::npos) {
      out_.append(kSecretMask);
    } else {
      out_.append(content);
    }
    out_.append(in_.substr(end, close - end));
    pos_ = close;
    return content;
  }

  bool FollowedByEquals() const {
    size_t p = pos_;
    while (p < in_.size() && (in_[p] == ' ' || in_[p] == '\t')) {
      p++;
    }
    return p < in_.size() && in_[p] == '=';
  }

  // Copies a value after its key, masking its strings: a string, or an array up to its closing
  // bracket; template actions are copied as they are.
  void MaskValue() {
    while (pos_ < in_.size() && in_[pos_] != '=') {
      out_.push_back(in_[pos_++]);
    }
    if (pos_ < in_.size()) {
      out_.push_back(in_[pos_++]);
    }
    int depth = 0;
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (StartsWith("{{")) {
        CopyAction();
      } else if (c == '"' || c == '\'') {
        CopyString(true);
        if (depth == 0) {
          return;
        }
      } else if (c == '[') {
        depth++;
        out_.push_back(c);
        pos_++;
      } else if (c == ']') {
        out_.push_back(c);
        pos_++;
        if (--depth <= 0) {
          return;
        }
      } else if (c == '#') {
        CopyUntil('\n');
      } else if (depth == 0 && (c == '\n' || c == ',' || c == '}')) {
        return;
      } else {
        out_.push_back(c);
        pos_++;
      }
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::string out_;
};

}  // namespace

std::string MaskSecrets(std::string_view text) {
  std::string keysMasked = MaskPrivateKeys(text);
  return Masker(keysMasked).Run();
}

}  // namespace korvane::provider
