/*
 * Exports Second in every build, while EXPORT_NAME and EXPORT_ORDINAL decide how a first function
 * is exported.
 */
#include "platform/windows/win_export.h"

#if defined(EXPORT_NAME)
WIN_EXPORT int Answer() { return 42; }
#if defined(EXPORT_ORDINAL)
WIN_EXPORT_ORDINAL(Answer, 1)
#endif
#elif defined(EXPORT_ORDINAL)
WIN_EXPORT int WinOrdinal_1() { return 7; }
#endif

WIN_EXPORT int Second() { return 2; }
WIN_EXPORT_ORDINAL(Second, 2)
