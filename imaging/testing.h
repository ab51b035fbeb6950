// For tests only: the imaging state lives for the whole process, so a test that runs after
// another in the same process starts from the program's initial state by calling this first.
#pragma once

// No image numbers spent, no files recorded, nothing current.
void ResetImagingStateForTests();
