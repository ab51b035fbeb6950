/*
 * Translates between SANE's typed option values and text or doubles, working on the device
 * directly and keeping no state of its own. Callers get an option's index from Find or
 * DisplayOrder, and the value functions look up its descriptor by that index to learn type and
 * size before they call sane_control_option. CurrentValues and Apply are the two halves of
 * remembering settings: one collects texts by option name, the other writes them back through
 * SetValueText.
 */
#include "sane_options.h"

#include <QStringList>

#include <cmath>
#include <cstring>

namespace sane_options {

namespace {

// The order matters as well as the names: DisplayOrder follows it, and so does Apply, which
// therefore sets the mode before the depth and resolution that may depend on it.
constexpr const char* kWellKnown[] = {SANE_NAME_SCAN_MODE, SANE_NAME_BIT_DEPTH,     SANE_NAME_SCAN_RESOLUTION,
                                      SANE_NAME_SCAN_SOURCE, SANE_NAME_SCAN_TL_X,  SANE_NAME_SCAN_TL_Y,
                                      SANE_NAME_SCAN_BR_X,  SANE_NAME_SCAN_BR_Y};

// Option 0 holds the number of options, itself included, so loops run from 1 to count - 1. A
// failed read gives 0 and those loops do nothing.
int Count(SANE_Handle device) {
    SANE_Int count = 0;
    if (sane_control_option(device, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD) return 0;
    return count;
}

bool IsNamed(const SANE_Option_Descriptor* option, const char* name) {
    return option->name != nullptr && std::strcmp(option->name, name) == 0;
}

// Number of elements in a numeric option: 4 bytes give 1, 1024 give 256. It is at least 1 even for
// a smaller size.
std::size_t Words(const SANE_Option_Descriptor* option) {
    return std::max<std::size_t>(1, static_cast<std::size_t>(option->size) / sizeof(SANE_Word));
}

}  // namespace

// The descriptor belongs to the SANE backend and must not be freed.
const SANE_Option_Descriptor* Descriptor(SANE_Handle device, int index) {
    return sane_get_option_descriptor(device, index);
}

// Gives the first match, or -1; 0 is never returned, as it is the option count.
int Find(SANE_Handle device, const char* name) {
    const int count = Count(device);
    for (int i = 1; i < count; ++i) {
        const SANE_Option_Descriptor* option = Descriptor(device, i);
        if (option != nullptr && IsNamed(option, name)) return i;
    }
    return -1;
}

bool IsActive(const SANE_Option_Descriptor* option) { return SANE_OPTION_IS_ACTIVE(option->cap); }

bool IsSettable(const SANE_Option_Descriptor* option) {
    return SANE_OPTION_IS_SETTABLE(option->cap) && option->type != SANE_TYPE_GROUP;
}

// The size test also protects SetValueText, which subtracts 1 from the size of a string.
bool HasValue(const SANE_Option_Descriptor* option) {
    return option->type != SANE_TYPE_GROUP && option->type != SANE_TYPE_BUTTON && option->size > 0;
}

bool IsWellKnown(const SANE_Option_Descriptor* option) {
    for (const char* name : kWellKnown) {
        if (IsNamed(option, name)) return true;
    }
    return false;
}

// If option 1 is a heading, 2 the resolution, 3 the mode and 4 and 5 are others, the result is 3,
// 2, 4, 5. Well-known options the device lacks are left out, and the second loop skips those
// already placed.
std::vector<int> DisplayOrder(SANE_Handle device) {
    std::vector<int> order;
    for (const char* name : kWellKnown) {
        const int index = Find(device, name);
        if (index > 0) order.push_back(index);
    }
    const int count = Count(device);
    for (int i = 1; i < count; ++i) {
        const SANE_Option_Descriptor* option = Descriptor(device, i);
        if (option == nullptr || option->type == SANE_TYPE_GROUP || IsWellKnown(option)) continue;
        order.push_back(i);
    }
    return order;
}

// Empty text stands for an option without a value and for a failed read as well as for an empty
// string.
QString ValueText(SANE_Handle device, int index) {
    const SANE_Option_Descriptor* option = Descriptor(device, index);
    if (option == nullptr || !HasValue(option)) return {};
    // Words keep the buffer aligned for numbers. The two extra ones cover the remainder the
    // division drops: a string of 10 bytes gets 4 words, or 16 bytes.
    std::vector<SANE_Word> buffer(static_cast<std::size_t>(option->size) / sizeof(SANE_Word) + 2, 0);
    if (sane_control_option(device, index, SANE_ACTION_GET_VALUE, buffer.data(), nullptr) != SANE_STATUS_GOOD) {
        return {};
    }
    switch (option->type) {
    case SANE_TYPE_STRING: {
        const auto* text = reinterpret_cast<const char*>(buffer.data());
        // Bounded by the option's size, in case the device leaves out the terminating NUL.
        return QString::fromUtf8(text, static_cast<qsizetype>(strnlen(text, static_cast<std::size_t>(option->size))));
    }
    case SANE_TYPE_BOOL: return buffer[0] != 0 ? QStringLiteral("1") : QStringLiteral("0");
    case SANE_TYPE_INT:
    case SANE_TYPE_FIXED: {
        QStringList parts;
        for (std::size_t i = 0; i < Words(option); ++i) {
            parts << (option->type == SANE_TYPE_INT ? QString::number(buffer[i])
                                                    : QString::number(SANE_UNFIX(buffer[i]), 'g', 10));
        }
        return parts.join(QLatin1Char(','));
    }
    default: return {};
    }
}

// Converts the text to the option's type and hands it to the device. Text that does not parse is
// answered SANE_STATUS_INVAL before anything is sent; `info` is zeroed first so that it holds no
// stale flags then.
SANE_Status SetValueText(SANE_Handle device, int index, const QString& text, SANE_Int* info) {
    if (info != nullptr) *info = 0;
    const SANE_Option_Descriptor* option = Descriptor(device, index);
    if (option == nullptr) return SANE_STATUS_INVAL;
    if (option->type == SANE_TYPE_BUTTON) return sane_control_option(device, index, SANE_ACTION_SET_VALUE, nullptr, info);
    if (!HasValue(option)) return SANE_STATUS_INVAL;
    std::vector<SANE_Word> buffer(static_cast<std::size_t>(option->size) / sizeof(SANE_Word) + 2, 0);
    switch (option->type) {
    case SANE_TYPE_STRING: {
        const QByteArray utf8 = text.toUtf8();
        // Keeps the last byte for the NUL, which the zeroed buffer supplies: a size of 10 takes at
        // most 9 bytes of text.
        const std::size_t room = static_cast<std::size_t>(option->size) - 1;
        std::memcpy(buffer.data(), utf8.constData(), std::min(room, static_cast<std::size_t>(utf8.size())));
        break;
    }
    case SANE_TYPE_BOOL: buffer[0] = text.trimmed() == QLatin1String("1") ? SANE_TRUE : SANE_FALSE; break;
    case SANE_TYPE_INT:
    case SANE_TYPE_FIXED: {
        const QStringList parts = text.split(QLatin1Char(','));
        // An array given one value takes it everywhere; unlisted elements keep the last one.
        for (std::size_t i = 0; i < Words(option); ++i) {
            // "10,20" for four elements gives 10, 20, 20, 20. Splitting an empty text still yields
            // one empty part, so the index stays valid and the conversion below refuses it.
            const QString part = parts.value(static_cast<qsizetype>(std::min<std::size_t>(i, parts.size() - 1))).trimmed();
            bool ok = false;
            if (option->type == SANE_TYPE_INT) {
                buffer[i] = part.toInt(&ok);
            } else {
                const double value = part.toDouble(&ok);
                // Keeps the value within what a 16.16 word can hold; the comparison is also false
                // for NaN.
                ok = ok && std::fabs(value) < 32767.0;
                buffer[i] = ok ? SANE_FIX(value) : 0;
            }
            if (!ok) return SANE_STATUS_INVAL;
        }
        break;
    }
    default: return SANE_STATUS_INVAL;
    }
    return sane_control_option(device, index, SANE_ACTION_SET_VALUE, buffer.data(), info);
}

// Inactive options are left out, so what is remembered depends on the mode and source in force
// now.
Values CurrentValues(SANE_Handle device) {
    Values values;
    for (const int index : DisplayOrder(device)) {
        const SANE_Option_Descriptor* option = Descriptor(device, index);
        // The name is the key under which a value is kept, so an option without one cannot be
        // remembered.
        if (option->name == nullptr || *option->name == '\0') continue;
        if (!IsActive(option) || !IsSettable(option) || !HasValue(option)) continue;
        values.insert(QString::fromUtf8(option->name), ValueText(device, index));
    }
    return values;
}

void Apply(SANE_Handle device, const Values& values) {
    if (values.isEmpty()) return;
    for (int pass = 0; pass < 2; ++pass) {
        // The order and descriptors are fetched again in each pass, because setting one option can
        // change others.
        for (const int index : DisplayOrder(device)) {
            const SANE_Option_Descriptor* option = Descriptor(device, index);
            if (option == nullptr || option->name == nullptr) continue;
            const auto found = values.constFind(QString::fromUtf8(option->name));
            if (found == values.constEnd() || !IsActive(option) || !IsSettable(option) || !HasValue(option)) continue;
            // Leaves matching options alone, so the second pass touches only those that did not
            // take their value or were changed by a later one.
            if (ValueText(device, index) == *found) continue;
            // The status is dropped on purpose of the loop going on: one refused value does not
            // keep the rest from being set.
            SetValueText(device, index, *found, nullptr);
        }
    }
}

// Returns false and leaves `value` untouched when the option is not a number or cannot be read.
bool NumberValue(SANE_Handle device, int index, double& value) {
    const SANE_Option_Descriptor* option = Descriptor(device, index);
    if (option == nullptr || (option->type != SANE_TYPE_INT && option->type != SANE_TYPE_FIXED) || !HasValue(option)) {
        return false;
    }
    std::vector<SANE_Word> buffer(Words(option) + 2, 0);
    if (sane_control_option(device, index, SANE_ACTION_GET_VALUE, buffer.data(), nullptr) != SANE_STATUS_GOOD) return false;
    value = option->type == SANE_TYPE_INT ? static_cast<double>(buffer[0]) : SANE_UNFIX(buffer[0]);
    return true;
}

SANE_Status SetNumber(SANE_Handle device, int index, double value, SANE_Int* info) {
    if (info != nullptr) *info = 0;
    const SANE_Option_Descriptor* option = Descriptor(device, index);
    if (option == nullptr || (option->type != SANE_TYPE_INT && option->type != SANE_TYPE_FIXED) || !HasValue(option)) {
        return SANE_STATUS_INVAL;
    }
    if (std::fabs(value) >= 32767.0) return SANE_STATUS_INVAL;
    // An array takes the value everywhere, as the dialog gives it.
    const SANE_Word word = option->type == SANE_TYPE_INT ? static_cast<SANE_Word>(std::lround(value)) : SANE_FIX(value);
    std::vector<SANE_Word> buffer(Words(option) + 2, word);
    return sane_control_option(device, index, SANE_ACTION_SET_VALUE, buffer.data(), info);
}

int Resolution(SANE_Handle device) {
    const int index = Find(device, SANE_NAME_SCAN_RESOLUTION);
    if (index < 0) return 0;
    // Takes the first element if there are several, "300,600" giving 300. A failed read gives
    // empty text, which converts to 0.
    const double dpi = ValueText(device, index).section(QLatin1Char(','), 0, 0).toDouble();
    return static_cast<int>(std::lround(dpi));
}

}  // namespace sane_options
