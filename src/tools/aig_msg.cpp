/*
 * Defines the message routine as a no-op that ignores its arguments.
 */
#include "tools/aig_msg.h"

void aig_message(const char*, int, bool) {}
