// Messages of the pedigree build for the core's message store.
#pragma once

// Stores text at the given severity; raised selects the raising writer
// (severity 1 becomes a Notice) instead of storing the level as given.
void aig_message(const char* text, int level, bool raised);
