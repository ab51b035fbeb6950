// For tests only: TwainState lives for the whole process, so a test that runs after another in
// the same process starts from the program's initial state by calling this first.
#pragma once

// Releases the source manager library if it is still loaded, then zeroes every field, and
// forgets any recording (its file is left as it is).
void ResetTwainStateForTests();
void ResetRecorderForTests();
