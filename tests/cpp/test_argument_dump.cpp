/*
 * The test passes a small hand-built argument set to printargs, reads back the file behind channel
 * 999 and compares selected items with what went in. A parser first reduces the text to lists of
 * values keyed by label, so the checks do not depend on spacing or line breaks. The channel is
 * opened before the first call and closed before the file is read. A second call, made with the
 * channel closed, must leave no file.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/argument_dump.h"
#include "core/base/messages.h"

namespace {

// The dump split into items: a line that starts with one of the labels
// opens an item; the whitespace-separated values after the label, and on the
// lines up to the next label, belong to it.
std::map<std::string, std::vector<std::string>> items(const std::string& text,
                                                      const std::vector<std::string>& labels) {
  std::map<std::string, std::vector<std::string>> out;
  std::stringstream ss(text);
  std::string line, current;
  while (std::getline(ss, line)) {
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    const std::string rest = line.substr(first);
    size_t len = 0;
    // The longest matching label wins, whatever the order of the list. It must end at a space or
    // at the end of the line, so a line starting with "nrows" does not open "nrow".
    for (const auto& l : labels)
      if (l.size() > len && rest.compare(0, l.size(), l) == 0 &&
          (rest.size() == l.size() || rest[l.size()] == ' '))
        len = l.size();
    std::string values = rest;
    if (len > 0) {
      current = rest.substr(0, len);
      values = rest.substr(len);
    } else if (std::isalpha(static_cast<unsigned char>(rest[0]))) {
      // The whole line becomes the key and its own values are dropped, so number lines below an
      // unlisted label do not run on into the previous item.
      current = rest;  // an item not asked for
      values.clear();
    }
    std::stringstream ls(values);
    // An entry is created by its first value: a label without values stays absent, and at() then
    // throws. A repeated label adds to the same list, so the size checks also notice an item
    // written twice.
    std::string tok;
    while (ls >> tok) out[current].push_back(tok);
  }
  return out;
}

}  // namespace

TEST(Printargs, WritesLabelledItemsToChannel999) {
  const int lyxz = 250, nrow = 3, nfact = 2, nsect = 1, nainv = 1, ngamma = 2, naiopt = 70;
  std::vector<double> yxz(250, 1.5);
  std::vector<double> kwords(125);
  // Two 32-bit slots share each double, so 125 doubles hold exactly the 250 integers set below.
  velmor::Int32Slots kyxz(kwords.data());
  for (int k = 0; k < 250; ++k) kyxz.set(k, k + 1);
  std::vector<double> keywords(3);
  velmor::Int32Slots keyd(keywords.data());
  const int submds[] = {1, 2}, nrsect[] = {5, 3, 1}, nlfact[] = {1, 4}, tyfact[] = {0, 1};
  // One sparse known structure of 3 rows: reals from 2 (log-determinant at
  // 1), integers from 1: row starts 1 2 4, column indices 1 1 2 3.
  const int lcainv[] = {3, 7, 2, 1, 0};
  const double ainv[] = {-0.5, 2, 3, 4, 5};
  // The final 99 lies just past the four column indices and would show in their list if the dump
  // read too far.
  const int iainv[] = {1, 2, 4, 1, 1, 2, 3, 99};
  const int struc[16] = {1};
  const double gamma[] = {0.25, 1}, pgamma[] = {0.2, 1}, gmcon[] = {1, 0};
  const int tgamma[] = {1, 1}, rgmstr[] = {0, 0}, gequal[] = {0, 0};
  std::vector<int> aiopt(70, 0);
  std::vector<double> optvec(70, 0.0);
  const int i0 = 0;
  const double stepsz = 0.316, loglik = -12.5, dpmv = -1e-37;

  const std::string dir = ::testing::TempDir();
  q7vchan_open(dir.c_str());
  const std::string path = q7vchan_path(999);
  // A file left by an earlier run could otherwise supply the values checked below.
  std::remove(path.c_str());
  printargs(5, nrow, lyxz, yxz.data(), kyxz, keyd, submds, i0, i0, 2, 2, nsect, nrsect, 1, dpmv,
            i0, nainv, lcainv, ainv, iainv, nfact, nlfact, tyfact, 1, struc, 16, nullptr, nullptr,
            ngamma, gamma, pgamma, tgamma, rgmstr, stepsz, loglik, nullptr, nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, gequal, gmcon, ngamma,
            i0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, aiopt.data(),
            optvec.data(), naiopt, 2, nullptr, nullptr);
  q7vchan_close();
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::remove(path.c_str());
  const std::string text = ss.str();
  const auto it = items(text, {"neq", "nrow", "lyxz", "yxz", "kyxz", "keyd", "submds", "logdet",
                               "llainv", "row base addresses", "column indices", "aiopt",
                               "optvec", "naiopt", "nidr", "lcainv(4,i), lcainv(1,i)+lcainv(4,i)-1"});
  EXPECT_EQ(it.at("neq"), std::vector<std::string>{"5"});
  EXPECT_EQ(it.at("yxz").size(), 100u);
  // Only 100 of the 250 elements are expected. The size check is fatal because back() needs a
  // non-empty list; a last value of 100 shows that the leading elements were written.
  ASSERT_EQ(it.at("kyxz").size(), 100u);
  EXPECT_EQ(it.at("kyxz").back(), "100");
  EXPECT_EQ(it.at("keyd").size(), 3u);
  // logdet, then the first 3 reals of the block.
  EXPECT_EQ(it.at("logdet").size(), 4u);
  // With lcainv(4) = 1 and lcainv(1) = 3 the range is 1 to 3 + 1 - 1 = 3, followed by the row
  // starts 1 2 4.
  EXPECT_EQ(it.at("lcainv(4,i), lcainv(1,i)+lcainv(4,i)-1"), (std::vector<std::string>{"1", "3", "1", "2", "4"}));
  EXPECT_EQ(it.at("column indices"), (std::vector<std::string>{"1", "1", "2", "3"}));
  EXPECT_EQ(it.at("aiopt").size(), 70u);
  EXPECT_EQ(it.at("nidr"), std::vector<std::string>{"2"});
  // Without the channel nothing is written.
  std::remove(path.c_str());
  printargs(5, nrow, lyxz, yxz.data(), kyxz, keyd, submds, i0, i0, 2, 2, nsect, nrsect, 1, dpmv,
            i0, nainv, lcainv, ainv, iainv, nfact, nlfact, tyfact, 1, struc, 16, nullptr, nullptr,
            ngamma, gamma, pgamma, tgamma, rgmstr, stepsz, loglik, nullptr, nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, gequal, gmcon, ngamma,
            i0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, aiopt.data(),
            optvec.data(), naiopt, 2, nullptr, nullptr);
  EXPECT_FALSE(std::ifstream(path).good());
}
