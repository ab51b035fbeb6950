/*
 * Opens the selected source if need be, runs the window on a model of it, then hands the open
 * source to the caller or closes it; a source that was already open stays open.
 */
#include "app/capability_window/capability_window.h"

#include "twain/twain_client.h"

CapabilityWindowEnd ShowCapabilities(TForm* owner, bool mayAcquire) {
    if (!TwainState.dsmOpen) {
        ShowError("Cannot show the capabilities because the TWAIN DSM is not open.");
        return CapabilityWindowEnd::Close;
    }
    const bool readOnly = TwainState.sourceEnabled;
    const bool openedHere = !TwainState.sourceOpen;
    if (openedHere) {
        OpenSource();
        // Success is judged by TwainState, not by a result.
        if (!TwainState.sourceOpen) return CapabilityWindowEnd::Close;
    }
    CapabilityWindowEnd end = CapabilityWindowEnd::Close;
    try {
        CapabilityModel model(readOnly, openedHere && mayAcquire);
        model.Refresh();
        end = RunCapabilityWindow(owner, model);
        if (!model.MayAcquire()) end = CapabilityWindowEnd::Close;
    } catch (...) {
        // The source must not stay open behind an error the user is about to see.
        if (openedHere) CloseSource();
        throw;
    }
    // TwainState is read again because it may have changed while the window ran.
    if (end == CapabilityWindowEnd::Acquire && TwainState.sourceOpen && !TwainState.sourceEnabled) return end;
    if (openedHere) CloseSource();
    return CapabilityWindowEnd::Close;
}
