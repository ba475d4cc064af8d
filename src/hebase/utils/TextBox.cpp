/*
 * Holds text as rows padded to one width and prints them alone, framed, or beside other boxes.
 * Both constructors go through init, which sets the rows, width and row count together; addBorder
 * must keep the three in step, because printRow lays out its output from them.
 */
#include "hebase/utils/TextBox.h"

#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

namespace vostrine {

namespace {

// Empty lines inside the text are kept: "a\n\nb\n" gives three rows, and an empty text gives none.
std::vector<std::string> splitLines(const std::string& text)
{
  std::vector<std::string> rows;
  std::istringstream in(text);
  std::string row;
  while (std::getline(in, row))
    rows.push_back(row);
  return rows;
}

void printGap(std::ostream& out, int spacing)
{
  // A negative count would convert to a huge string length, so it prints nothing, like zero.
  if (spacing >= 1)
    out << std::string(spacing, ' ');
}

} // namespace

TextBox::TextBox(const std::string& text) { init(splitLines(text)); }

TextBox::TextBox(const std::vector<std::string>& rows) { init(rows); }

void TextBox::init(const std::vector<std::string>& rows)
{
  lines = rows;
  numRows = static_cast<int>(lines.size());
  size_t longest = 0;
  for (const std::string& row : lines)
    longest = std::max(longest, row.size());
  // Width counts bytes, not displayed characters. Rows "ab" and "abcd" both end up 4 wide.
  width = static_cast<int>(longest);
  for (std::string& row : lines)
    row.resize(longest, ' ');
}

void TextBox::addBorder()
{
  for (std::string& row : lines)
    row = "|" + row + "|";
  // Uses the width before it grows: at width 3 the frame is "+---+", 5 long, matching the rows
  // with their bars. A second call adds another frame outside the first.
  const std::string frame = "+" + std::string(width, '-') + "+";
  lines.insert(lines.begin(), frame);
  lines.push_back(frame);
  width += 2;
  numRows += 2;
}

void TextBox::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << std::endl;
  for (const std::string& row : lines)
    out << row << std::endl;
}

void TextBox::printRow(std::ostream& out,
                       const std::vector<std::string>& titles,
                       const std::vector<TextBox>& boxes,
                       int spacing)
{
  always_assert_msg(titles.size() == boxes.size(), "boxes and titles do not match");
  {
    StreamFormatGuard guard(out);
    for (size_t i = 0; i < boxes.size(); ++i) {
      if (i > 0)
        printGap(out, spacing);
      // setw is a minimum, so a title longer than its box is printed whole and pushes later titles
      // right.
      out << std::left << std::setw(boxes[i].width) << titles[i];
    }
  }
  out << std::endl;

  // The tallest box sets the number of lines: boxes of 2 and 3 rows print 3.
  int rowCount = 0;
  for (const TextBox& box : boxes)
    rowCount = std::max(rowCount, box.numRows);
  for (int r = 0; r < rowCount; ++r) {
    for (size_t i = 0; i < boxes.size(); ++i) {
      if (i > 0)
        printGap(out, spacing);
      // A shorter box leaves no fill: later boxes shift left on its missing rows.
      if (r < boxes[i].numRows)
        out << boxes[i].lines[r];
    }
    out << std::endl;
  }
}

} // namespace vostrine
