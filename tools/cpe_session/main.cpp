/*
 * Hands the arguments to Run and exits with its result.
 */
#include "tools/cpe_session/commands.h"

#include <iostream>

int main(int argc, char** argv) {
    return cpe_session::Run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
