/*
 * Checks the timer tree: pushed sections that nest, scoped timers that feed a child of the current
 * section, and the reports made from both. One tree serves the whole process, so the fixture
 * returns to the root around each test, and sections whose counts matter get names with a running
 * number. Measured times are compared with lower bounds or with one another, since a busy machine
 * can stretch them. Exact texts and totals are expected where a test builds sections by hand and
 * feeds them known microseconds.
 */
#include "hebase/utils/VostrineTimer.h"

#include "TestUtils.h"
#include "hebase/utils/TimerSection.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <climits>
#include <functional>
#include <iomanip>
#include <map>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

using namespace vostrine;
using vostrine::testing::burnThreadCpu;
using vostrine::testing::messageOf;

namespace {

using Section = VostrineTimer::SectionInfo;

// The process-wide tree outlives each test: start and end every test at the root.
class VostrineTimerTest : public ::testing::Test
{
protected:
  void SetUp() override { returnToRoot(); }
  void TearDown() override { returnToRoot(); }

  // Compares addresses, because a nested section could carry the root's name too. The loop has to
  // stop at the root, where a further pop throws.
  static void returnToRoot()
  {
    while (&VostrineTimer::getCurrentSection() != &VostrineTimer::getTopSection())
      VostrineTimer::pop();
  }

  static void sleepMicros(int micros)
  {
    std::this_thread::sleep_for(std::chrono::microseconds(micros));
  }
};

// Section names of their own for each run, since the process-wide tree only grows.
std::string fresh(const std::string& base)
{
  // One counter serves all base names. Without it a repeated run in the same process would find
  // the old section and add to its counts. The counter is not synchronized, so call this from the
  // test's own thread.
  static int runs = 0;
  return base + std::to_string(runs++);
}

std::string line(const Section& s, int indent)
{
  std::ostringstream out;
  s.printTopMeasureSummary(indent, out);
  return out.str();
}

} // namespace

TEST_F(VostrineTimerTest, PopAtTheRootFails)
{
  EXPECT_EQ(messageOf<std::runtime_error>([] { VostrineTimer::pop(); }),
            "already at top. current name=all");
  EXPECT_EQ(&VostrineTimer::getCurrentSection(), &VostrineTimer::getTopSection());
  EXPECT_EQ(VostrineTimer::getTopSection().getName(), "all");
  EXPECT_EQ(VostrineTimer::getTopSection().getParent(), nullptr);
  // A count of zero or less pops nothing, so it does not throw even at the root.
  VostrineTimer::pop(0);
  VostrineTimer::pop(-2);
}

TEST_F(VostrineTimerTest, PushAndPopNestSections)
{
  const std::string outerName = fresh("nestOuter");
  VostrineTimer::push(outerName);
  VostrineTimer::push("nestInner");
  EXPECT_EQ(VostrineTimer::getCurrentSection().getName(), "nestInner");
  sleepMicros(1500);
  VostrineTimer::pop(2);
  EXPECT_EQ(&VostrineTimer::getCurrentSection(), &VostrineTimer::getTopSection());

  const long long inner = VostrineTimer::getSum(outerName + ".nestInner");
  // sleep_for waits at least the given time but may wait much longer, so a lower bound is all that
  // can be checked.
  EXPECT_GE(inner, 1500);
  EXPECT_GE(VostrineTimer::getSum(outerName), inner);
  // The empty path stands for the root itself.
  EXPECT_EQ(VostrineTimer::getSum(""), VostrineTimer::getTopSection().getTotal());
  const Section& outer = VostrineTimer::getTopSection().find(outerName);
  EXPECT_EQ(outer.getCount(), 1);
  EXPECT_FALSE(outer.isMultiThread());

  // The message names the first part of the path that is missing and the path walked up to there.
  // In the second case the search stops at "deeper" and never gets to "x"; in the third nothing
  // was walked, so the text ends after "in ".
  const std::pair<std::string, std::string> missing[] = {
      {outerName + ".c", "missing c in " + outerName + "."},
      {outerName + ".nestInner.deeper.x", "missing deeper in " + outerName + ".nestInner."},
      {"absentSection", "missing absentSection in "},
  };
  for (const auto& [path, message] : missing)
    EXPECT_EQ(messageOf<std::invalid_argument>([&, &path = path] { VostrineTimer::getSum(path); }),
              message)
        << path;
}

