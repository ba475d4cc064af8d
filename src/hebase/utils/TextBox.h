#ifndef VOSTRINE_HEBASE_UTILS_TEXTBOX_H
#define VOSTRINE_HEBASE_UTILS_TEXTBOX_H

#include "hebase/utils/Printable.h"

#include <ostream>
#include <string>
#include <vector>

namespace vostrine {

/// A block of text rows of equal width, printable side by side with others.
class TextBox : public Printable
{
public:
  /// Rows are the lines of text; a final line feed adds no empty row.
  explicit TextBox(const std::string& text);
  explicit TextBox(const std::vector<std::string>& rows);

  /// Replaces the rows, padding each with blanks to the longest.
  void init(const std::vector<std::string>& rows);

  /// Frames the box with '|' on both sides and "+---+" lines above and below.
  void addBorder();

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Prints the boxes side by side, each under its title, spacing blanks apart.
  static void printRow(std::ostream& out,
                       const std::vector<std::string>& titles,
                       const std::vector<TextBox>& boxes,
                       int spacing);

  const std::vector<std::string>& getLines() const { return lines; }
  int getWidth() const { return width; }
  int getNumRows() const { return numRows; }

private:
  std::vector<std::string> lines;
  int width = 0;
  int numRows = 0;
};

} // namespace vostrine

#endif
