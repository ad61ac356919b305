// Test versions of the front call-backs: console text is collected in a
// buffer that tests read and clear; data records come from a table that tests
// fill.
#pragma once
#include <string>
#include <vector>

namespace testbridge {
// Everything vprt_ and fmessage_ printed since the last clear.
std::string& console();
void clear_console();
// Records served by rstore_: records()[k-1] is record k.
std::vector<std::vector<double>>& records();
}  // namespace testbridge