TEST_F(VostrineTimerTest, ScopedTimersFeedAChildOfTheCurrentSection)
{
  const std::string parentName = fresh("scopedParent");
  VostrineTimer::push(parentName);
  {
    VostrineTimer timer("x");
    sleepMicros(500);
  }
  VostrineTimer restarted("x");
  restarted.restart("y"); // adds the running x measure first
  restarted.stop();
  restarted.stop(); // a second stop adds nothing
  sleepMicros(300);  // unaccounted time, but x is multi-threaded
  EXPECT_EQ(VostrineTimer::getCurrentSection().getName(), parentName);
  VostrineTimer::pop();

  const Section& parent = VostrineTimer::getTopSection().find(parentName);
  // One measure comes from the timer in the block above, the other from the running measure that
  // restart closed.
  EXPECT_EQ(parent.find("x").getCount(), 2);
  EXPECT_GE(parent.find("x").getTotal(), 500);
  EXPECT_EQ(parent.find("y").getCount(), 1);
  EXPECT_TRUE(parent.find("x").isMultiThread());
  EXPECT_FALSE(parent.isMultiThread());

  // Indent 0 puts the section at the margin and its children one "---" further in; the true asks
  // for the children as well.
  std::ostringstream out;
  VostrineTimer::printMeasureSummary(parentName, out, true, 0);
  const std::string text = out.str();
  EXPECT_TRUE(text.starts_with(parentName + "=")) << text;
  EXPECT_NE(text.find("\n--- [MT] x="), std::string::npos) << text;
  EXPECT_NE(text.find("\n--- [MT] y="), std::string::npos) << text;
  // The 300 microseconds slept outside both timers are more than the 100 that bring up this line,
  // so its absence is due to the multi-threaded children.
  EXPECT_EQ(text.find("Unaccounted="), std::string::npos) << text;
}

TEST_F(VostrineTimerTest, UnaccountedTimeOfSectionsWithoutMultiThreadChildren)
{
  const std::string parentName = fresh("plainParent");
  VostrineTimer::push(parentName);
  VostrineTimer::push("plainChild");
  VostrineTimer::pop();
  // Spent in the parent while no child is open, so it has to appear as the parent's unaccounted
  // time.
  sleepMicros(2000);
  VostrineTimer::pop();
  std::ostringstream out;
  VostrineTimer::printMeasureSummary(parentName, out, true, 1);
  // The child prints an unaccounted line of its own only when its push and
  // pop were over 100 microseconds apart (a slow or busy machine).
  const std::regex form("--- " + parentName +
                        "=.*\n------ plainChild=.*\n(------ Unaccounted=.*\n)?"
                        "--- Unaccounted=\\d+\\.\\d{3} \\(secs\\)\n");
  EXPECT_TRUE(std::regex_match(out.str(), form)) << out.str();
}

