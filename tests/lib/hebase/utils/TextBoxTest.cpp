/*
 * Checks a text box that splits text into lines, pads them to one width, can frame them and can
 * print several boxes next to each other under titles. The expected values are exact strings with
 * their trailing blanks, since the padding is part of what is tested. The last tests look at the
 * caller's stream: its alignment setting survives the printing, and a refused call writes nothing
 * to it.
 */
#include "hebase/utils/TextBox.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>

using namespace vostrine;
using vostrine::testing::expectAssertion;

TEST(TextBoxTest, RowsArePaddedToTheLongest)
{
  struct Case
  {
    std::string text;
    std::vector<std::string> rows;
  };
  // A newline ends a row and does not start another, so a trailing one adds nothing. That makes
  // "\n" one row of width 0, while the empty text has no row at all.
  const Case cases[] = {
      {"ab\ncde", {"ab ", "cde"}},
      {"ab\ncde\n", {"ab ", "cde"}},
      {"", {}},
      {"\n", {""}},
      {"a\n\nbb", {"a ", "  ", "bb"}},
  };
  for (const Case& c : cases) {
    const TextBox box(c.text);
    EXPECT_EQ(box.getLines(), c.rows) << c.text;
    EXPECT_EQ(box.getNumRows(), static_cast<int>(c.rows.size()));
    EXPECT_EQ(box.getWidth(), c.rows.empty() ? 0 : static_cast<int>(c.rows[0].size()));
  }
  EXPECT_EQ(TextBox(std::vector<std::string>{"x", "yyyy"}).getLines(),
            (std::vector<std::string>{"x   ", "yyyy"}));
}

TEST(TextBoxTest, BorderFramesTheRows)
{
  TextBox box("ab\ncde");
  box.addBorder();
  EXPECT_EQ(box.getLines(), (std::vector<std::string>{"+---+", "|ab |", "|cde|", "+---+"}));
  EXPECT_EQ(box.getWidth(), 5);
  EXPECT_EQ(box.getNumRows(), 4);

  TextBox empty("");
  empty.addBorder();
  EXPECT_EQ(empty.getLines(), (std::vector<std::string>{"++", "++"}));
  EXPECT_EQ(empty.getWidth(), 2);
}

TEST(TextBoxTest, DebugPrint)
{
  const TextBox box("ab\ncde");
  EXPECT_EQ(box.toString(VERBOSITY_NONE), "");
  EXPECT_EQ(box.toString(VERBOSITY_LOW), "ab \ncde\n");
  std::ostringstream out;
  box.debugPrint("T", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "T\nab \ncde\n");
}

TEST(TextBoxTest, PrintRowPlacesBoxesSideBySide)
{
  const std::vector<TextBox> boxes = {TextBox("ab\ncde"), TextBox("x")};
  const std::vector<std::string> titles = {"A", "Long title"};
  struct Case
  {
    int spacing;
    const char* expected;
  };
  // A longer title prints whole; the shorter box leaves no fill on its missing rows.
  const Case cases[] = {
      {2, "A    Long title\nab   x\ncde  \n"},
      {0, "A  Long title\nab x\ncde\n"},
      {-3, "A  Long title\nab x\ncde\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    TextBox::printRow(out, titles, boxes, c.spacing);
    EXPECT_EQ(out.str(), c.expected) << c.spacing;
  }

  std::ostringstream shortFirst;
  TextBox::printRow(shortFirst, {"1", "2"}, {TextBox("p"), TextBox("qq\nr")}, 1);
  // The missing second row of the first box gives just the one blank of spacing, so "r" starts one
  // column left of "qq".
  EXPECT_EQ(shortFirst.str(), "1 2 \np qq\n r \n");

  std::ostringstream none;
  TextBox::printRow(none, {}, {}, 2);
  EXPECT_EQ(none.str(), "\n");
}

TEST(TextBoxTest, PrintRowLeavesTheStreamAdjustment)
{
  std::ostringstream out;
  TextBox::printRow(out, {"t"}, {TextBox("abc")}, 1);
  // Numbers align right by default; a left alignment kept from the padded rows would print "7   ".
  out << std::setw(4) << 7;
  EXPECT_EQ(out.str(), "t  \nabc\n   7");
}

TEST(TextBoxTest, PrintRowRefusesUnmatchedTitles)
{
  std::ostringstream out;
  expectAssertion([&] { TextBox::printRow(out, {"a", "b"}, {TextBox("x")}, 1); },
                  "hebase/utils/TextBox.cpp", "printRow",
                  "titles.size() == boxes.size() boxes and titles do not match");
  EXPECT_EQ(out.str(), "");
}
