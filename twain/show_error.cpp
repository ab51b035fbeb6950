/*
 * Shows the client's failures and successes in modal boxes owned by the application.
 */
#include "twain/show_error.h"
#include "twain/twain_client.h"

#include "platform/vcl/vcl.h"
#include "platform/windows/win_api.h"

void ShowError(const char* text) { Application->MessageBox(text, "Error", MB_OK); }

void ShowSuccess(const char* text) { Application->MessageBox(text, "Success!", MB_OK); }
