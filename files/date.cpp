// date: prints the current time, a file's modification time or a given time
// in the default, RFC-2822, ISO-8601 or a strftime format, and sets the
// system clock from a date text.
//
// Date texts: MMDDhhmm[[CC]YY][.ss] (a year below 1900 counts from 1900), or
// one of the colon forms below.  Fields a text does not name keep the base
// time's values; hours, minutes and seconds start at 0.

#include "files/date.h"

#include "common/libvk.h"

#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

enum : unsigned long {
	DATE_OPT_RFC2822 = 1,
	DATE_OPT_SET = 2,
	DATE_OPT_UTC = 4,
	DATE_OPT_DATE = 8,
	DATE_OPT_REFERENCE = 16,
	DATE_OPT_ISO = 32,
};

// The longest output line; a longer result prints as an empty line.
static constexpr size_t date_max_output = 200;

struct iso_level_format {
	char name[8];
	char local_format[20];
	char utc_format[20];
};

// Tried in this order, so a one-letter prefix picks the first name it fits.
static constexpr iso_level_format iso_levels[] = {
	{"date", "%Y-%m-%d", "%Y-%m-%d"},
	{"hours", "%Y-%m-%dT%H%z", "%Y-%m-%dT%HZ"},
	{"minutes", "%Y-%m-%dT%H:%M%z", "%Y-%m-%dT%H:%MZ"},
	{"seconds", "%Y-%m-%dT%H:%M:%S%z", "%Y-%m-%dT%H:%M:%SZ"},
};

struct colon_form {
	char pattern[18];
	int count;
	int tm::*fields[6];
};

// The first form that fills all of its fields wins.
static constexpr colon_form colon_forms[] = {
	{"%d:%d:%d", 3, {&tm::tm_hour, &tm::tm_min, &tm::tm_sec}},
	{"%d:%d", 2, {&tm::tm_hour, &tm::tm_min}},
	{"%d.%d-%d:%d:%d", 5, {&tm::tm_mon, &tm::tm_mday, &tm::tm_hour, &tm::tm_min, &tm::tm_sec}},
	{"%d.%d-%d:%d", 4, {&tm::tm_mon, &tm::tm_mday, &tm::tm_hour, &tm::tm_min}},
	{"%d.%d.%d-%d:%d:%d", 6,
	 {&tm::tm_year, &tm::tm_mon, &tm::tm_mday, &tm::tm_hour, &tm::tm_min, &tm::tm_sec}},
	{"%d.%d.%d-%d:%d", 5, {&tm::tm_year, &tm::tm_mon, &tm::tm_mday, &tm::tm_hour, &tm::tm_min}},
};

static constexpr const char *date_default_format = "%a %b %e %H:%M:%S %Z %Y";
static constexpr const char *date_rfc2822_local = "%a, %d %b %Y %H:%M:%S %z";
static constexpr const char *date_rfc2822_utc = "%a, %d %b %Y %H:%M:%S GMT";
static constexpr const char *date_full_format = "%Y.%m.%d-%H:%M:%S";

static char date_utc_zone[] = "TZ=UTC0";

// ---- date texts ------------------------------------------------------------

enum class scan_result { matched, mismatch, too_large };

// One number the way scanf's %d or %Nd reads it (blanks skipped, a sign
// counted in the width), except that a value beyond an int is reported
// instead of being cut to one.
static scan_result scan_int(const char *&p, int width, int *out)
{
	const char *s = p;
	while (isspace((unsigned char)*s))
		s++;
	int left = width > 0 ? width : INT_MAX;
	bool negative = false;
	if (*s == '+' || *s == '-') {
		negative = *s == '-';
		s++;
		left--;
	}
	long long value = 0;
	bool digits = false, large = false;
	for (; left > 0 && isdigit((unsigned char)*s); s++, left--) {
		digits = true;
		if (!large)
			value = value * 10 + (*s - '0');
		if (value > -(long long)INT_MIN)
			large = true;
	}
	if (!digits)
		return scan_result::mismatch;
	if (negative)
		value = -value;
	if (large || value > INT_MAX || value < INT_MIN)
		return scan_result::too_large;
	*out = int(value);
	p = s;
	return scan_result::matched;
}

