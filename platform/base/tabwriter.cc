#include "platform/base/tabwriter.h"

#include <algorithm>

#include "platform/base/utf8.h"

namespace base::tabwriter {

Writer::Writer(int minWidth, int tabWidth, int padding, char padChar)
    : minWidth_(minWidth), tabWidth_(tabWidth), padding_(padding), padChar_(padChar) {}

void Writer::TerminateCell() {
  std::string_view text = std::string_view(buf_).substr(cellStart_);
  lines_.back().push_back({text.size(), utf8::RuneCount(text)});
  cellStart_ = buf_.size();
}

void Writer::Write(std::string_view text) {
  for (char c : text) {
    if (c != '\t' && c != '\n') {
      buf_.push_back(c);
      continue;
    }
    TerminateCell();
    if (c == '\n') {
      size_t cells = lines_.back().size();
      lines_.emplace_back();
      // A line of one cell cannot widen a column (the last cell of a line is never aligned),
      // so it ends the block: what came before is formatted on its own.
      if (cells == 1) {
        FlushLines();
      }
    }
  }
}

std::string Writer::Flush() {
  if (buf_.size() > cellStart_) {
    TerminateCell();
  }
  FlushLines();
  return std::move(out_);
}

void Writer::FlushLines() {
  pos_ = 0;
  Format(0, lines_.size());
  buf_.clear();
  cellStart_ = 0;
  lines_.assign(1, {});
  widths_.clear();
}

// Go's algorithm: find the block of lines that have a cell in the next column, size that
// column over the block, and format the columns to its right within the block the same way.
void Writer::Format(size_t line0, size_t line1) {
  size_t column = widths_.size();
  for (size_t current = line0; current < line1; current++) {
    if (column + 1 >= lines_[current].size()) {
      continue;
    }
    WriteLines(line0, current);
    line0 = current;
    size_t width = static_cast<size_t>(std::max(minWidth_, 0));
    for (; current < line1; current++) {
      const auto& line = lines_[current];
      if (column + 1 >= line.size()) {
        break;
      }
      width = std::max(width, line[column].width + static_cast<size_t>(padding_));
    }
    widths_.push_back(width);
    Format(line0, current);
    widths_.pop_back();
    line0 = current;
  }
  WriteLines(line0, line1);
}

void Writer::WriteLines(size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; i++) {
    const auto& line = lines_[i];
    for (size_t j = 0; j < line.size(); j++) {
      const Cell& c = line[j];
      out_.append(buf_, pos_, c.size);
      pos_ += c.size;
      if (j < widths_.size()) {
        WritePadding(c.width, widths_[j]);
      }
    }
    // The last line is the one still open: it has no line break yet.
    if (i + 1 < lines_.size()) {
      out_.push_back('\n');
    }
  }
}

void Writer::WritePadding(size_t textWidth, size_t cellWidth) {
  if (padChar_ == '\t') {
    if (tabWidth_ <= 0) {
      return;
    }
    size_t tab = static_cast<size_t>(tabWidth_);
    cellWidth = (cellWidth + tab - 1) / tab * tab;
    out_.append((cellWidth - textWidth + tab - 1) / tab, '\t');
    return;
  }
  out_.append(cellWidth - textWidth, padChar_);
}

}  // namespace base::tabwriter
