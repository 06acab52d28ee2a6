#include "records/global_prefs.h"

#include "support/errors.h"

void HOUR_RANGES::clear() {}
void HOUR_RANGES::set_day(int, double, double) {}
void GLOBAL_PREFS_MASK::clear() {}
int GLOBAL_PREFS_MASK::count_set() const {
    return 0;
}
GLOBAL_PREFS::GLOBAL_PREFS() {
    clear();
}
void GLOBAL_PREFS::set_defaults() {}
void GLOBAL_PREFS::clear() {}
void GLOBAL_PREFS::reset_flags() {}
int GLOBAL_PREFS::parse(XML_READER&, const char*, bool&, GLOBAL_PREFS_MASK&) {
    return ERR_NOT_IMPLEMENTED;
}
int GLOBAL_PREFS::parse_override(XML_READER&, const char*, bool&, GLOBAL_PREFS_MASK&) {
    return ERR_NOT_IMPLEMENTED;
}
int GLOBAL_PREFS::parse_day(XML_READER&) {
    return ERR_NOT_IMPLEMENTED;
}
