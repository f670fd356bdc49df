#include <unistd.h>

#include <cstdio>

#include "main/entry.h"
#include "main/last_resort.h"

int main(int argc, char** argv) {
    try {
        return vzo::run_main(argc, argv);
    } catch (...) {
        vzo::report_escaped_exception(nullptr);
        // mine's threads may still run: leave without static destructors under their feet.
        std::fflush(nullptr);
        ::_exit(1);
    }
}
