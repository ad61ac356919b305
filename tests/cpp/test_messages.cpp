/*
 * Checks the message store, the progress line, the numeric field formats, the output channels and
 * the trace prints against exact strings, so column widths and blanks matter as much as values.
 * The store behind q7vxer() and the console text of the test bridge outlive a single test, so
 * tests reset or clear them before they write and compare. Console output is read back from the
 * bridge. The trace prints go to channel 19 and are captured as text, then split into lines whose
 * lengths show how many values each line holds.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_stub.h"
#include "fixtures.h"
#include "core/base/messages.h"

namespace {

std::string slot_text(int s) {
  // The text is read as a fixed field of kTextLen characters, not up to a NUL, so its blank
  // padding has to be stripped before comparing.
  std::string t(q7vxer().text[s], Q7vxer::kTextLen);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

std::vector<int> levels() {
  // A copy, so a snapshot taken before a call stays unchanged while the store moves on.
  return std::vector<int>(q7vxer().level, q7vxer().level + Q7vxer::kSlots);
}


}  // namespace

TEST(MessageStore, RepeatedTextIsStoredOnceWithFirstLevel) {
  q7vxer_reset();
  q7vcormsg("There is no Variance: Job may fail.", 2);
  q7vcormsg("There is no Variance: Job may fail.   ", 4);  // trailing blanks do not count
  q7vcormsg("There is no Variance: Job may fail.", 1);
  // Three calls leave one message, and its level stays 2 although the repeats came with 4 and 1.
  EXPECT_EQ(q7verrlev(1), 1);
  EXPECT_EQ(q7vxer().level[0], 2);
  EXPECT_EQ(slot_text(0), "There is no Variance: Job may fail.");
  // A text longer than 128 characters is cut; it equals the stored one only
  // when its characters after the 128th are blanks.
  q7vxer_reset();
  // The 129th and 130th characters are not blank, so the second call does not match the cut text
  // and takes a new slot. The later text of 128 characters plus blanks does match, and the count
  // stays 2.
  const std::string long_text(130, 'x');
  q7vcormsg(long_text, 1);
  EXPECT_EQ(slot_text(0), std::string(128, 'x'));
  q7vcormsg(long_text, 1);
  EXPECT_EQ(q7verrlev(1), 2);
  q7vcormsg(std::string(128, 'x') + "   ", 1);
  EXPECT_EQ(q7verrlev(1), 2);
}

TEST(MessageStore, DisplacementWhenFull) {
  struct Case {
    const char* name;
    int stored_level;      // level of the 20 stored messages
    int note_slot;         // 0-based slot holding a Note instead, or -1
    int new_level;
    int removed;           // 0-based slot given up, or -1 when discarded
  };
  // The cases follow one rule: the first message of the lowest stored level gives way, provided
  // that level is not above the new one; otherwise the new message is discarded. With a Note in
  // slot 7 among warnings, a new Note takes out index 6, while a Notice among warnings only (2
  // against 3) is dropped.
  const Case cases[] = {
      {"note among warnings", 3, -1, 1, -1},
      {"error among warnings", 3, -1, 4, 0},
      {"warning among warnings", 3, -1, 3, 0},
      {"notice among warnings", 3, -1, 2, -1},
      {"note in slot 7, new note", 3, 6, 1, 6},
      {"note in slot 7, new error", 3, 6, 4, 6},
      {"error among errors", 4, -1, 4, 0},
      {"warning among errors", 4, -1, 3, -1},
      {"note among notes", 1, -1, 1, 0},
      {"notice among notes", 1, -1, 2, 0},
      {"level 5 among errors", 4, -1, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    q7vxer_reset();
    // The texts must differ, since a repeated text would not fill another slot.
    for (int s = 0; s < Q7vxer::kSlots; ++s)
      q7vcormsg("m" + std::to_string(s + 1), s == c.note_slot ? 1 : c.stored_level);
    std::vector<std::string> before;
    std::vector<int> lev_before = levels();
    for (int s = 0; s < Q7vxer::kSlots; ++s) before.push_back(slot_text(s));
    q7vcormsg("new message", c.new_level);
    if (c.removed < 0) {
      for (int s = 0; s < Q7vxer::kSlots; ++s) EXPECT_EQ(slot_text(s), before[size_t(s)]);
      EXPECT_EQ(levels(), lev_before);
      continue;
    }
    std::vector<std::string> expect = before;
    std::vector<int> expect_lev = lev_before;
    // Removal closes the gap: with index 6 given up, "m8" moves to index 6 and the new message
    // lands in the last slot, so slots stay in order of arrival.
    expect.erase(expect.begin() + c.removed);
    expect_lev.erase(expect_lev.begin() + c.removed);
    expect.push_back("new message");
    expect_lev.push_back(c.new_level);
    for (int s = 0; s < Q7vxer::kSlots; ++s) EXPECT_EQ(slot_text(s), expect[size_t(s)]) << s;
    EXPECT_EQ(levels(), expect_lev);
  }
}

TEST(MessageStore, ErrorRaisesLevelsAndCounts) {
  struct Case {
    int severity, stored;
  };
  // Severities 1 to 3 are stored one level higher, while 4 and 5 stay as they are.
  for (Case c : {Case{1, 2}, Case{2, 3}, Case{3, 4}, Case{4, 4}, Case{5, 5}}) {
    q7vxer_reset();
    q7verror("msg", c.severity);
    EXPECT_EQ(q7vxer().level[0], c.stored) << c.severity;
  }
  q7vxer_reset();
  EXPECT_EQ(q7verrlev(4), 0);
  // An argument of 0 or below returns the number of slots, 20, even when the store is empty; a
  // positive one counts the messages at that level or above.
  EXPECT_EQ(q7verrlev(0), 20);
  q7verror("a", 1);
  q7verror("b", 2);
  q7verror("c", 3);
  q7vcormsg("d", 1);
  // The stored levels are now 2, 3, 4 and 1, so four messages reach level 1, two reach level 3 and
  // one reaches level 4.
  EXPECT_EQ(q7verrlev(1), 4);
  EXPECT_EQ(q7verrlev(3), 2);
  EXPECT_EQ(q7verrlev(4), 1);
  EXPECT_EQ(q7verrlev(0), 20);
  EXPECT_EQ(q7verrlev(-3), 20);
  // Severity 0 clears the store; the next message goes to slot 1.
  q7verror("x", 0);
  EXPECT_EQ(q7verrlev(1), 0);
  q7vcormsg("e", 1);
  EXPECT_EQ(slot_text(0), "e");
}

TEST(MessageStore, PrintsOnConsoleAndStays) {
  q7vxer_reset();
  testbridge::clear_console();
  // An empty text with level 6 or 7 asks for a print and is not stored itself, which is why the
  // count is still 2 after both calls.
  q7vcormsg("", 6);
  EXPECT_EQ(testbridge::console(), "");  // empty store prints nothing
  q7vcormsg("first", 1);
  q7verror("second  ", 3);
  q7vcormsg("", 7);
  EXPECT_EQ(testbridge::console(), "\n   Note: first\n  Error: second\n");
  EXPECT_EQ(q7verrlev(1), 2);
  // The print of a range of levels: the notes and notices only, or nothing.
  q7verror("third", 1);
  q7verror("fourth", 2);
  testbridge::clear_console();
  // "third" and "fourth" were raised to levels 2 and 3, so the range 1 to 2 takes in "third" but
  // not "fourth".
  q7vxer_print(1, 2);
  EXPECT_EQ(testbridge::console(), "\n   Note: first\n Notice: third\n");
  testbridge::clear_console();
  q7vxer_print(5, 5);
  EXPECT_EQ(testbridge::console(), "");
}

TEST(MessageStore, TextStopsAtLengthOrNul) {
  q7vxer_reset();
  // The third argument bounds the text, but a NUL inside that bound ends it sooner: of the five
  // characters given next, only "xy" is kept.
  q7vcormsg("abcdef", 1, 3);
  q7vcormsg("xy\0zz", 1, 5);
  EXPECT_EQ(slot_text(0), "abc");
  EXPECT_EQ(slot_text(1), "xy");
}

TEST(Faults, SetterStoresCodeAndReturnsOne) {
  int ifail = 0;
  EXPECT_EQ(q7vflt(ifail, 666), 1);
  EXPECT_EQ(ifail, 666);
}

TEST(ProgressLine, GoesThroughPrintBridgeAndIsCut) {
  testbridge::clear_console();
  q7vtme(6, " SSP formed");
  EXPECT_EQ(testbridge::console(), " SSP formed 00:00:00\n");
  testbridge::clear_console();
  // The cut to 1023 characters applies to the text alone; the time is still appended whole.
  const std::string long_text(2000, 'q');
  q7vtme(0, long_text);
  EXPECT_EQ(testbridge::console(), std::string(1023, 'q') + " 00:00:00\n");
}

TEST(TraceFields, FormatsAsSpecified) {
  struct Case {
    char kind;
    int w, d;
    double x;
    const char* expect;
  };
  // G prints fixed notation for magnitudes from 0.1 up to 10^d, with four blanks where the
  // exponent would stand, and exponent form outside that range. The choice follows the rounded
  // value: 9.999996 becomes 10.000 at five digits. A three-digit exponent drops its letter E, as
  // in 0.10000-119. F gives up the leading zero when the width is tight and fills the field with
  // stars when the number cannot fit.
  const Case cases[] = {
      {'G', 12, 5, 0.0, "  0.0000    "},
      {'G', 12, 5, 1.5, "  1.5000    "},
      {'G', 12, 5, -250.0, " -250.00    "},
      {'G', 12, 5, 0.5, " 0.50000    "},
      {'G', 12, 5, 12345.0, "  12345.    "},
      {'G', 12, 5, 123456.0, " 0.12346E+06"},
      {'G', 12, 5, 0.05, " 0.50000E-01"},
      {'G', 12, 5, -0.05, "-0.50000E-01"},
      {'G', 12, 5, 9.999996, "  10.000    "},
      {'G', 12, 5, 1e-120, " 0.10000-119"},
      {'G', 13, 6, 3.0, "  3.00000    "},
      {'G', 9, 2, 123.0, " 0.12E+03"},
      {'F', 7, 2, 3.14159, "   3.14"},
      {'F', 7, 2, -0.5, "  -0.50"},
      {'F', 4, 2, 0.5, "0.50"},
      {'F', 3, 2, 0.5, ".50"},
      {'F', 7, 2, 123456.0, "*******"},
  };
  for (const Case& c : cases) {
    const std::string got = c.kind == 'G' ? fmt_G(c.w, c.d, c.x) : fmt_F(c.w, c.d, c.x);
    EXPECT_EQ(got, c.expect) << c.kind << c.w << "." << c.d << " " << c.x;
  }
  EXPECT_EQ(fmt_I(4, 12), "  12");
  EXPECT_EQ(fmt_I(2, 123), "**");
  TraceLine t;
  // A pads a short text on the left but keeps the leftmost characters of a long one, so "xyz" in
  // width 2 gives "xy".
  t.A(6, "ab").A(2, "xyz").X(2).I(3, -5);
  EXPECT_EQ(t.str(), "    abxy   -5");
}

TEST(Channels, ConsoleKnownAndUnknownUnits) {
  // Closing first drops any directory opened earlier, so channel 19 starts out off.
  q7vchan_close();
  testbridge::clear_console();
  q7vchan_line(6, " to console");
  EXPECT_EQ(testbridge::console(), " to console\n");
  // File channels without a directory, and unknown channels, write nothing.
  EXPECT_FALSE(q7vchan_on(19));
  EXPECT_FALSE(q7vchan_on(42));
  q7vchan_line(19, "nothing");
  EXPECT_EQ(q7vchan_path(19), "");
  const std::string dir = fixtures::unique_temp_dir();
  q7vchan_open(dir.c_str());
  EXPECT_TRUE(q7vchan_on(19));
  EXPECT_FALSE(q7vchan_on(42));
  const std::string path = q7vchan_path(19);
  // A leftover file could add lines to the exact comparison below.
  std::remove(path.c_str());
  q7vchan_line(19, "line one");
  TraceLine().text(" Q7VLLP").I(8, 12).put(19);
  q7vchan_line(42, "lost");
  EXPECT_EQ(q7vchan_path(42), "");
  // The channels are closed before the file is read, so the result does not depend on what an open
  // stream has flushed.
  q7vchan_close();
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "line one\n Q7VLLP      12\n");
  std::remove(path.c_str());
}

namespace {
// What a print routine wrote to channel 19.
template <class F>
std::string capture19(F print) {
  return fixtures::capture_channel(19, print);
}

std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string l;
  while (std::getline(ss, l)) out.push_back(l);
  return out;
}
}  // namespace

TEST(TracePrints, PackedTriangleLayout) {
  const double x[3] = {1, 2, 3};
  std::string got = capture19([&] { q7vplt("SSPD", x, 3, 19, 4); });
  EXPECT_EQ(got, "   1.00000          SSPD\n   2.0000      3.0000    \n");
  // 91 values: 13 rows; rows 11-13 take a second line each.
  std::vector<double> v(91);
  // 91 = 13 * 14 / 2 fills 13 rows exactly, and the values count up, so the last diagonal element
  // is 91.
  for (int i = 0; i < 91; ++i) v[size_t(i)] = i + 1;
  got = capture19([&] { q7vplt("L", v.data(), 91, 19, 1); });
  auto lines = split_lines(got);
  ASSERT_EQ(lines.size(), 16u);
  // The leading values of a row get narrower fields as the row grows, while those nearest the
  // diagonal keep 12 characters: row 8 has five fields of 10 and three of 12. From row 11 on, ten
  // values fill the first line and the rest continue on the next.
  EXPECT_EQ(lines[7].size(), 1u + 5 * 10 + 3 * 12);  // row 8
  EXPECT_EQ(lines[8].size(), 1u + 7 * 9 + 2 * 12);   // row 9
  EXPECT_EQ(lines[9].size(), 1u + 8 * 7 + 2 * 12);   // row 10
  EXPECT_EQ(lines[11].size(), 1u + 12);               // row 11 continuation
  EXPECT_EQ(lines[15].size(), 1u + 3 * 12);           // row 13 continuation
  EXPECT_NE(lines[15].find("91.000"), std::string::npos);
}

TEST(TracePrints, PackedAndFirstColumnOfLargeMatrix) {
  // In packed rows the first element of row 16 is number 15 * 16 / 2 + 1 = 121, so this length
  // just reaches it and the first-column pairs end at row 16.
  std::vector<double> v(121, 1.0);
  std::string got = capture19([&] { q7vpll("SSPG", v.data(), 121, velmor::Int32Slots(), 0, 0, -1, 19, 4); });
  auto lines = split_lines(got);
  // Seven rows of the 28 packed values (row 7 takes two lines of six and
  // one), then the first-column pairs of rows 2..16: 7 + 7 + 1.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[6].size(), 1u + 6 * 13);
  EXPECT_EQ(lines[7].size(), 1u + 13);
  EXPECT_EQ(lines[8].substr(0, 9), "    1   2");
  // After a blank and the column number in 4 characters, each pair takes 17: 4 for the row, a
  // blank and 12 for the value. Seven pairs fit on a line, so the next lines start at rows 9 and
  // 16.
  EXPECT_EQ(lines[8].size(), 1u + 4 + 7 * 17);
  EXPECT_EQ(lines[9].substr(0, 9), "    1   9");
  EXPECT_EQ(lines[10].substr(0, 9), "    1  16");
  EXPECT_EQ(lines[10].size(), 1u + 4 + 4 + 1 + 12);
}

TEST(TracePrints, StoreRowsFollowLinks) {
  // neqd = 1: equations 2 and 3 are sparse; node 1 and 2 are their headers.
  // Row 2: header (1) -> diagonal node 3 (key 2). Row 3: header (1) -> node 4
  // (key 2) -> node 5 (key 3).
  std::vector<int> pairs = {1, 3, 1, 4, 2, 0, 2, 5, 3, 0};
  // Each node holds its key and then the number of the next node, with 0 ending the row. The
  // single dense element comes first, so the value of node k is x[k]: row 3 goes from node 2
  // (0.25) to node 4 (0.75) to node 5 (3.0).
  std::vector<double> x = {9.0, 0.5, 0.25, 2.0, 0.75, 3.0};  // dense element 1, then nodes
  std::string got = capture19([&] {
    q7vpll("R", x.data(), 1, velmor::Int32Slots(pairs.data()), 1, 3, 0, 19, 1);
  });
  auto lines = split_lines(got);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "    2   1  0.50000       2   2.0000    ");
  EXPECT_EQ(lines[2], "    3   1  0.25000       2  0.75000       3   3.0000    ");
}