TEST_F(VostrineTimerTest, PushAndPopOffTheLoadingThreadAreIgnored)
{
  const std::string scopedName = fresh("scopedOnOtherThread");
  std::thread other([&] {
    // Both calls have to be ignored. If the push alone were, the pop would throw at the root, and
    // an exception that leaves a thread's function ends the program.
    VostrineTimer::push("fromOtherThread");
    VostrineTimer::pop();
    VostrineTimer timer(scopedName);
  });
  other.join();
  EXPECT_EQ(&VostrineTimer::getCurrentSection(), &VostrineTimer::getTopSection());
  EXPECT_EQ(VostrineTimer::getTopSection().findDescendent("fromOtherThread"), nullptr);
  // A scoped timer counts from any thread. Its section hangs under the current one, which here is
  // the root.
  EXPECT_EQ(VostrineTimer::getTopSection().find(scopedName).getCount(), 1);

  const std::string parentName = fresh("parallelParent");
  VostrineTimer::push(parentName);
  // Each thread works on its own copy, which starts as false, and the copies are joined with "or"
  // at the end. The loading thread is part of the team, so this also shows that its own push is
  // ignored inside a parallel region.
  bool pushedInside = false;
#pragma omp parallel num_threads(4) reduction(|| : pushedInside)
  {
    VostrineTimer::push("insideParallel");
    pushedInside = VostrineTimer::getCurrentSection().getName() == "insideParallel";
    VostrineTimer::pop();
  }
#pragma omp parallel for num_threads(4)
  for (int i = 0; i < 64; ++i)
    VostrineTimer worker("worker");
  VostrineTimer::pop();

  EXPECT_FALSE(pushedInside);
  const Section& parent = VostrineTimer::getTopSection().find(parentName);
  EXPECT_EQ(parent.findDescendent("insideParallel"), nullptr);
  // One measure for each of the 64 iterations, whichever thread ran them, all under the section
  // pushed before the region.
  EXPECT_EQ(parent.find("worker").getCount(), 64);
}

TEST_F(VostrineTimerTest, MeasuresKeepTheCpuTimeSpentInThem)
{
#ifdef __SANITIZE_THREAD__
  // Its interceptors spend up to a millisecond of CPU between this test's
  // clock reads and the sections' boundaries, beyond the tolerance below.
  GTEST_SKIP() << "CPU times are not comparable to the microsecond under ThreadSanitizer";
#endif
  struct Action
  {
    std::string name;
    std::function<void()> run;
  };
  // The two differ in what they use: "busy" burns CPU, while "sleeping" takes 3 ms of wall time
  // and hardly any CPU, so charging wall time as CPU time would show there.
  const Action actions[] = {
      {"busy", [] { burnThreadCpu(std::chrono::microseconds(1000)); }},
      {"sleeping", [] { sleepMicros(3000); }},
  };
  std::map<std::string, long long> processCpuMicros;

  const std::string parentName = fresh("busyParent");
  VostrineTimer::push(parentName);
  // Made beforehand: making a section is no part of what the test compares.
  for (const Action& action : actions)
    VostrineTimer::getCurrentSection().getSubSection(action.name);
  for (int round = 0; round < 3; ++round) {
    // Boundaries closer together than the CPU clock is read.
    for (int i = 0; i < 200; ++i) {
      // 200 passes in 3 rounds give the 600 measures expected below. The scoped timer stops before
      // the pop, so its measure lies inside that of "tiny".
      VostrineTimer::push("tiny");
      VostrineTimer scoped("tinyScoped");
      scoped.stop();
      VostrineTimer::pop();
    }
    for (const Action& action : actions) {
      // Read before the push and again after the pop, so the section lies wholly between the two
      // reads. The difference is divided by 1000 to compare it with the microseconds kept by the
      // section.
      const long long before = VostrineTimer::getProcessCPUTime();
      VostrineTimer::push(action.name);
      action.run();
      VostrineTimer::pop();
      processCpuMicros[action.name] += (VostrineTimer::getProcessCPUTime() - before) / 1000;
    }
  }
  VostrineTimer::pop();

  const Section& parent = VostrineTimer::getTopSection().find(parentName);
  EXPECT_EQ(parent.find("tiny").getCount(), 600);
  EXPECT_EQ(parent.find("tiny.tinyScoped").getCount(), 600);
  for (const Action& action : actions) {
    const Section& section = parent.find(action.name);
    EXPECT_EQ(section.getCount(), 3) << action.name;
    // No more than the process CPU clock shows around the section, give or
    // take the few microseconds between the clock reads. It can show less: on
    // a machine whose cores are shared, time this thread waits for its core
    // between the test's read and the boundary can be charged as CPU time.
    EXPECT_LE(section.getCpuTotal(), processCpuMicros[action.name] + 50) << action.name;
  }
  // Three rounds of 1000 microseconds burned on this thread.
  EXPECT_GE(parent.find("busy").getCpuTotal(), 3000);

  // The boundaries of one thread never go back: children fit in their parent.
  long long childrenCpu = 0;
  // The sums take the direct children; tinyScoped lies within "tiny" and is compared with it
  // separately below.
  long long childrenWall = 0;
  for (const auto& [name, child] : parent.getChildren()) {
    childrenCpu += child.getCpuTotal();
    childrenWall += child.getTotal();
  }
  EXPECT_LE(childrenCpu, parent.getCpuTotal());
  EXPECT_LE(childrenWall, parent.getTotal());
  EXPECT_LE(parent.find("tiny.tinyScoped").getCpuTotal(), parent.find("tiny").getCpuTotal());
}

