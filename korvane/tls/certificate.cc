#include "korvane/tls/certificate.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <numeric>
#include <sstream>

namespace korvane::tls {

namespace {

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) {
      return out;
    }
    start = pos + 1;
  }
}

}  // namespace

bool FileOrContent::IsPath() const {
  struct stat st;
  return !empty() && ::stat(c_str(), &st) == 0;
}

base::Result<std::string> FileOrContent::Read() const {
  if (!IsPath()) {
    return std::string(*this);
  }
  std::ifstream in(*this, std::ios::binary);
  if (!in) {
    return base::ErrnoError(errno, "open " + std::string(*this));
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) {
    return base::ErrnoError(errno, "read " + std::string(*this));
  }
  return content.str();
}

base::Status FilesOrContents::Set(std::string_view text) {
  for (std::string_view piece : Split(text, ',')) {
    push_back(FileOrContent(std::string(piece)));
  }
  return base::Ok();
}

std::string FilesOrContents::String() const {
  return std::accumulate(begin(), end(), std::string(), [](std::string acc, const auto& f) {
    return acc.empty() ? std::string(f) : acc + "," + f;
  });
}

base::Status Certificates::Set(std::string_view text) {
  for (std::string_view part : Split(text, ';')) {
    auto pieces = Split(part, ',');
    if (pieces.size() != 2) {
      return base::Errorf("bad certificates format: %s", text);
    }
    push_back(Certificate{FileOrContent(std::string(pieces[0])),
                          FileOrContent(std::string(pieces[1]))});
  }
  return base::Ok();
}

std::string Certificates::String() const {
  std::string out;
  for (size_t i = 0; i < size(); i++) {
    if (i > 0) {
      out.push_back(';');
    }
    out += (*this)[i].CertFile + "," + (*this)[i].KeyFile;
  }
  return out;
}

}  // namespace korvane::tls