// Matches `text` against a pattern of %d / %Nd conversions and literal
// characters; the count of numbers read before the first mismatch, or -1
// when one of them is too large.
static int scan_fields(const char *text, const char *pattern, int *values, int max)
{
	int n = 0;
	for (const char *f = pattern; *f && n < max; f++) {
		if (*f != '%') {
			if (*text != *f)
				break;
			text++;
			continue;
		}
		int width = 0;
		for (f++; isdigit((unsigned char)*f); f++)
			width = width * 10 + (*f - '0');
		scan_result r = scan_int(text, width, &values[n]);
		if (r == scan_result::too_large)
			return -1;
		if (r == scan_result::mismatch)
			break;
		n++;
	}
	return n;
}

// Stores `value - offset` in a field; false when that leaves an int.
static bool store_field(struct tm *tm, int tm::*field, int value, int offset)
{
	long long v = (long long)value - offset;
	if (v < INT_MIN || v > INT_MAX)
		return false;
	tm->*field = int(v);
	return true;
}

// MMDDhhmm[[CC]YY][.ss]
static bool parse_digits_form(const char *text, struct tm *tm)
{
	int v[5];
	int n = scan_fields(text, "%2d%2d%2d%2d%d", v, 5);
	if (n != 4 && n != 5)
		return false;
	tm->tm_mon = v[0] - 1;
	tm->tm_mday = v[1];
	tm->tm_hour = v[2];
	tm->tm_min = v[3];
	if (n == 5)
		tm->tm_year = v[4] >= 1900 ? v[4] - 1900 : v[4];
	if (const char *dot = strchr(text, '.')) {
		int sec;
		if (scan_fields(dot + 1, "%2d", &sec, 1) != 1)
			return false;
		tm->tm_sec = sec;
	}
	return true;
}

static bool parse_colon_form(const char *text, struct tm *tm)
{
	for (const colon_form &form : colon_forms) {
		int v[6];
		int n = scan_fields(text, form.pattern, v, form.count);
		if (n < 0)
			return false;
		if (n != form.count)
			continue;
		struct tm t = *tm;
		for (int i = 0; i < n; i++) {
			int tm::*field = form.fields[i];
			int offset = field == &tm::tm_mon ? 1 : field == &tm::tm_year ? 1900 : 0;
			if (!store_field(&t, field, v[i], offset))
				return false;
		}
		*tm = t;
		return true;
	}
	return false;
}

bool date_fields_valid(const struct tm &tm)
{
	static constexpr int month_days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	if (tm.tm_sec < 0 || tm.tm_sec > 59 || tm.tm_min < 0 || tm.tm_min > 59 ||
	    tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_mon < 0 || tm.tm_mon > 11 ||
	    tm.tm_mday < 1 || tm.tm_mday > month_days[tm.tm_mon])
		return false;
	long long year = 1900LL + tm.tm_year;
	bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
	return tm.tm_mon != 1 || tm.tm_mday < 29 || leap;
}

bool date_parse(const char *text, struct tm *tm)
{
	tm->tm_sec = 0;
	tm->tm_min = 0;
	tm->tm_hour = 0;
	if (strchr(text, ':'))
		return parse_colon_form(text, tm);
	return parse_digits_form(text, tm);
}

// ---- output ----------------------------------------------------------------

