/*
 * Checks comparison networks in the clear: building Batcher sorts, reading stages from text, and
 * refusing text that is malformed or too large. A stage is a distance and a list of 1-based left
 * entries, entry e being compared with e + distance; its 0/1 masks follow from those pairs and a
 * length. The helpers turn networks into plain pairs, vectors and text, so that a network can be
 * written out, loaded back and compared. Loading appends to what a network already holds, and a
 * refused text must leave that network as it was.
 */
#include "../../../engine/address_space_limit.h"
#include "TestUtils.h"

#include "math/DoubleTensor.h"
#include "math/functions/SortNetwork.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace vostrine;
using engine_test::address_space_limit_works;
using engine_test::mebibytes;
using engine_test::stays_within_address_space;
using vostrine::testing::messageOf;

namespace {

/// (dist, entries) of every stage.
std::vector<std::pair<int, std::vector<int>>> stagesOf(const SortNetwork& net)
{
  // Plain pairs compare with ==, so one assertion covers distances, entries and their order for a
  // whole network.
  std::vector<std::pair<int, std::vector<int>>> stages;
  for (const SortNetworkStage& stage : net.getStages())
    stages.emplace_back(stage.getDist(), stage.getLeftEntries());
  return stages;
}

// Reads a mask by flat index; the masks have shape (length, 1), so index i is position i + 1.
std::vector<double> valuesOf(const DoubleTensor& mask)
{
  std::vector<double> values(mask.size());
  for (int i = 0; i < mask.size(); ++i)
    values[i] = mask.at(i);
  return values;
}

/// The network's compare-and-swap pairs applied in plain, larger first.
std::vector<int> sortedBy(const SortNetwork& net, std::vector<int> v)
{
  // Entries are 1-based, hence e - 1. With distance 2 and entry 1, v[0] and v[2] are compared and
  // swapped if v[0] is smaller, which leads to descending order.
  for (const SortNetworkStage& stage : net.getStages())
    for (int e : stage.getLeftEntries())
      if (v[e - 1] < v[e - 1 + stage.getDist()])
        std::swap(v[e - 1], v[e - 1 + stage.getDist()]);
  return v;
}

/// The text form loadFromTxt reads: "dist, e1, e2, ..." per stage.
std::string textOf(const SortNetwork& net)
{
  std::string text;
  for (const SortNetworkStage& stage : net.getStages()) {
    text += std::to_string(stage.getDist());
    for (int e : stage.getLeftEntries())
      text += ", " + std::to_string(e);
    text += "\n";
  }
  return text;
}

// For a 0/1 mask the sum is the number of marked positions, which checks a mask of 65536 cells
// without listing it.
double sumOf(const DoubleTensor& mask)
{
  const std::vector<double> values = valuesOf(mask);
  return std::accumulate(values.begin(), values.end(), 0.0);
}

/// line, count times.
std::string repeated(const std::string& line, long long count)
{
  std::string text;
  // Reserving up front avoids regrowth: the longest text below is 2^23 lines of 5 characters,
  // about 40 MiB.
  text.reserve(line.size() * count);
  for (long long i = 0; i < count; ++i)
    text += line;
  return text;
}

// Starts from an empty network, so the result holds the stages of the text and nothing else.
SortNetwork loaded(const std::string& text)
{
  SortNetwork net;
  std::istringstream in(text);
  net.loadFromTxt(in);
  return net;
}

} // namespace

