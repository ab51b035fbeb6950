// The one success report of the client, a box of the same kind as ShowError's.
#pragma once

void ShowSuccess(const char* text);
