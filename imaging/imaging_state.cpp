#include "imaging/imaging_state.h"

std::int32_t scanCount = 0;
std::map<std::int32_t, std::string> scanFiles;
std::int32_t currentImage = 0;