TEST(SortNetworkTest, BatcherStagesAndMasks)
{
  // Four positions take three stages: pairs (1, 2) and (3, 4), then (1, 3) and (2, 4), then (2,
  // 3).
  const SortNetwork two = SortNetwork::createBatcherSort(2);
  EXPECT_EQ(4, two.getLargestEntry());
  EXPECT_EQ((std::vector<std::pair<int, std::vector<int>>>{{1, {1, 3}}, {2, {1, 2}}, {1, {2}}}),
            stagesOf(two));
  EXPECT_EQ((std::vector<std::pair<int, std::vector<int>>>{{1, {1}}}),
            stagesOf(SortNetwork::createBatcherSort(1)));

  const SortNetworkStage& middle = two.getStages()[1];
  EXPECT_EQ((std::vector<double>{1, 1, 0, 0}), valuesOf(middle.getLeftEntriesMask()));
  EXPECT_EQ((std::vector<double>{0, 0, 1, 1}), valuesOf(middle.getRightEntriesMask(4)));
  EXPECT_EQ((std::vector<double>{0, 0, 0, 0}), valuesOf(middle.getNotTouchedMask()));
  // For length 3 the pair (2, 4) is left out.
  EXPECT_EQ((std::vector<double>{0, 0, 1}), valuesOf(middle.getRightEntriesMask(3)));
  EXPECT_EQ((std::vector<double>{1, 0, 0}), valuesOf(middle.getLeftEntriesMask(3)));
  // Position 2 has lost its partner 4, so it counts as not touched instead of as a left entry.
  EXPECT_EQ((std::vector<double>{0, 1, 0}), valuesOf(middle.getNotTouchedMask(3)));
  EXPECT_EQ((std::vector<int>{4, 1}), middle.getNotTouchedMask().getShape());

  // Every 0/1 input of 8 positions comes out sorted: the network sorts all inputs.
  const SortNetwork three = SortNetwork::createBatcherSort(3);
  EXPECT_EQ(6u, three.getStages().size());
  EXPECT_EQ(8, three.getLargestEntry());
  for (const SortNetworkStage& stage : three.getStages())
    EXPECT_EQ((std::vector<int>{8, 1}), stage.getLeftEntriesMask().getShape());
  // By the 0-1 principle these 2^8 = 256 inputs are enough, in place of the 8! = 40320 orderings
  // of distinct values.
  for (int bits = 0; bits < 256; ++bits) {
    std::vector<int> v(8);
    for (int i = 0; i < 8; ++i)
      v[i] = (bits >> i) & 1;
    // The check below runs over reverse iterators, so ascending from the back means descending
    // from the front.
    const std::vector<int> sorted = sortedBy(three, v);
    EXPECT_TRUE(std::is_sorted(sorted.rbegin(), sorted.rend())) << bits;
  }

  for (int logN : {0, -3})
    EXPECT_EQ("createBatcherSort requires logN to be positive. The given logN is " +
                  std::to_string(logN) + ". ",
              messageOf<std::invalid_argument>([&] { SortNetwork::createBatcherSort(logN); }));
  // 2^31 positions would not fit an int.
  EXPECT_THROW(SortNetwork::createBatcherSort(31), std::invalid_argument);
}

TEST(SortNetworkTest, LoadsStagesFromText)
{
  // Blanks after the commas are optional. Both stages reach position 4, as 3 + 1 and as 2 + 2.
  const SortNetwork net = loaded("1, 1, 3\n2,1,2\n");
  EXPECT_EQ(4, net.getLargestEntry());
  EXPECT_EQ((std::vector<std::pair<int, std::vector<int>>>{{1, {1, 3}}, {2, {1, 2}}}),
            stagesOf(net));

  // Appending raises the largest entry and recomputes the masks of all stages.
  SortNetwork grown = SortNetwork::createBatcherSort(1);
  // The pair (2, 5) widens the network from 2 to 5 positions, so the mask of the first stage grows
  // by three zeros.
  std::istringstream in("3, 2\n");
  grown.loadFromTxt(in);
  EXPECT_EQ(5, grown.getLargestEntry());
  ASSERT_EQ(2u, grown.getStages().size());
  EXPECT_EQ((std::vector<double>{1, 0, 0, 0, 0}), valuesOf(grown.getStages()[0].getLeftEntriesMask()));
  EXPECT_EQ((std::vector<double>{1, 0, 1, 1, 0}), valuesOf(grown.getStages()[1].getNotTouchedMask()));

  SortNetworkStage stage;
  // An empty stream gives false and leaves the stage as it was, whereas a blank line is refused
  // with an exception in the next test.
  std::istringstream empty("");
  EXPECT_FALSE(SortNetworkStage::loadFromTxt(stage, empty));
  EXPECT_EQ(0, stage.getDist());

  SortNetwork none;
  EXPECT_ANY_THROW(none.loadFromTxt(std::string("/nonexistent/dir/network.txt")));
  EXPECT_TRUE(none.getStages().empty());
}

