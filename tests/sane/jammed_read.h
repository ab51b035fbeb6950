// A device that jams mid-page, which SANE's test device cannot be told to do once a scan is
// under way: this program's sane_read stands before libsane's for every caller, the bridge
// among them, and fails with SANE_STATUS_JAMMED once the armed number of bytes has passed.
#pragma once

void JamReadsAfter(long bytes);
void StopJamming();
