#include "db/Driver.h"

#include <cerrno>
#include <cstdlib>

long long Driver_parseInt(const char *text, int column) {
    if (!text) return 0;
    errno = 0;
    char *end = nullptr;
    long long value = strtoll(text, &end, 10);
    bool digits = end != text;
    while (end && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')) end++;
    if (!digits || errno == ERANGE || *end)
        throw Driver_Error{"Value '" + std::string(text).substr(0, 64) + "' in column " +
                           std::to_string(column + 1) + " is not an integer"};
    return value;
}
