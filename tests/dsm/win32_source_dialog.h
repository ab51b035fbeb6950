// Driving a source's Windows dialog as an application does: its loop, which offers every
// message to the source first, and the access keys of the dialog's controls.
#pragma once

#include "platform/windows/win_api.h"
#include "twain/twain.h"

#include <map>
#include <string>
#include <vector>

// One pass of the application's loop: every waiting message offered to the source through
// MSG_PROCESSEVENT, the others translated and dispatched. Gives the notifications it claimed.
std::vector<TW_UINT16> RunApplicationLoop(DSENTRYPROC entry, TW_IDENTITY& application);

// Each access key (lower case) with the captions of the controls that have it.
std::map<char, std::vector<std::string>> AccessKeyOwners(HWND dialog);
