// Test versions of the front call-backs: console text is collected in a
// buffer that tests read and clear; data records come from a table that tests
// fill; the interrupt check reports an interrupt when a test asks for one.
#pragma once
#include <string>
#include <vector>

namespace testbridge {
// Everything vprt_ and fmessage_ printed since the last clear.
std::string& console();
void clear_console();
// Records served by rstore_: records()[k-1] is record k.
std::vector<std::vector<double>>& records();
// rinterrupt_ reports an interrupt from its n-th call on (n >= 1; 0: never)
// and counts its calls. Setting it forgets the core's earlier interrupt;
// with ask_now the core's next poll asks, whatever work it counts.
void interrupt_from_call(long n, bool ask_now = false);
long interrupt_calls();
}  // namespace testbridge
