// Dates picked out of text, and cron patterns
#include "FuzzTarget.h"
#include "exceptions/Exception.h"
#include "system/Time.h"

FUZZ_TARGET(date) {
    std::string text = Fuzz_text(data, size);
    int64_t t = Time_parse(text.c_str());
    // Out-of-range fields are normalised (day 99 runs into a later month); a date that
    // ends past the year 9999 has no four-digit year to be read back by
    if (t >= 0 && t < 253402300800LL) {
        char buf[30];
        Time_str(t, buf);
        // what is written reads back as the same second
        if (Time_parse(buf) != t) __builtin_trap();
    }
    // A comma that leaves the five fields is the schedule's documented assertion, raised
    // as an exception to the caller (schedules come from the configuration)
    TRY { Time_incron(text.c_str(), 1700000000); }
    ELSE {}
    END_TRY;
    return 0;
}
