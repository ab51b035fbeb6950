// A SANE device's options as text, the form in which the dialog edits them and the settings
// file keeps them: booleans 0/1, integers and fixed-point numbers as decimals (arrays
// comma-separated), strings as they are.
#pragma once

#include <sane/sane.h>
#include <sane/saneopts.h>

#include <QMap>
#include <QString>

#include <vector>

namespace sane_options {

using Values = QMap<QString, QString>;  // option name -> value as text

const SANE_Option_Descriptor* Descriptor(SANE_Handle device, int index);
int Find(SANE_Handle device, const char* name);
bool IsActive(const SANE_Option_Descriptor* option);
bool IsSettable(const SANE_Option_Descriptor* option);
bool HasValue(const SANE_Option_Descriptor* option);
bool IsWellKnown(const SANE_Option_Descriptor* option);

// Every option but the option count and the group headings: the well-known ones first (mode,
// depth, resolution, source, scan area), then the others in the device's order.
std::vector<int> DisplayOrder(SANE_Handle device);

QString ValueText(SANE_Handle device, int index);
// What sane_control_option says; info gets its SANE_INFO_ flags.
SANE_Status SetValueText(SANE_Handle device, int index, const QString& text, SANE_Int* info);

// The values of every active option that the user can set.
Values CurrentValues(SANE_Handle device);
// Sets the remembered values in display order, twice over, so that an option that another
// one switches on (the frame order once colour is chosen) gets its value too.
void Apply(SANE_Handle device, const Values& values);

// The first element of a number option (an integer or fixed-point one) and setting it.
bool NumberValue(SANE_Handle device, int index, double& value);
SANE_Status SetNumber(SANE_Handle device, int index, double value, SANE_Int* info);

// The scan resolution in dots per inch, 0 when the device has none.
int Resolution(SANE_Handle device);

}  // namespace sane_options