// The system library works %s out with its own mktime, which on a 32-bit
// target stops at 2038.  So each %s conversion ([flags][width][E|O]s) is
// written into the format here from the time itself, padded the way the
// library pads it; every other conversion is copied whole, as the library
// would read it.  Returns the length of the result; `out` may be null.
static size_t expand_seconds(const char *format, time_t when, char *out)
{
	char digits[24];
	size_t ndigits = size_t(snprintf(digits, sizeof digits, "%lld", (long long)when));
	size_t len = 0;
	auto put = [&](const char *s, size_t n) {
		if (out)
			memcpy(out + len, s, n);
		len += n;
	};
	for (const char *f = format; *f;) {
		const char *start = f;
		if (*f++ != '%') {
			put(start, 1);
			continue;
		}
		char pad = 0;
		for (; *f && strchr("_-0^#", *f); f++)
			if (*f != '^' && *f != '#')
				pad = *f;
		// Any width past the line limit makes the line too long anyway.
		size_t width = 0;
		for (; isdigit((unsigned char)*f); f++)
			width = width > date_max_output ? width : width * 10 + size_t(*f - '0');
		if (*f == 'E' || *f == 'O')
			f++;
		if (*f != 's') {
			if (*f)
				f++;
			put(start, size_t(f - start));
			continue;
		}
		f++;
		for (; width > ndigits; width--)
			put(pad == '0' ? "0" : " ", 1);
		put(digits, ndigits);
	}
	if (out)
		out[len] = '\0';
	return len;
}

// ---- the applet ------------------------------------------------------------

static void put_utc_zone()
{
	if (putenv(date_utc_zone))
		vk_error_msg_and_die("%s", vk_msg_memory_exhausted);
}

// The argument of -I: 1 date, 2 hours, 3 minutes, 4 seconds.
static int iso_level(const char *arg)
{
	if (!arg)
		return 1;
	size_t len = strlen(arg);
	for (size_t i = 0; i < sizeof iso_levels / sizeof *iso_levels; i++)
		if (len <= strlen(iso_levels[i].name) && strncmp(arg, iso_levels[i].name, len) == 0)
			return int(i) + 1;
	vk_show_usage();
}

static const char *output_format(int iso, unsigned long opt)
{
	bool utc = opt & DATE_OPT_UTC;
	if (iso)
		return utc ? iso_levels[iso - 1].utc_format : iso_levels[iso - 1].local_format;
	if (opt & DATE_OPT_RFC2822)
		return utc ? date_rfc2822_utc : date_rfc2822_local;
	return date_default_format;
}

