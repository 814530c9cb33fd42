/*
 * Renders a request as one JSON object and puts it on debug lines at both ends of a ServeTrace's
 * life. DumpHttpRequest copies the request into a SerializableHttpRequest, and ToJson writes that
 * copy out by hand in a fixed key order. Header masking happens during the copy, so ToJson prints
 * whatever header values it is given. The Append helpers build one shared string from left to
 * right, and commas depend on its last character, so a value must directly follow its key.
 */
#include "druvel/utils/dumpreq.h"

#include <string_view>

#include "druvel/utils/logfields.h"
#include "platform/base/utf8.h"

namespace druvel::utils {

namespace {

// Headers whose values are never written. Beyond the standard credentials, the two headers
// that API gateways most often carry keys in.
constexpr std::string_view kMasked[] = {"Authorization", "Proxy-Authorization", "Cookie",
                                        "X-Api-Key", "X-Auth-Token"};

// A JSON string as Go's encoder writes it: HTML-significant characters and the JavaScript line
// separators escaped, invalid UTF-8 replaced.
void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!s.empty()) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative, pass the
    // ASCII test below and index kHex out of range.
    const auto c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      s.remove_prefix(1);
      continue;
    }
    const auto [r, width] = base::utf8::DecodeRune(s);
    // The width tells a broken byte from a real U+FFFD in the input, which decodes to the same
    // rune but is three bytes long and is copied unchanged below. Only the one bad byte is
    // dropped, so decoding resumes at the next.
    if (r == base::utf8::kRuneError && width == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, width));
    }
    s.remove_prefix(width);
  }
  out.push_back('"');
}

void AppendKey(std::string& out, std::string_view key) {
  // A comma is due unless the object has just been opened. This works because no value written
  // here ends in '{': strings end in a quote, and an absent or present user ends in "null" or
  // "{}". The string must not be empty when this is called.
  if (out.back() != '{') {
    out.push_back(',');
  }
  AppendString(out, key);
  out.push_back(':');
}

void AppendURL(std::string& out, const http::URL& u) {
  out.push_back('{');
  AppendKey(out, "Scheme");
  AppendString(out, u.Scheme);
  AppendKey(out, "Opaque");
  AppendString(out, u.Opaque);
  AppendKey(out, "User");
  // The empty object still shows that the URL carried user information, as opposed to null for
  // none.
  out += u.User ? "{}" : "null";  // who the user is and the password stay out of logs
  AppendKey(out, "Host");
  AppendString(out, u.Host);
  AppendKey(out, "Path");
  AppendString(out, u.Path);
  AppendKey(out, "RawPath");
  AppendString(out, u.RawPath);
  AppendKey(out, "ForceQuery");
  out += u.ForceQuery ? "true" : "false";
  AppendKey(out, "RawQuery");
  AppendString(out, u.RawQuery);
  AppendKey(out, "Fragment");
  AppendString(out, u.Fragment);
  out.push_back('}');
}

}  // namespace

std::string SerializableHttpRequest::ToJson() const {
  std::string out = "{";
  AppendKey(out, "Method");
  AppendString(out, Method);
  AppendKey(out, "URL");
  AppendURL(out, URL);
  AppendKey(out, "Proto");
  AppendString(out, Proto);
  AppendKey(out, "ProtoMajor");
  out += std::to_string(ProtoMajor);
  AppendKey(out, "ProtoMinor");
  out += std::to_string(ProtoMinor);
  AppendKey(out, "Header");
  out.push_back('{');
  // The map iterates in byte order of the names, so the output does not depend on the order in
  // which the headers arrived.
  for (const auto& [name, values] : Header) {
    AppendKey(out, name);
    out.push_back('[');
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) {
        out.push_back(',');
      }
      AppendString(out, values[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
  AppendKey(out, "ContentLength");
  out += std::to_string(ContentLength);
  AppendKey(out, "TransferEncoding");
  out += "null";
  AppendKey(out, "Host");
  AppendString(out, Host);
  for (std::string_view key : {"Form", "PostForm", "MultipartForm", "Trailer"}) {
    AppendKey(out, key);
    out += "null";
  }
  AppendKey(out, "RemoteAddr");
  AppendString(out, RemoteAddr);
  AppendKey(out, "RequestURI");
  AppendString(out, RequestURI);
  AppendKey(out, "TLS");
  out += "null";
  out.push_back('}');
  return out;
}

std::string DumpHttpRequest(const http::Request* r) {
  if (r == nullptr) {
    return "null";
  }
  SerializableHttpRequest s{.Method = r->Method(),
                            .URL = r->URL(),
                            .Proto = r->Proto(),
                            .ProtoMajor = r->ProtoMajor(),
                            .ProtoMinor = r->ProtoMinor(),
                            .ContentLength = r->ContentLength,
                            .Host = r->Host(),
                            .RemoteAddr = r->RemoteAddr,
                            .RequestURI = r->RequestURI()};
  for (std::string_view key : r->Header.Keys()) {
    // Spellings of one name share this canonical entry, so "x-api-key" and "X-Api-Key" give a
    // single JSON key.
    std::vector<std::string>& values = s.Header[http::CanonicalHeaderKey(key)];
    if (!values.empty()) {
      continue;  // the same name in another spelling: its values are in already
    }
    bool masked = false;
    for (std::string_view m : kMasked) {
      masked = masked || http::EqualFold(key, m);
    }
    if (masked) {
      // One placeholder stands for the whole header, however many values it has. It also makes the
      // entry non-empty, so another spelling of the name is skipped above.
      values = {"xxxx"};
      continue;
    }
    r->Header.ForEachValue(key, [&](std::string_view v) { values.emplace_back(v); });
  }
  return s.ToJson();
}

// Keeps a reference to the request and a view of the prefix, so both must outlive the trace. The
// level is read once here: a trace begun below debug level writes no closing line even if the
// level changes meanwhile.
ServeTrace::ServeTrace(std::string_view prefix, const http::Request& r)
    : prefix_(prefix), r_(r), enabled_(DebugEnabled()) {
  if (enabled_) {
    DebugWithFields(std::string(prefix_) + "begin ServeHttp on request",
                    {{"Request", DumpHttpRequest(r_)}});
  }
}

// Dumps the request afresh, so changes made to it while it was being served show up in the closing
// line.
ServeTrace::~ServeTrace() {
  if (enabled_) {
    DebugWithFields(std::string(prefix_) + "completed ServeHttp on request",
                    {{"Request", DumpHttpRequest(r_)}});
  }
}

}  // namespace druvel::utils