TEST(SortNetworkTest, HostileTextIsRefusedAndKeepsNothing)
{
  struct Case
  {
    std::string text;
    // Empty where only the common prefix of the message is checked.
    std::string message;
  };
  const std::string format = "Invalid format for SortNetworkStage. ";
  // The duplicates come from overlapping pairs: "1, 1, 2" gives (1, 2) and (2, 3), and "2, 1, 3"
  // gives (1, 3) and (3, 5). In "2147483647, 1" the right entry would be 2^31, past the largest
  // int. The three-line text has two good stages before the bad one, and those must not be kept
  // either.
  for (const Case& c : std::vector<Case>{
           {"0, 1, 2\n", format + "A positive distance is expected. The read distance is 0."},
           {"2\n", format + "Expected format is: dist, ind_1, ..., ind_m."},
           {"\n", format + "Expected format is: dist, ind_1, ..., ind_m."},
           {"1, 0\n", format + "All compare entries must be strictly positive, while the "
                               "following entry has been read: 0."},
           {"1, 1, 2\n", format + "Every position may be compared once in a stage, while "
                                  "position 2 is used twice."},
           {"2, 1, 3\n", format + "Every position may be compared once in a stage, while "
                                  "position 3 is used twice."},
           {"1, 2000000000\n", ""},
           {"2147483647, 1\n", ""},
           {"1, 99999999999\n", ""},
           {"1, x\n", ""},
           {"1, 1, 3\n1, 1\n0, 1\n", format + "A positive distance is expected. The read "
                                              "distance is 0."},
           {std::string(SortNetworkStage::MAX_LINE_LENGTH + 10, '1'), ""},
       }) {
    SCOPED_TRACE(c.text.substr(0, 40));
    SortNetwork net = SortNetwork::createBatcherSort(2);
    std::istringstream in(c.text);
    const std::string message = messageOf<std::runtime_error>([&] { net.loadFromTxt(in); });
    if (c.message.empty())
      EXPECT_EQ(0u, message.find(format)) << message;
    else
      EXPECT_EQ(c.message, message);
    // The three Batcher stages are still there with a first mask of length 4, so no refused text
    // added a stage or widened the network.
    EXPECT_EQ(4, net.getLargestEntry());
    EXPECT_EQ(3u, net.getStages().size());
    EXPECT_EQ(4, net.getStages()[0].getLeftEntriesMask().size());
  }

  // Many stages of a long network: capped in mask cells, nothing kept.
  std::string many;
  // Each line is valid by itself, but 600 stages of 65536 positions make 39321600 cells, above the
  // cap of 2^24 = 16777216.
  for (int i = 0; i < 600; ++i)
    many += "1, 65535\n";
  SortNetwork net;
  std::istringstream in(many);
  EXPECT_THROW(net.loadFromTxt(in), std::runtime_error);
  EXPECT_TRUE(net.getStages().empty());
  EXPECT_EQ(0, net.getLargestEntry());
}

TEST(SortNetworkTest, EveryBatcherNetworkLoadsFromItsText)
{
  // The largest one is the point: the cap must admit it.
  for (int logN : {4, SortNetwork::MAX_LOG_N}) {
    SCOPED_TRACE(logN);
    const SortNetwork batcher = SortNetwork::createBatcherSort(logN);
    const SortNetwork net = loaded(textOf(batcher));
    EXPECT_EQ(batcher.getLargestEntry(), net.getLargestEntry());
    EXPECT_EQ(stagesOf(batcher), stagesOf(net));
    // A mask depends on the length of the network as well as on the pairs, so comparing one checks
    // that the loaded copy agrees in both.
    const SortNetworkStage& last = net.getStages().back();
    EXPECT_EQ(valuesOf(batcher.getStages().back().getNotTouchedMask()),
              valuesOf(last.getNotTouchedMask()));
  }
}