TEST_F(VostrineTimerTest, ScopedMeasuresOnTeamThreadsKeepTheirCpuTime)
{
  const std::string parentName = fresh("teamParent");
  VostrineTimer::push(parentName);
#pragma omp parallel for num_threads(4) schedule(static)
  // The 8 iterations make 8 * 50 = 400 tiny measures and 8 busy ones.
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 50; ++j)
      VostrineTimer tiny("teamTiny");
    // A boundary that reuses the thread's last clock read counts every team
    // thread as running since: where the others wait for a core, it runs up
    // to a microsecond and two per team thread ahead of the clock. Burning
    // more first makes teamBusy start at a read of the clock that no earlier
    // boundary of the thread is ahead of, so that it holds the 500 us burned
    // in it however the threads are scheduled.
    burnThreadCpu(std::chrono::microseconds(20));
    // Declared before the burning, so its destructor at the end of the iteration closes the
    // measure after it.
    VostrineTimer busy("teamBusy");
    burnThreadCpu(std::chrono::microseconds(500));
  }
  VostrineTimer::pop();

  const Section& parent = VostrineTimer::getTopSection().find(parentName);
  EXPECT_EQ(parent.find("teamTiny").getCount(), 400);
  EXPECT_GE(parent.find("teamTiny").getCpuTotal(), 0);
  EXPECT_EQ(parent.find("teamBusy").getCount(), 8);
  EXPECT_GE(parent.find("teamBusy").getCpuTotal(), 8 * 500);
  // The section was pushed by one thread, yet it holds the 4000 microseconds burned by the whole
  // team: its CPU time is not that of the pushing thread alone.
  EXPECT_GE(parent.getCpuTotal(), 8 * 500);
}

TEST_F(VostrineTimerTest, SectionsAreFoundByTheTextOfTheirName)
{
  // Longer than a small-string buffer, given as a view that ends inside its buffer.
  const std::string name = fresh("AbstractCiphertext::namedThroughAView");
  const std::string text = name + ".rest";
  // The buffer goes on with ".rest" after the view's end, so code that read up to the terminating
  // zero would make a section of the wrong name.
  const std::string_view view(text.data(), name.size());
  VostrineTimer::push(view);
  EXPECT_EQ(VostrineTimer::getCurrentSection().getName(), name);
  VostrineTimer::pop();
  {
    const std::string copy(view); // the same text in another buffer
    const TimerSection again(copy);
    // Skips the name and the dot, leaving "rest". Being declared last, this timer is destroyed
    // first and so ends while the section around it is still open.
    const VostrineTimer scoped(std::string_view(text).substr(name.size() + 1));
  }

  const Section& section = VostrineTimer::getTopSection().find(name);
  // The push and the TimerSection arrived at the same section, although their texts lay in
  // different buffers.
  EXPECT_EQ(section.getCount(), 2);
  ASSERT_EQ(section.getChildren().size(), 1u);
  EXPECT_EQ(section.find("rest").getCount(), 1);
}