// The conversions of date's format, written here rather than by the C
// library's strftime: libraries differ in the GNU conversions (%k %l %P),
// in flags and widths, in years past 9999 and in what an unknown
// conversion gives.  These are the C locale's texts and the rules date has
// always had: a flag (_ - 0 pads, ^ upper case, # swapped case), a width,
// an E or O modifier that the C locale ignores, and an unknown conversion
// copied as it is written.  Returns the length, or 0 when the text does
// not fit in SIZE bytes with its terminating NUL.
namespace {
namespace date_format {

struct writer {
	char *out;
	size_t size, len;
	bool full;
};

struct spec {
	int pad = 0;
	int width = -1;
	bool upper = false, lower = false;
};

// Adds TEXT (N bytes) padded on the left to the conversion's width.
void add(writer &w, const spec &sp, const char *text, size_t n)
{
	size_t fill = sp.width > 0 && size_t(sp.width) > n ? size_t(sp.width) - n : 0;
	if (w.full || n + fill >= w.size - w.len) {
		w.full = true;
		return;
	}
	memset(w.out + w.len, sp.pad == '0' ? '0' : ' ', fill);
	w.len += fill;
	for (size_t k = 0; k < n; k++) {
		char c = text[k];
		if (sp.lower && c >= 'A' && c <= 'Z')
			c = char(c - 'A' + 'a');
		else if (sp.upper && c >= 'a' && c <= 'z')
			c = char(c - 'a' + 'A');
		w.out[w.len++] = c;
	}
}

void add_number(writer &w, spec sp, int digits, long long value, bool space_pad,
                bool widened = true)
{
	if (space_pad && sp.pad != '0' && sp.pad != '-')
		sp.pad = '_';
	if (widened && sp.width > digits)
		digits = sp.width;
	char buf[32];
	bool negative = value < 0;
	unsigned long long u = negative ? 0ULL - (unsigned long long)value : (unsigned long long)value;
	char *end = buf + sizeof buf, *b = end;
	do
		*--b = char('0' + u % 10);
	while ((u /= 10) != 0);
	if (negative)
		*--b = '-';
	if (sp.pad != '-') {
		long long padding = digits - (end - b);
		if (padding > 0) {
			if (w.full || size_t(padding) >= w.size - w.len) {
				w.full = true;
				return;
			}
			if (sp.pad == '_') {
				memset(w.out + w.len, ' ', size_t(padding));
				sp.width = sp.width > padding ? int(sp.width - padding) : 0;
			} else {
				if (negative) {
					b++;
					w.out[w.len++] = '-';
				}
				memset(w.out + w.len, '0', size_t(padding));
				sp.width = 0;
			}
			w.len += size_t(padding);
		}
	}
	add(w, sp, b, size_t(end - b));
}

int iso_week_days(int yday, int wday)
{
	const int big_enough_multiple_of_7 = (366 / 7 + 2) * 7;
	return yday - (yday - wday + 4 + big_enough_multiple_of_7) % 7 + 3;
}

bool is_leap(long long year)
{
	return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

size_t format(char *out, size_t size, const char *f, const struct tm &tm, long long seconds);

void sub(writer &w, const spec &sp, const char *subformat, const struct tm &tm, long long seconds)
{
	char buf[256];
	size_t n = format(buf, sizeof buf, subformat, tm, seconds);
	spec whole = sp;
	whole.lower = false;
	add(w, whole, buf, n);
}

size_t format(char *out, size_t size, const char *f, const struct tm &tm, long long seconds)
{
	static const char days[7][10] = {"Sunday", "Monday", "Tuesday", "Wednesday",
	                                 "Thursday", "Friday", "Saturday"};
	static const char months[12][10] = {"January", "February", "March", "April",
	                                    "May", "June", "July", "August",
	                                    "September", "October", "November", "December"};
	writer w = {out, size, 0, size == 0};
	const char *day = tm.tm_wday >= 0 && tm.tm_wday < 7 ? days[tm.tm_wday] : "?";
	const char *month = tm.tm_mon >= 0 && tm.tm_mon < 12 ? months[tm.tm_mon] : "?";
	int hour12 = tm.tm_hour > 12 ? tm.tm_hour - 12 : tm.tm_hour == 0 ? 12 : tm.tm_hour;
	long long year = tm.tm_year + 1900LL;

	for (; *f && !w.full; f++) {
		spec sp;
		if (*f != '%') {
			add(w, sp, f, 1);
			continue;
		}
		const char *start = f;
		bool swap = false;
		for (;;) {
			char c = *++f;
			if (c == '_' || c == '-' || c == '0')
				sp.pad = c;
			else if (c == '^')
				sp.upper = true;
			else if (c == '#')
				swap = true;
			else
				break;
		}
		if (*f >= '0' && *f <= '9') {
			long long width = 0;
			for (; *f >= '0' && *f <= '9'; f++)
				width = width > 100000 ? width : width * 10 + (*f - '0');
			sp.width = int(width);
		}
		char modifier = 0;
		if (*f == 'E' || *f == 'O')
			modifier = *f++;
		bool bad = false;
		auto text_case = [&](bool swap_lowers) {
			if (swap) {
				sp.upper = !swap_lowers;
				sp.lower = swap_lowers;
			}
		};
		switch (*f) {
		case '%':
			bad = modifier != 0;
			if (!bad)
				add(w, sp, f, 1);
			break;
		case 'a':
		case 'A':
			bad = modifier != 0;
			if (bad)
				break;
			text_case(false);
			add(w, sp, day, *f == 'a' ? 3 : strlen(day));
			break;
		case 'b':
		case 'h':
		case 'B':
			if (*f != 'B')
				text_case(false);
			bad = modifier == 'E';
			if (bad)
				break;
			text_case(false);
			add(w, sp, month, *f == 'B' ? strlen(month) : 3);
			break;
		case 'c':
			bad = modifier == 'O';
			if (!bad)
				sub(w, sp, "%a %b %e %H:%M:%S %Y", tm, seconds);
			break;
		case 'C':
			add_number(w, sp, 1, year / 100 - (year % 100 < 0), false);
			break;
		case 'x':
			bad = modifier == 'O';
			if (!bad)
				sub(w, sp, "%m/%d/%y", tm, seconds);
			break;
		case 'D':
			bad = modifier != 0;
			if (!bad)
				sub(w, sp, "%m/%d/%y", tm, seconds);
			break;
		case 'd':
			bad = modifier == 'E';
			if (!bad)
				add_number(w, sp, 2, tm.tm_mday, false);
			break;
		case 'e':
			bad = modifier == 'E';
			if (!bad)
				add_number(w, sp, 2, tm.tm_mday, true);
			break;
		case 'F':
			bad = modifier != 0;
			if (!bad)
				sub(w, sp, "%Y-%m-%d", tm, seconds);
			break;
		case 'H':
		case 'k':
			bad = modifier == 'E';
			if (!bad)
				add_number(w, sp, 2, tm.tm_hour, *f == 'k');
			break;
		case 'I':
		case 'l':
			bad = modifier == 'E';
			if (!bad)
				add_number(w, sp, 2, hour12, *f == 'l');
			break;
		case 'j':
			bad = modifier == 'E';
			if (!bad)
				add_number(w, sp, 3, 1 + tm.tm_yday, false);
			break;
		case 'M':
			bad = modifier == 'E';
			if (!bad)
				add_number(w, sp, 2, tm.tm_min, false);
			break;
		case 'm':
			bad = modifier == 'E';
			if (!bad)
				add_number(w, sp, 2, tm.tm_mon + 1, false);
			break;
		case 'n':
			add(w, sp, "\n", 1);
			break;
		case 't':
			add(w, sp, "\t", 1);
			break;
		case 'P':
		case 'p':
			if (*f == 'P')
				sp.lower = true;
			if (swap) {
				sp.upper = false;
				sp.lower = true;
			}
			add(w, sp, tm.tm_hour > 11 ? "PM" : "AM", 2);
			break;
		case 'R':
			sub(w, sp, "%H:%M", tm, seconds);
			break;
		case 'r':
			sub(w, sp, "%I:%M:%S %p", tm, seconds);
			break;
		case 'S':
			bad = modifier == 'E';
			if (!bad)
				add_number(w, sp, 2, tm.tm_sec, false);
			break;
		case 's':
			add_number(w, sp, 1, seconds, false, false);
			break;
		case 'X':
			bad = modifier == 'O';
			if (!bad)
				sub(w, sp, "%H:%M:%S", tm, seconds);
			break;
		case 'T':
			sub(w, sp, "%H:%M:%S", tm, seconds);
			break;
		case 'u':
			add_number(w, sp, 1, (tm.tm_wday - 1 + 7) % 7 + 1, false);
			break;
		case 'U':
			bad = modifier == 'E';
			if (!bad)
				add_number(w, sp, 2, (tm.tm_yday - tm.tm_wday + 7) / 7, false);
			break;
		case 'V':
		case 'g':
		case 'G': {
			bad = modifier == 'E';
			if (bad)
				break;
			long long iso_year = year;
			int wdays = iso_week_days(tm.tm_yday, tm.tm_wday);
			if (wdays < 0) {
				iso_year--;
				wdays = iso_week_days(tm.tm_yday + (365 + is_leap(iso_year)), tm.tm_wday);
			} else {
				int d = iso_week_days(tm.tm_yday - (365 + is_leap(iso_year)), tm.tm_wday);
				if (d >= 0) {
					iso_year++;
					wdays = d;
				}
			}
			if (*f == 'g')
				add_number(w, sp, 2, (iso_year % 100 + 100) % 100, false);
			else if (*f == 'G')
				add_number(w, sp, 1, iso_year, false);
			else
				add_number(w, sp, 2, wdays / 7 + 1, false);
			break;
		}
		case 'W':
			bad = modifier == 'E';
			if (!bad)
				add_number(w, sp, 2, (tm.tm_yday - (tm.tm_wday - 1 + 7) % 7 + 7) / 7, false);
			break;
		case 'w':
			bad = modifier == 'E';
			if (!bad)
				add_number(w, sp, 1, tm.tm_wday, false);
			break;
		case 'Y':
			bad = modifier == 'O';
			if (!bad)
				add_number(w, sp, 1, year, false);
			break;
		case 'y': {
			long long yy = year % 100;
			if (yy < 0)
				yy += 100;
			add_number(w, sp, 2, yy, false);
			break;
		}
		case 'Z':
			if (swap) {
				sp.upper = false;
				sp.lower = true;
			}
			add(w, sp, tm.tm_zone ? tm.tm_zone : "", tm.tm_zone ? strlen(tm.tm_zone) : 0);
			break;
		case 'z': {
			if (tm.tm_isdst < 0)
				break;
			long diff = tm.tm_gmtoff;
			add(w, sp, diff < 0 ? "-" : "+", 1);
			if (diff < 0)
				diff = -diff;
			diff /= 60;
			add_number(w, sp, 4, (diff / 60) * 100 + diff % 60, false);
			break;
		}
		case '\0':
			f--;
			bad = true;
			break;
		default:
			bad = true;
		}
		if (bad) {
			spec plain = sp;
			plain.lower = false;
			// From the last '%' up to here: "%E%" is a lone '%'.
			const char *from = f;
			while (from > start && *from != '%')
				from--;
			add(w, plain, from, size_t(f - from) + 1);
		}
	}
	if (w.full)
		return 0;
	if (w.len < w.size)
		w.out[w.len] = 0;
	return w.len;
}

} // namespace date_format
} // namespace

int date_main(int argc, char **argv)
{
	char *date_str = nullptr;
	char *reference = nullptr;
	char *iso_arg = nullptr;
	int status = 0;

	vk_opt_complementaly = "d~ds:s~ds";
	unsigned long opt = vk_getopt_ulflags(argc, argv, "Rs:ud:r:I::", &date_str, &date_str,
	                                      &reference, &iso_arg);
	if (opt & DATE_OPT_UTC)
		put_utc_zone();
	if (opt & VK_OPT_INCOMPATIBLE)
		vk_show_usage();
	int iso = opt & DATE_OPT_ISO ? iso_level(iso_arg) : 0;

	bool set_time = opt & DATE_OPT_SET;
	const char *format = nullptr;
	if (optind < argc && argv[optind][0] == '+') {
		format = argv[optind] + 1;
	} else if (!(opt & (DATE_OPT_SET | DATE_OPT_DATE)) && optind < argc) {
		set_time = true;
		date_str = argv[optind];
	}

	time_t when;
	if (opt & DATE_OPT_REFERENCE) {
		struct stat st;
		if (stat(reference, &st) < 0)
			vk_perror_msg_and_die("File '%s' not found.\n", reference);
		when = st.st_mtime;
	} else {
		when = time(nullptr);
	}
	// A file's time may lie beyond the years a struct tm can count.
	struct tm *broken = localtime(&when);
	if (!broken) {
		if (reference)
			vk_perror_msg_and_die("%s", reference);
		vk_perror_nomsg_and_die();
	}
	struct tm tm = *broken;

	if (date_str) {
		if (!date_parse(date_str, &tm) || !date_fields_valid(tm))
			vk_error_msg_and_die(vk_msg_invalid_date, date_str);
		tm.tm_isdst = -1;
		when = mktime(&tm);
		if (when < 0)
			vk_error_msg_and_die(vk_msg_invalid_date, date_str);
		if (opt & DATE_OPT_UTC)
			put_utc_zone();
		if (set_time) {
			struct timespec ts = {};
			ts.tv_sec = when;
			if (clock_settime(CLOCK_REALTIME, &ts) < 0) {
				vk_perror_msg("cannot set date");
				status = 1;
			}
		}
	}

	if (!format) {
		format = output_format(iso, opt);
	} else if (!*format) {
		putchar('\n');
		vk_fflush_stdout_and_exit(status);
	}
	if (strncmp(format, "%f", 2) == 0)
		format = date_full_format;

	char *expanded = static_cast<char *>(xmalloc(expand_seconds(format, when, nullptr) + 1));
	expand_seconds(format, when, expanded);
	char line[date_max_output + 1];
	if (date_format::format(line, sizeof line, expanded, tm, (long long)when) == 0)
		line[0] = '\0';
	free(expanded);
	puts(line);
	vk_fflush_stdout_and_exit(status);
}