TEST(SortNetworkTest, ShortTextAtTheCellCapLoadsAndOneStageMoreIsRefused)
{
  // A kilobyte spanning exactly 2^24 cells: the stages keep only their pairs,
  // and masks of the full length are built when asked for.
  std::string text = "65535, 1\n";
  // The first line pairs 1 with 65536 and so sets the length for the other 255 stages: 256 * 65536
  // = 2^24 cells from 9 + 255 * 5 = 1284 characters.
  for (int i = 0; i < 255; ++i)
    text += "1, 1\n";
  ASSERT_LT(text.size(), 1300u);
  const SortNetwork net = loaded(text);
  ASSERT_EQ(256u, net.getStages().size());
  EXPECT_EQ(SortNetwork::MAX_MASK_CELLS, 256LL * net.getLargestEntry());
  const SortNetworkStage& last = net.getStages().back();
  EXPECT_EQ(1, last.getLeftEntriesMask().at(0));
  EXPECT_EQ(1.0, sumOf(last.getLeftEntriesMask()));
  EXPECT_EQ(1, last.getRightEntriesMask().at(1));
  EXPECT_EQ((std::vector<int>{65536, 1}), last.getRightEntriesMask().getShape());
  // Of the 65536 positions, only the two of the pair (1, 2) are touched.
  EXPECT_EQ(65534.0, sumOf(last.getNotTouchedMask()));
  EXPECT_EQ((std::vector<double>{0, 0, 1}), valuesOf(last.getNotTouchedMask(3)));

  // Appended to a network of one stage, the same text is a stage too many.
  SortNetwork refused = SortNetwork::createBatcherSort(1);
  std::istringstream oneMore(text);
  EXPECT_EQ("SortNetwork::loadFromTxt: 257 stages of 65536 positions need more than 16777216 "
            "mask cells",
            messageOf<std::runtime_error>([&] { refused.loadFromTxt(oneMore); }));
  // The old stage keeps its length of 2; the 65536 positions of the refused text must not reach
  // its masks.
  EXPECT_EQ((std::vector<std::pair<int, std::vector<int>>>{{1, {1}}}), stagesOf(refused));
  EXPECT_EQ(2, refused.getStages()[0].getLeftEntriesMask().size());
}

TEST(SortNetworkTest, TextPastTheCapsIsRefusedBeforeItIsHeld)
{
  // One pair per stage: the cell cap alone would keep 2^23 of them.
  const std::string onePair = "1, 1\n";
  // The network starts with one stage, so maxStages - 1 more fill it exactly. 2^23 stages of 2
  // positions would use up the 2^24 cells and the existing stage puts them over, yet the stage cap
  // is met first and gives the message.
  const long long maxStages = SortNetwork::MAX_STAGES;
  const std::string tooManyStages =
      "SortNetwork::loadFromTxt: more than " + std::to_string(maxStages) + " stages";
  struct Case
  {
    const char* name;
    std::string text;
    std::string message; // empty: accepted
  };
  // Each text is appended to a network of one stage.
  const std::vector<Case> cases = {
      {"one-pair stages at the stage cap", repeated(onePair, maxStages - 1), ""},
      {"one-pair stages one past the stage cap", repeated(onePair, maxStages), tooManyStages},
      {"one-pair stages one past the cell cap", repeated(onePair, SortNetwork::MAX_MASK_CELLS / 2),
       tooManyStages},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SortNetwork net = SortNetwork::createBatcherSort(1);
    std::istringstream in(c.text);
    if (c.message.empty()) {
      net.loadFromTxt(in);
      EXPECT_EQ(maxStages, static_cast<long long>(net.getStages().size()));
      continue;
    }
    // Whatever the length of the text, what is kept until the refusal stays small.
    if (address_space_limit_works) {
      std::istringstream again(c.text);
      // Loads into a copy, so that net still has its single stage for the checks below.
      SortNetwork other = net;
      EXPECT_TRUE(stays_within_address_space([&] { other.loadFromTxt(again); }, 32 * mebibytes));
    }
    EXPECT_EQ(c.message, messageOf<std::runtime_error>([&] { net.loadFromTxt(in); }));
    EXPECT_EQ((std::vector<std::pair<int, std::vector<int>>>{{1, {1}}}), stagesOf(net));
  }
}