TEST_F(VostrineTimerTest, ReportLines)
{
  Section add("add");
  // With the measure after the loop the total is 11 * 1000 + 1300 = 12300 microseconds, shown as
  // 0.012. The CPU total of 12100 is 98.4 percent of it, shown as 98%. The mean is 1025 and the
  // deviation about 83 microseconds, hence 0.001+-0.000.
  for (int i = 0; i < 11; ++i)
    add.addMeasureMicros(1000, 1000);
  add.addMeasureMicros(1300, 1100);
  EXPECT_EQ(line(add, 1), "--- [MT] add=0.012 (secs) ( 0.001+-0.000 X 12)   [CPU: 0.012, 98%]\n");

  Section idle("idle");
  // Without a measure there is no mean to print, and the share of CPU time is 0 / 0, shown as nan.
  EXPECT_EQ(line(idle, 0), "[MT] idle=0.000 (secs) (0)   [CPU: 0.000, nan%]\n");

  Section once("once");
  once.addMeasureMicros(2500000, 1250000);
  EXPECT_EQ(line(once, 2), "------ [MT] once=2.500 (secs) ( 2.500 X 1)   [CPU: 1.250, 50%]\n");

  // Squares of hour-long measures exceed 64 bits; the deviation stays exact.
  Section longRuns("long");
  // The squares add up to 9e18 + 25e18 = 3.4e19, while an unsigned 64-bit integer ends near
  // 1.8e19. The mean is 4000 seconds, or 66:40, and the deviation 1000 seconds, or 16:40.
  longRuns.addMeasureMicros(3000000000LL, 0);
  longRuns.addMeasureMicros(5000000000LL, 0);
  EXPECT_EQ(longRuns.getTotalSquares(), 3.4e19L);
  EXPECT_EQ(line(longRuns, 0),
            "[MT] long=133:20.0 (secs) ( 66:40.0+-16:40.0 X 2)   [CPU: 0.000, 0%]\n");
}

TEST_F(VostrineTimerTest, ManyThreadsTimingOneSectionLoseNoMeasure)
{
  const std::string parentName = fresh("sharedParent");
  VostrineTimer::push(parentName);
  constexpr int threads = 12;
  constexpr int measuresPerThread = 500;
  // Plain threads instead of an OpenMP team. They are joined before the pop, so the parent stays
  // the current section while they measure.
  std::vector<std::thread> team;
  for (int t = 0; t < threads; ++t)
    team.emplace_back([] {
      for (int i = 0; i < measuresPerThread; ++i)
        VostrineTimer scoped("shared");
    });
  for (std::thread& t : team)
    t.join();
  VostrineTimer::pop();
  const Section& parent = VostrineTimer::getTopSection().find(parentName);
  // The threads may all ask for "shared" before it exists, and they still have to end up with one
  // section.
  ASSERT_EQ(parent.getChildren().size(), 1u);
  const Section& shared = parent.find("shared");
  EXPECT_EQ(shared.getCount(), threads * measuresPerThread);
  EXPECT_GE(shared.getTotal(), 0);
  EXPECT_GE(shared.getTotalSquares(), 0);
}

TEST_F(VostrineTimerTest, ReportLinesOfPushedSectionsHaveNoMultiThreadMark)
{
  const std::string name = fresh("markedSection");
  VostrineTimer::push(name);
  VostrineTimer::pop();
  std::ostringstream out;
  VostrineTimer::printMeasureSummary(name, out, false, 0);
  // The section's own line; an "Unaccounted" line may follow when the empty
  // section took long (a loaded machine).
  const std::string firstLine = out.str().substr(0, out.str().find('\n') + 1);
  EXPECT_TRUE(std::regex_match(
      firstLine, std::regex(name + R"(=0\.\d{3} \(secs\) \( 0\.\d{3} X 1\)   \[CPU: .*%\]\n)")))
      << out.str();
}

TEST_F(VostrineTimerTest, PrintersRestoreTheStreamFormat)
{
  Section s("fmt");
  s.addMeasureMicros(1000, 333);
  s.addMeasureMicros(1000, 0);
  std::ostringstream out;
  // A precision that differs from the three decimals of the reports, so a printer that left its
  // own format behind would be noticed.
  out << std::fixed << std::setprecision(7);
  s.printTopMeasureSummary(0, out);
  s.printMeasuresSummary(0, out);
  s.printMeasureSummary("", out, true, 0);
  VostrineTimer::printMeasuresSummaryFlat(out);
  EXPECT_EQ(out.precision(), 7);
  EXPECT_TRUE(out.flags() & std::ios_base::fixed);
  // 333 of 2000 microseconds is 16.65 percent, rounded to 17. The duration is cut instead of
  // rounded, so 333 microseconds show as 0.000.
  EXPECT_NE(out.str().find("[CPU: 0.000, 17%]"), std::string::npos) << out.str();
}

