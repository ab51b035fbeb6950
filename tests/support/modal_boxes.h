// Reads the modal message boxes that code under test raises, as a person would: each box's
// caption, text, buttons and icon are recorded, then the box is answered.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct SeenBox {
    std::string caption;
    std::string text;
    // Visible button texts, mnemonic '&' removed ("OK", "Cancel", "Yes").
    std::vector<std::string> buttons;
    bool hasIcon = false;
    // "none", "information", "warning", "critical" or "question".
    std::string icon;
    // Window title of the window that owns the box; empty for a box without owner.
    std::string ownerCaption;
};

// Runs action; every QMessageBox that becomes the active modal widget meanwhile (also nested
// in other modal loops, also before Application->Run) is read and answered by clicking the
// button whose text is answer (default OK; the escape button when there is none such).
// whileUp, when given, runs from the box's own loop once the box is read; the box is then
// answered a poll later, so that its loop has retrieved what whileUp posted.
std::vector<SeenBox> CollectModalBoxes(const std::function<void()>& action, const std::string& answer = "OK",
                                       const std::function<void()>& whileUp = {});
