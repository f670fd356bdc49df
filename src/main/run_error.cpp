/*
 * Flattens a run error into its message followed by each cause, colon-separated.
 */
#include "main/mine.h"

namespace vzo {

std::string RunError::display() const {
    std::string out = message;
    for (const std::string& cause : causes) {
        out += ": ";
        out += cause;
    }
    return out;
}

}  // namespace vzo