TEST_F(VostrineTimerTest, Durations)
{
  struct Case
  {
    long long micros;
    bool withUnits;
    const char* expected;
  };
  // Digits are cut, not rounded: 60999999 stays 60.999, and -1500 gives -0.001. From 61 seconds on
  // the form is minutes and seconds with one decimal. Minutes are not turned into hours, so 3723
  // seconds give 62:03. The added count of seconds has no sign.
  const Case cases[] = {
      {1234567, false, "1.234"},
      {60999999, false, "60.999"},
      {61000000, false, "1:01.0"},
      {754, false, "0.000"},
      {0, false, "0.000"},
      {3723456789LL, false, "62:03.4"},
      {61000000, true, "1:01.0 mm:ss ( 61 secs)"},
      {5000, true, "0.005 secs"},
      {-1500, false, "-0.001"},
      {-61000000, true, "-1:01.0 mm:ss ( 61 secs)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(VostrineTimer::getDurationAsString(c.micros, c.withUnits), c.expected) << c.micros;
  // The smallest value has no positive counterpart in its type, so dropping its sign by plain
  // negation would overflow. The test asks merely for some text.
  EXPECT_FALSE(VostrineTimer::getDurationAsString(LLONG_MIN, false).empty());
}

TEST_F(VostrineTimerTest, TreeReportsAndSearches)
{
  Section root("root");
  // getSubSection makes a missing section and returns the existing one otherwise, so the repeated
  // calls for "b" build a single node.
  root.getSubSection("a").getSubSection("x").addMeasureMicros(1000, 900);
  root.getSubSection("b").getSubSection("x").addMeasureMicros(2000, 1800);
  root.getSubSection("b").getSubSection("z");
  root.getSubSection("z").getSubSection("deep");
  EXPECT_EQ(&root.getSubSection("a").getSubSection("x").getParent()->getParent()->getName(),
            &root.getName());

  // Direct children win, then the children in name order, depth first.
  EXPECT_EQ(root.findDescendent("z"), &root.find("z"));
  EXPECT_EQ(root.findDescendent("x"), &root.find("a.x"));
  EXPECT_EQ(root.findDescendent("deep"), &root.find("z.deep"));
  EXPECT_EQ(root.findDescendent("none"), nullptr);

  std::ostringstream all;
  // Starting at indent -1 puts the root's children at the margin; the root gets no line of its
  // own.
  root.printMeasuresSummary(-1, all);
  EXPECT_TRUE(std::regex_match(all.str(), std::regex("\\[MT\\] a=.*\n--- \\[MT\\] x=.*\n"
                                                     "\\[MT\\] b=.*\n--- \\[MT\\] x=.*\n"
                                                     "--- \\[MT\\] z=.*\n"
                                                     "\\[MT\\] z=.*\n--- \\[MT\\] deep=.*\n")))
      << all.str();

  std::ostringstream named;
  // A name reports all sections that carry it, here one under "a" and one under "b". The false
  // leaves out children.
  root.printMeasureSummary("x", named, false, 0);
  EXPECT_EQ(named.str(), "[MT] x=0.001 (secs) ( 0.001 X 1)   [CPU: 0.000, 90%]\n"
                         "[MT] x=0.002 (secs) ( 0.002 X 1)   [CPU: 0.001, 90%]\n");

  std::ostringstream subtree;
  root.printMeasureSummary("b", subtree, true, 0);
  EXPECT_TRUE(std::regex_match(subtree.str(),
                               std::regex("\\[MT\\] b=.*\n--- \\[MT\\] x=.*\n--- \\[MT\\] z=.*\n")))
      << subtree.str();

  std::map<std::string, Section> flat;
  // Leaves are merged by name, so "a", "b" and the "z" that has a child do not appear.
  root.addToFlat(flat);
  ASSERT_EQ(flat.size(), 3u); // x, the leaf b.z and deep
  // The totals add up to 3000 microseconds with a mean of 1500, cut to 0.001. Merging leaves the
  // CPU total of the first "x" as it was, so the share is 900 / 3000 = 30%.
  EXPECT_EQ(line(flat.at("x"), 0), "[MT] x=0.003 (secs) ( 0.001+-0.000 X 2)   [CPU: 0.000, 30%]\n");
}

TEST_F(VostrineTimerTest, MergingTrees)
{
  Section target("r");
  target.getSubSection("p").addMeasureMicros(10, 1);
  Section other("r");
  other.addMeasureMicros(4, 4);
  other.getSubSection("p").addMeasureMicros(20, 2);
  other.getSubSection("p").getSubSection("q").addMeasureMicros(5, 5);
  other.getSubSection("s").addMeasureMicros(7, 7);

  // Sections present in both trees have their measures added; those missing in the target are
  // copied with their children.
  target.addRecursive(other);
  EXPECT_EQ(target.getCount(), 1);
  EXPECT_EQ(target.getTotal(), 4);
  EXPECT_EQ(target.getCpuTotal(), 0); // add leaves the CPU total
  EXPECT_EQ(target.find("p").getCount(), 2);
  EXPECT_EQ(target.find("p").getTotal(), 30);
  // 10 * 10 + 20 * 20, the sum of the single squares and not the square of the total.
  EXPECT_EQ(target.find("p").getTotalSquares(), 500.0L);
  const Section& copied = target.find("p.q");
  EXPECT_EQ(copied.getTotal(), 5);
  // The section was new to the target and came over as a copy, so its CPU total came along.
  EXPECT_EQ(copied.getCpuTotal(), 5);
  // The copy has to point into the target tree; a parent pointer kept from the source would lead
  // into the other tree.
  EXPECT_EQ(copied.getParent(), &target.find("p"));
  EXPECT_EQ(target.find("s").getTotal(), 7);
  EXPECT_EQ(other.find("p").getTotal(), 20);
}

TEST_F(VostrineTimerTest, StateOverviewAndFlatSummary)
{
  VostrineTimer::push("stateA");
  VostrineTimer::push("stateB");
  std::ostringstream state;
  VostrineTimer::printState("t", state);
  // The sections are listed from the current one up to the root.
  EXPECT_EQ(state.str(), "VostrineTimer state: t\nstateB\nstateA\nall\n");
  VostrineTimer::pop(2);

  VostrineTimer::push("model-predict");
  VostrineTimer::pop();
  std::ostringstream overview;
  VostrineTimer::printOverview(overview);
  EXPECT_TRUE(overview.str().starts_with("Timing statistics overview:\nmodel-predict="))
      << overview.str();

  std::ostringstream flat;
  VostrineTimer::printMeasuresSummaryFlat(flat);
  EXPECT_TRUE(flat.str().starts_with("Flat summary:\n")) << flat.str();
  // The flat summary lists leaves. "stateA" has a child and is left out, while "stateB" appears at
  // the start of a line.
  EXPECT_NE(flat.str().find("\nstateB="), std::string::npos) << flat.str();
  EXPECT_EQ(flat.str().find("stateA="), std::string::npos) << flat.str();
}

TEST_F(VostrineTimerTest, StopwatchWritesItsTarget)
{
  // The stopwatch writes its target when the block ends. Starting from -1 makes sure that the
  // value checked below was written by it.
  long long target = -1;
  {
    Timer timer(target);
    sleepMicros(1000);
  }
  EXPECT_GE(target, 1000);
  Timer plain;
  // A stopwatch that was not stopped yet reports 0, even though it is running.
  EXPECT_EQ(plain.getElapsed(), 0);
  sleepMicros(200);
  plain.stop();
  EXPECT_GE(plain.getElapsed(), 200);
  EXPECT_GE(VostrineTimer::getProcessCPUTime(), 0);
}
