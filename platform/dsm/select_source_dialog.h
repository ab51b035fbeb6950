// The manager's own source-selection dialog for MSG_USERSELECT.
#pragma once

#include <string>
#include <vector>

class QWidget;

// Shows the modal "Select Source" dialog over parent (may be null) with the sources'
// product names, preselected first. Returns the index chosen, or -1 when the user cancelled
// or closed the dialog.
int ChooseSource(QWidget* parent, const std::vector<std::string>& productNames, int preselected);
