// An aligning writer for text tables, with Go's text/tabwriter rules: a tab ends a cell, the
// last cell of a line is not aligned, and a column is as wide as its widest cell (plus padding)
// over each block of consecutive lines that have a cell in it. The help output of the flag
// library and the cluster listings are written through it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base::tabwriter {

class Writer {
 public:
  // Columns are at least `minWidth` wide, then `padding` more than their widest cell; with the
  // pad character '\t' the padding is done with tabs `tabWidth` wide.
  Writer(int minWidth, int tabWidth, int padding, char padChar);

  void Write(std::string_view text);
  // Formats everything written so far (an unterminated last line included) and empties the
  // writer.
  std::string Flush();

 private:
  struct Cell {
    size_t size = 0;   // bytes of text
    size_t width = 0;  // runes of text
  };

  void TerminateCell();
  void Format(size_t line0, size_t line1);
  void WriteLines(size_t line0, size_t line1);
  void WritePadding(size_t textWidth, size_t cellWidth);
  void FlushLines();

  int minWidth_;
  int tabWidth_;
  int padding_;
  char padChar_;

  std::string buf_;  // the text of the cells not yet formatted, without their tabs
  size_t cellStart_ = 0;
  std::vector<std::vector<Cell>> lines_{{}};
  std::vector<size_t> widths_;  // of the columns being formatted
  size_t pos_ = 0;              // read position in buf_ while formatting
  std::string out_;
};

}  // namespace base::tabwriter
