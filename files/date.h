// The date text parser of the date applet, on its own so that tests and
// the fuzz target can call it.
#pragma once

#include <ctime>

// Reads a date text over the broken-down base time `tm`: its hours, minutes
// and seconds are cleared first, and the fields the text names replace the
// base's.  The result is not normalised (mktime does that).  False when the
// text fits none of the forms or a number in it is too large for a field.
bool date_parse(const char *text, struct tm *tm);

// Whether every field lies in its range (seconds 0-59, minutes 0-59, hours
// 0-23, a month, a day of that month): mktime would roll 25:00 over into
// the next day instead of refusing it.
bool date_fields_valid(const struct tm &tm);
