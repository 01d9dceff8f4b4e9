// Dates picked out of text, and cron patterns
#include "FuzzTarget.h"
#include "system/Time.h"

FUZZ_TARGET(date) {
    std::string text = Fuzz_text(data, size);
    int64_t t = Time_parse(text.c_str());
    if (t >= 0) {
        char buf[30];
        Time_str(t, buf);
        // what is written reads back as the same second
        if (Time_parse(buf) != t) __builtin_trap();
    }
    Time_incron(text.c_str(), 1700000000);
    return 0;
}
