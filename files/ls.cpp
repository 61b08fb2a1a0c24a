// ls: lists files and directories in columns 80 wide (the terminal is never
// asked), one per line or in the long form, sorted by name, size or a time,
// optionally recursively, and in colour whenever standard output is a
// terminal.

#include "common/dir_entries.h"
#include "common/fs.h"
#include "common/grow_array.h"
#include "common/ids.h"
#include "common/libvk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

// ---- the format word ----------------------------------------------------

namespace {

enum : uint32_t {
	SHOW_INODE = 0x1,
	SHOW_BLOCKS = 0x2,
	SHOW_MODE = 0x4,
	SHOW_LINKS = 0x8,
	SHOW_OWNER_NAMES = 0x10,
	SHOW_OWNER_IDS = 0x20,
	SHOW_SIZE = 0x80,
	SHOW_DATE = 0x200,
	SHOW_FULL_TIME = 0x400,
	SHOW_NAME = 0x800,
	SHOW_LINK_TARGET = 0x1000,
	SHOW_TYPE_CHAR = 0x2000,
	SHOW_EXEC_MARK = 0x4000,
	OUT_DIR_HEADERS = 0x8000,
	OUT_DOTFILES = 0x10000,
	OUT_DOT_DIRS = 0x20000,
	OUT_DIRS_AS_FILES = 0x40000,
	OUT_RECURSIVE = 0x80000,
	OUT_ACROSS = 0x100000,
	STYLE_MASK = 0x600000,
	STYLE_AUTO = 0,
	STYLE_COLUMNS = 0x200000,
	STYLE_LONG = 0x400000,
	STYLE_SINGLE = 0x600000,
	USE_CTIME = 0x800000,
	USE_ATIME = 0x1000000,
	TIME_MASK = USE_CTIME | USE_ATIME,
	FOLLOW_SYMLINKS = 0x2000000,
	ORDER_REVERSE = 0x8000000,
	SORT_MASK = 0x70000000,
	SORT_NAME = 0,
	SORT_SIZE = 0x10000000,
	SORT_ATIME = 0x20000000,
	SORT_CTIME = 0x30000000,
	SORT_MTIME = 0x40000000,
	SORT_VERSION = 0x50000000,
	SORT_EXTENSION = 0x60000000,
	// What -x clears: the executable mark and every OUT_ bit.
	ACROSS_CLEARS = 0x1FC000,
};

static constexpr uint32_t LS_FORMAT_INITIAL = SHOW_NAME | SHOW_EXEC_MARK;

static constexpr char ls_options[] = "Cadil1gnsxAkcetuSXrvFpLR";

// The bits of each option, in the order of ls_options.
static constexpr uint32_t ls_option_bits[] = {
	STYLE_COLUMNS | SHOW_NAME,                                    // C
	OUT_DOTFILES | OUT_DOT_DIRS,                                  // a
	OUT_DIRS_AS_FILES,                                            // d
	SHOW_INODE,                                                   // i
	STYLE_LONG | SHOW_MODE | SHOW_LINKS | SHOW_OWNER_NAMES | SHOW_SIZE | SHOW_DATE |
		SHOW_NAME | SHOW_LINK_TARGET,                         // l
	STYLE_SINGLE | SHOW_NAME,                                     // 1
	0,                                                            // g
	SHOW_OWNER_IDS,                                               // n
	SHOW_BLOCKS,                                                  // s
	OUT_ACROSS,                                                   // x
	OUT_DOTFILES,                                                 // A
	0,                                                            // k
	USE_CTIME | SORT_CTIME,                                       // c
	SHOW_FULL_TIME,                                               // e
	SORT_MTIME,                                                   // t
	USE_ATIME | SORT_ATIME,                                       // u
	SORT_SIZE,                                                    // S
	SORT_EXTENSION,                                               // X
	ORDER_REVERSE,                                                // r
	SORT_VERSION,                                                 // v
	SHOW_TYPE_CHAR | SHOW_EXEC_MARK,                              // F
	SHOW_TYPE_CHAR,                                               // p
	FOLLOW_SYMLINKS,                                              // L
	OUT_RECURSIVE,                                                // R
};
static_assert(std::size(ls_option_bits) == sizeof ls_options - 1);
static_assert(ls_option_bits[4] == 0x401a9c);

static constexpr int TERMINAL_WIDTH = 80;
static constexpr time_t HALF_YEAR = 15768000;
static constexpr time_t NEAR_FUTURE = 900;

// ---- how each file type looks ---------------------------------------------

struct type_look {
	char indicator;
	unsigned char bold;
	unsigned char colour;
};

// Indexed by the four type bits of a mode.
static constexpr type_look type_looks[16] = {
	{0, 0, 0},
	{'|', 0, 35}, // FIFO
	{0, 1, 35},   // character device
	{0, 0, 0},
	{'/', 1, 34}, // directory
	{0, 0, 0},
	{0, 1, 35},   // block device
	{0, 0, 0},
	{0, 0, 0},    // regular file
	{0, 0, 0},
	{'@', 1, 36}, // symbolic link
	{0, 0, 0},
	{'=', 1, 35}, // socket
	{0, 0, 0},
	{0, 0, 0},
	{0, 0, 0},
};

// ---- entry records ----------------------------------------------------------

// The part of a stat result that the listing uses.
struct entry_stat {
	uint64_t ino;
	int64_t size;
	int64_t blocks;
	int64_t time; // the chosen time: modification, access or change
	dev_t rdev;
	nlink_t nlink;
	uint32_t time_nsec;
	mode_t mode;
	uid_t uid;
	gid_t gid;
};

// A directory whose entries are listed: its full name, for headers and
// messages, and its open descriptor, through which the entries are reached.
struct dir_place {
	const char *path;
	int fd;
};

// An operand, or an entry of the directory `dir`.  The full path is made
// only for a message (entry_path): most records never need it.
struct dnode {
	const char *name;      // display name
	const dir_place *dir;  // null for an operand
	entry_stat st;
};

// Where a record is: the open directory and the name there.
static int dirfd_of(const dnode *d)
{
	return d->dir ? d->dir->fd : AT_FDCWD;
}

// The full path of a record: the operand itself, or the directory's path
// joined with the name.
class entry_path {
public:
	explicit entry_path(const dnode *d)
		: owned_(d->dir ? concat_path_file(d->dir->path, d->name) : nullptr),
		  text_(owned_ ? owned_ : d->name)
	{
	}
	entry_path(const entry_path &) = delete;
	entry_path &operator=(const entry_path &) = delete;
	~entry_path() { free(owned_); }
	const char *get() const { return text_; }

private:
	char *owned_;
	const char *text_;
};

// Records and names of one listing live in one arena and are released
// together, so that a directory of many files costs no allocation per file.
class arena {
public:
	arena() = default;
	arena(const arena &) = delete;
	arena &operator=(const arena &) = delete;
	~arena()
	{
		while (top_) {
			chunk *prev = top_->prev;
			free(top_);
			top_ = prev;
		}
	}

	void *take(size_t size)
	{
		size = (size + ALIGN - 1) & ~(ALIGN - 1);
		if (size > left_) {
			while (chunk_size_ < size + HEADER)
				chunk_size_ *= 2;
			auto *c = static_cast<chunk *>(xmalloc(chunk_size_));
			c->prev = top_;
			top_ = c;
			next_ = reinterpret_cast<char *>(c) + HEADER;
			left_ = chunk_size_ - HEADER;
			if (chunk_size_ < MAX_CHUNK)
				chunk_size_ *= 2;
		}
		void *p = next_;
		next_ += size;
		left_ -= size;
		return p;
	}

private:
	struct chunk {
		chunk *prev;
	};
	static constexpr size_t ALIGN = 8;
	static constexpr size_t HEADER = 16;
	static constexpr size_t MAX_CHUNK = 256 * 1024;
	chunk *top_ = nullptr;
	char *next_ = nullptr;
	size_t left_ = 0;
	size_t chunk_size_ = 4096;
};

using node_array = grow_array<dnode *>;

struct file_list {
	arena names;
	arena mem;
	node_array list;
};

static uint32_t ls_format;
static bool show_color;
static int ls_status;
static time_t ls_now;

// ---- examining --------------------------------------------------------------

static void fill_entry_stat(entry_stat &e, const struct stat &st)
{
	const struct timespec &t = (ls_format & USE_ATIME) ? st.st_atim
	                           : (ls_format & USE_CTIME) ? st.st_ctim
	                                                     : st.st_mtim;
	e.ino = st.st_ino;
	e.size = st.st_size;
	e.blocks = st.st_blocks;
	e.time = t.tv_sec;
	e.time_nsec = uint32_t(t.tv_nsec);
	e.rdev = st.st_rdev;
	e.mode = st.st_mode;
	e.nlink = st.st_nlink;
	e.uid = st.st_uid;
	e.gid = st.st_gid;
}

static void add_record(file_list &files, const char *name, const dir_place *dir,
                       const struct stat &st)
{
	auto *d = static_cast<dnode *>(files.mem.take(sizeof(dnode)));
	d->name = name;
	d->dir = dir;
	fill_entry_stat(d->st, st);
	files.list.add(d);
}

static void add_operand(file_list &files, const char *name)
{
	struct stat st;
	int r = (ls_format & FOLLOW_SYMLINKS) ? stat(name, &st) : lstat(name, &st);
	if (r != 0) {
		vk_perror_msg("%s", name);
		ls_status = 1;
		return;
	}
	add_record(files, name, nullptr, st);
}

// Whether the entries of a directory must be examined: what is shown
// (anything but the name), the order (by size or time), colours, type marks
// and links followed need more than the directory's own entry type tells.
static bool needs_examining()
{
	constexpr uint32_t shown = SHOW_INODE | SHOW_BLOCKS | SHOW_MODE | SHOW_LINKS |
	                           SHOW_OWNER_NAMES | SHOW_OWNER_IDS | SHOW_SIZE | SHOW_DATE |
	                           SHOW_FULL_TIME | SHOW_LINK_TARGET | SHOW_TYPE_CHAR |
	                           FOLLOW_SYMLINKS;
	uint32_t sort = ls_format & SORT_MASK;
	bool by_name = sort == SORT_NAME || sort == SORT_VERSION || sort == SORT_EXTENSION;
	return (ls_format & shown) || !by_name || show_color;
}

// Reads the entries of the open directory into `files` (a failed read is
// reported).
static void read_directory(const dir_place &place, file_list &files)
{
	const char *path = place.path;
	struct unexamined {
		ino_t ino;
		const char *name;
		unsigned char type;
	};
	grow_array<unexamined> todo;
	bool read = vk_each_dir_entry(place.fd, [&](uint64_t ino, unsigned char type,
	                                             const char *name) {
		if (name[0] == '.') {
			if (!(ls_format & OUT_DOTFILES))
				return;
			if (!(ls_format & OUT_DOT_DIRS) && vk_is_dot_or_dotdot(name))
				return;
		}
		size_t size = strlen(name) + 1;
		auto *copy = static_cast<char *>(files.names.take(size));
		memcpy(copy, name, size);
		todo.add({ino_t(ino), copy, type});
	});
	// A failed read would otherwise pass for the end of the directory; what
	// was read before it is listed.
	if (!read) {
		vk_perror_msg("%s", path);
		ls_status = 1;
	}

	// Examined in inode order, not in the directory's hash order: files
	// made one after another then follow their order in the kernel's
	// caches and on disk, which takes markedly less time in a large
	// directory.
	std::sort(todo.items, todo.items + todo.count,
	          [](const unexamined &a, const unexamined &b) { return a.ino < b.ino; });
	int fd = place.fd;
	int at_flags = (ls_format & FOLLOW_SYMLINKS) ? 0 : AT_SYMLINK_NOFOLLOW;
	// A directory that may be read but not searched: its entries cannot be
	// examined, and each is reported as it always was.
	bool examine = needs_examining() || faccessat(fd, ".", X_OK, AT_EACCESS) != 0;
	for (size_t i = 0; i < todo.count; i++) {
		if (i + 4 < todo.count)
			__builtin_prefetch(todo.items[i + 4].name);
		const char *name = todo.items[i].name;
		struct stat st;
		if (!examine && todo.items[i].type != DT_UNKNOWN) {
			// The entry's type is all the output and the order need.
			memset(&st, 0, sizeof st);
			st.st_ino = todo.items[i].ino;
			st.st_mode = DTTOIF(todo.items[i].type);
			add_record(files, name, &place, st);
			continue;
		}
		if (fstatat(fd, name, &st, at_flags) != 0) {
			int error = errno;
			char *full = concat_path_file(path, name);
			errno = error;
			vk_perror_msg("%s", full);
			free(full);
			ls_status = 1;
			continue;
		}
		add_record(files, name, &place, st);
	}
}

// ---- sorting ----------------------------------------------------------------

// Entries are ordered by size (larger first) or by the chosen time (newer
// first) when that is the key, then by name (byte-wise, as strcmp); name,
// version and extension keys all sort by name.  -r reverses the whole
// comparison.
//
// The sort works on packed keys beside the record pointers, so that most
// comparisons touch no record: the order key (none for names, the size,
// or the seconds and nanoseconds of the time) made unsigned and
// order-preserving, then the first 16 bytes of the name in big-endian
// order; only names equal in those bytes are compared further.
template <int ORDER_WORDS> struct sort_item {
	static constexpr int WORDS = ORDER_WORDS + 2;
	uint64_t key[WORDS];
	dnode *node;
};

static constexpr uint64_t SIGN_BIT = uint64_t(1) << 63;

static uint64_t big_endian_word(const unsigned char *b)
{
	uint64_t v;
	memcpy(&v, b, sizeof v);
	if constexpr (std::endian::native == std::endian::little)
		v = __builtin_bswap64(v);
	return v;
}

template <int ORDER_WORDS> static sort_item<ORDER_WORDS> sort_item_of(dnode *d)
{
	sort_item<ORDER_WORDS> item;
	if constexpr (ORDER_WORDS == 1) {
		item.key[0] = ~(uint64_t(d->st.size) ^ SIGN_BIT);
	} else if constexpr (ORDER_WORDS == 2) {
		item.key[0] = ~(uint64_t(d->st.time) ^ SIGN_BIT);
		item.key[1] = ~uint64_t(d->st.time_nsec);
	}
	unsigned char head[16] = {};
	memcpy(head, d->name, strnlen(d->name, sizeof head));
	item.key[ORDER_WORDS] = big_endian_word(head);
	item.key[ORDER_WORDS + 1] = big_endian_word(head + 8);
	item.node = d;
	return item;
}

template <int ORDER_WORDS>
static int compare_items(const sort_item<ORDER_WORDS> &a, const sort_item<ORDER_WORDS> &b)
{
	for (int i = 0; i < sort_item<ORDER_WORDS>::WORDS; i++)
		if (a.key[i] != b.key[i])
			return a.key[i] < b.key[i] ? -1 : 1;
	// Equal first 16 bytes: names shorter than that are equal.
	if ((a.key[ORDER_WORDS + 1] & 0xff) == 0)
		return 0;
	return strcmp(a.node->name + 16, b.node->name + 16);
}

template <int ORDER_WORDS> static void sort_by_keys(dnode **nodes, size_t count)
{
	using item = sort_item<ORDER_WORDS>;
	auto *items = static_cast<item *>(xmalloc(count * sizeof(item)));
	for (size_t i = 0; i < count; i++) {
		if (i + 8 < count)
			__builtin_prefetch(nodes[i + 8]->name);
		items[i] = sort_item_of<ORDER_WORDS>(nodes[i]);
	}
	std::sort(items, items + count,
	          [](const item &a, const item &b) { return compare_items(a, b) < 0; });
	// -r: the same order read backwards (entries that compare equal have
	// equal names and print alike), from one sort where a second one per
	// key would cost its code again.
	bool reverse = (ls_format & ORDER_REVERSE) != 0;
	for (size_t i = 0; i < count; i++)
		nodes[i] = items[reverse ? count - 1 - i : i].node;
	free(items);
}

static void sort_nodes(dnode **nodes, size_t count)
{
	if (count < 2)
		return;
	switch (ls_format & SORT_MASK) {
	case SORT_SIZE:
		sort_by_keys<1>(nodes, count);
		break;
	case SORT_ATIME:
	case SORT_CTIME:
	case SORT_MTIME:
		sort_by_keys<2>(nodes, count);
		break;
	default: // name; version and extension sort by name as well
		sort_by_keys<0>(nodes, count);
		break;
	}
}

// ---- one entry ----------------------------------------------------------------

// The long form's fields are written straight to the stream, not through
// printf: with a dozen formatted calls a line, formatting cost more than
// the rest of the listing (a C library may read the format twice a call).
// Each returns the width it took.
static size_t put_text(const char *s, size_t len)
{
	fwrite(s, 1, len, stdout);
	return len;
}

static size_t put_text(const char *s)
{
	return put_text(s, strlen(s));
}

static size_t put_char(char c)
{
	putchar(c);
	return 1;
}

static size_t put_spaces(size_t n)
{
	static const char spaces[] = "                                ";
	for (size_t left = n; left;) {
		size_t part = std::min(left, sizeof spaces - 1);
		fwrite(spaces, 1, part, stdout);
		left -= part;
	}
	return n;
}

enum align { RIGHT, LEFT };

// len bytes of s in a field of at least width columns, then the character
// after (none when 0).
static size_t put_field(const char *s, size_t len, size_t width, char after, align a = RIGHT)
{
	size_t pad = len < width ? width - len : 0;
	if (a == RIGHT)
		put_spaces(pad);
	put_text(s, len);
	if (a == LEFT)
		put_spaces(pad);
	if (after)
		putchar(after);
	return len + pad + (after ? 1 : 0);
}

// The decimal digits of v, with a minus sign when negative, ending at end.
static char *decimal(char *end, long long v)
{
	unsigned long long u = v < 0 ? 0 - static_cast<unsigned long long>(v) : v;
	char *p = end;
	do
		*--p = char('0' + u % 10);
	while (u /= 10);
	if (v < 0)
		*--p = '-';
	return p;
}

static char *decimal(char *end, unsigned long long u)
{
	char *p = end;
	do
		*--p = char('0' + u % 10);
	while (u /= 10);
	return p;
}

template <typename T> static size_t put_number(T v, size_t width, char after, align a = RIGHT)
{
	char text[24];
	char *end = text + sizeof text;
	char *start = decimal(end, v);
	return put_field(start, size_t(end - start), width, after, a);
}

static const type_look &look_of(mode_t mode)
{
	return type_looks[(mode >> 12) & 15];
}

static bool is_executable_file(mode_t mode)
{
	return S_ISREG(mode) && (mode & (S_IXUSR | S_IXGRP | S_IXOTH));
}

static void start_colour(mode_t mode)
{
	if (is_executable_file(mode))
		printf("\033[%d;%dm", 1, 32);
	else
		printf("\033[%d;%dm", look_of(mode).bold, look_of(mode).colour);
}

static void end_colour()
{
	fputs("\033[0m", stdout);
}

// ctime's text, "Www Mmm dd hh:mm:ss YYYY\n", made here: C libraries
// disagree on years of other lengths, and one of them ends the program
// over a year past 9999.  A time whose year does not fit in the broken-down
// fields has no text (nullptr); such a time is shown as its number of
// seconds.  The year has as many digits as it needs (year 10000, year 5):
// the text is cut at the newline, never at a fixed width.
static const char *ls_ctime(time_t t)
{
	static const char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
	static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
	                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
	static char text[64];
	struct tm tm;
	if (!localtime_r(&t, &tm) || tm.tm_year > INT_MAX - 1900 || tm.tm_wday < 0 ||
	    tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 ||
	    tm.tm_mday > 31 || tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 ||
	    tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 60)
		return nullptr;
	// "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", by hand (see put_text).
	auto two = [](char *p, int v) {
		p[0] = char('0' + v / 10);
		p[1] = char('0' + v % 10);
	};
	memcpy(text, days[tm.tm_wday], 3);
	text[3] = ' ';
	memcpy(text + 4, months[tm.tm_mon], 3);
	text[7] = ' ';
	text[8] = tm.tm_mday < 10 ? ' ' : char('0' + tm.tm_mday / 10);
	text[9] = char('0' + tm.tm_mday % 10);
	text[10] = ' ';
	two(text + 11, tm.tm_hour);
	text[13] = ':';
	two(text + 14, tm.tm_min);
	text[16] = ':';
	two(text + 17, tm.tm_sec);
	text[19] = ' ';
	char year[24];
	char *end = year + sizeof year;
	char *start = decimal(end, static_cast<long long>(tm.tm_year) + 1900);
	memcpy(text + 20, start, size_t(end - start));
	text[20 + (end - start)] = '\n';
	text[21 + (end - start)] = '\0';
	return text;
}

static int ctime_length(const char *text)
{
	return int(strcspn(text, "\n"));
}

// The short date of the long form: month and day, then the time of day
// for a recent time, else the year.
static size_t print_date(time_t t)
{
	const char *text = ls_ctime(t);
	if (!text)
		return put_number(static_cast<long long>(t), 12, ' ');
	size_t n = put_field(text + 4, 6, 6, ' ');
	if (t > ls_now - HALF_YEAR && t < ls_now + NEAR_FUTURE)
		return n + put_field(text + 11, 5, 5, ' ');
	n += put_char(' ');
	return n + put_field(text + 20, size_t(ctime_length(text + 20)), 4, ' ');
}

static size_t print_full_time(time_t t)
{
	const char *text = ls_ctime(t);
	if (!text)
		return put_number(static_cast<long long>(t), 24, ' ');
	return put_field(text, size_t(ctime_length(text)), 24, ' ');
}

// Prints one entry without its line end; returns the width it took on the
// screen (colour sequences take none).
static size_t list_single(const dnode *d)
{
	const entry_stat &st = d->st;
	size_t column = 0;

	if (ls_format & SHOW_INODE)
		column += put_number(static_cast<unsigned long long>(st.ino), 7, ' ');
	if (ls_format & SHOW_BLOCKS)
		column += put_number(static_cast<long long>(st.blocks / 2), 4, ' ');
	if (ls_format & SHOW_MODE) {
		const char *mode = vk_mode_string(st.mode);
		column += put_field(mode, strlen(mode), 10, ' ', LEFT);
	}
	if (ls_format & SHOW_LINKS)
		column += put_number(static_cast<unsigned long long>(st.nlink), 4, ' ');
	if (ls_format & SHOW_OWNER_NAMES) {
		// A name is cut to 8 characters; a number (no name) never is, a
		// cut one would read as another id.
		char user[16], group[16];
		bool user_named = my_getpwuid(user, long(st.uid), sizeof user);
		bool group_named = my_getgrgid(group, long(st.gid), sizeof group);
		size_t user_len = user_named ? strnlen(user, 8) : strlen(user);
		size_t group_len = group_named ? strnlen(group, 8) : strlen(group);
		column += put_field(user, user_len, 8, ' ', LEFT);
		column += put_field(group, group_len, 8, 0, LEFT);
	}
	if (ls_format & SHOW_OWNER_IDS) {
		column += put_number(static_cast<unsigned long long>(unsigned(st.uid)), 8, ' ', LEFT);
		column += put_number(static_cast<unsigned long long>(unsigned(st.gid)), 8, 0, LEFT);
	}
	if (ls_format & SHOW_SIZE) {
		if (S_ISCHR(st.mode) || S_ISBLK(st.mode)) {
			column += put_number(static_cast<unsigned long long>(unsigned(major(st.rdev))), 4, ',');
			column += put_char(' ');
			column += put_number(static_cast<unsigned long long>(unsigned(minor(st.rdev))), 3, ' ');
		} else
			column += put_number(static_cast<long long>(st.size), 9, ' ');
	}
	if ((ls_format & SHOW_DATE) && !(ls_format & SHOW_FULL_TIME))
		column += print_date(time_t(st.time));
	if (ls_format & SHOW_FULL_TIME)
		column += print_full_time(time_t(st.time));

	if (ls_format & SHOW_NAME) {
		if (show_color) {
			// Without -L the record already holds the lstat result.
			struct stat lst;
			if (!(ls_format & FOLLOW_SYMLINKS))
				start_colour(st.mode);
			else if (fstatat(dirfd_of(d), d->name, &lst, AT_SYMLINK_NOFOLLOW) == 0)
				start_colour(lst.st_mode);
		}
		column += put_text(d->name);
		if (show_color)
			end_colour();
	}

	mode_t indicator_mode = st.mode;
	if ((ls_format & SHOW_LINK_TARGET) && S_ISLNK(st.mode)) {
		char *target = xreadlinkat(dirfd_of(d), d->name, entry_path(d).get());
		if (target) {
			column += put_text(" -> ");
			struct stat tst;
			if (fstatat(dirfd_of(d), d->name, &tst, 0) == 0)
				indicator_mode = tst.st_mode;
			if (show_color)
				start_colour(indicator_mode);
			column += put_text(target);
			if (show_color)
				end_colour();
			free(target);
		}
	}

	if (ls_format & SHOW_TYPE_CHAR) {
		char c = look_of(indicator_mode).indicator;
		if ((ls_format & SHOW_EXEC_MARK) && is_executable_file(indicator_mode))
			c = '*';
		if (c) {
			putchar(c);
			column++;
		}
	}
	return column;
}

// ---- lists --------------------------------------------------------------------

static void show_files(dnode *const *nodes, size_t count)
{
	if (!count)
		return;
	size_t columns = 1, rows = count, width = 0;
	if ((ls_format & STYLE_MASK) == STYLE_COLUMNS) {
		size_t longest = 0;
		for (size_t i = 0; i < count; i++)
			longest = std::max(longest, strlen(nodes[i]->name));
		width = longest + 2;
		if (ls_format & SHOW_INODE)
			width += 8;
		if (ls_format & SHOW_BLOCKS)
			width += 5;
		columns = TERMINAL_WIDTH / width;
		if (columns < 2)
			columns = 1;
		rows = (count + columns - 1) / columns;
	}
	bool across = ls_format & OUT_ACROSS;
	for (size_t row = 0; row < rows; row++) {
		// Sorted records lie all over memory: ask for them ahead of use.
		if (columns == 1) {
			if (row + 16 < count)
				__builtin_prefetch(nodes[row + 16]);
			if (row + 8 < count)
				__builtin_prefetch(nodes[row + 8]->name);
		}
		size_t position = 0, tab_stop = 0;
		for (size_t col = 0; col < columns; col++) {
			size_t i = across ? row * columns + col : col * rows + row;
			if (i >= count)
				break;
			// An entry wider than its column pushes the next one right:
			// pad only when the tab stop is still ahead.
			for (; col && position < tab_stop; position++)
				putchar(' ');
			tab_stop = position + width;
			position += list_single(nodes[i]);
		}
		putchar('\n');
	}
}

// Opens a directory to list: an operand as named (through a link), an entry
// below the open directory `at` only if it is a directory itself (unless
// links are followed), so that a directory swapped for a link meanwhile is
// never entered.  -1 (errno set) when it cannot be opened.
static int open_listed(int at, const char *name, bool operand, struct stat &st)
{
	int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
	if (!operand && !(ls_format & FOLLOW_SYMLINKS))
		flags |= O_NOFOLLOW;
	int fd = openat(at, name, flags);
	if (fd >= 0 && fstat(fd, &st) != 0) {
		int error = errno;
		close(fd);
		errno = error;
		return -1;
	}
	return fd;
}

// Lists one directory under its header: the open directory fd, or, when
// it could not be opened (fd < 0), why not.  With `subdirs`, the names of
// its subdirectories are added to it in the order listed.
static void list_directory(int fd, int open_error, const char *path, bool &first,
                           grow_array<char> *subdirs)
{
	if (ls_format & (OUT_DIR_HEADERS | OUT_RECURSIVE)) {
		if (!first)
			putchar('\n');
		first = false;
		printf("%s:\n", path);
	}
	if (fd < 0) {
		errno = open_error;
		vk_perror_msg("%s", path);
		ls_status = 1;
		return;
	}
	const dir_place place = {path, fd};
	file_list entries;
	read_directory(place, entries);
	sort_nodes(entries.list.items, entries.list.count);
	show_files(entries.list.items, entries.list.count);
	if (!subdirs)
		return;
	for (size_t j = 0; j < entries.list.count; j++) {
		const dnode *d = entries.list.items[j];
		if (S_ISDIR(d->st.mode) && !vk_is_dot_or_dotdot(d->name))
			subdirs->append(d->name, strlen(d->name) + 1);
	}
}

// Lists the operand directory `top` and, with -R, every directory below
// it: each one's entries whole, then its subdirectories in the order they
// were listed.  The walk holds its place in a stack, not in the call stack,
// and reaches each directory through its parent's descriptor, so neither
// the depth nor the length of the full names is bounded.
static void list_tree(const char *top, bool &first)
{
	struct stat st;
	int fd = open_listed(AT_FDCWD, top, true, st);
	int open_error = errno;
	if (fd < 0 || !(ls_format & OUT_RECURSIVE)) {
		list_directory(fd, open_error, top, first, nullptr);
		if (fd >= 0)
			close(fd);
		return;
	}

	// One level per directory in the chain: where its subdirectories'
	// names start in `names` (the deepest level's run to the end), the
	// next one to list, and the length of its full name in `path`.
	struct level {
		size_t names_start, next, path_len;
	};
	grow_array<char> names, path;
	grow_array<level> levels;
	vk_dir_chain chain;
	const bool follow = ls_format & FOLLOW_SYMLINKS;
	const size_t top_len = strlen(top);
	path.append(top, top_len + 1);
	chain.push(fd, st);
	list_directory(fd, 0, top, first, &names);
	levels.add({0, 0, top_len});
	while (levels.count) {
		level &deepest = levels.items[levels.count - 1];
		if (deepest.next == names.count) {
			names.count = deepest.names_start;
			path.count = deepest.path_len;
			levels.count--;
			if (!levels.count)
				break;
			if (!chain.pop()) {
				// The tree was moved meanwhile: the walk cannot go on
				// where it was.
				int error = errno;
				path.count = levels.items[levels.count - 1].path_len;
				path.add('\0');
				errno = error;
				vk_perror_msg("%s", path.items);
				ls_status = 1;
				return;
			}
			continue;
		}
		const size_t name_at = deepest.next;
		const size_t name_len = strlen(names.items + name_at);
		deepest.next += name_len + 1;
		path.count = deepest.path_len;
		if (!path.count || path.items[path.count - 1] != '/')
			path.add('/');
		// The text keeps its end; the count leaves it out.
		path.append(names.items + name_at, name_len + 1);
		path.count--;
		const size_t path_len = path.count;

		fd = open_listed(chain.fd(), names.items + name_at, false, st);
		open_error = errno;
		if (fd >= 0 && chain.holds(st)) {
			// With -L a link back up would be listed without end.
			close(fd);
			vk_error_msg("%s: not listing already-listed directory", path.items);
			ls_status = 1;
			continue;
		}
		if (fd < 0) {
			list_directory(fd, open_error, path.items, first, nullptr);
			continue;
		}
		chain.push(fd, st, follow);
		const size_t names_start = names.count;
		list_directory(fd, 0, path.items, first, &names);
		levels.add({names_start, names_start, path_len});
	}
}

static void show_dirs(dnode *const *dirs, size_t count, bool first)
{
	for (size_t i = 0; i < count; i++)
		list_tree(dirs[i]->name, first);
}

// ---- main -------------------------------------------------------------------------

static uint32_t parse_format(int argc, char **argv)
{
	unsigned long opt = vk_getopt_ulflags(argc, argv, ls_options);
	uint32_t format = LS_FORMAT_INITIAL;
	for (size_t i = 0; i < std::size(ls_option_bits); i++) {
		if (!(opt & (1UL << i)))
			continue;
		uint32_t bits = ls_option_bits[i];
		if (bits & STYLE_MASK)
			format &= ~uint32_t(STYLE_MASK);
		if (bits & SORT_MASK)
			format &= ~uint32_t(SORT_MASK);
		if (bits & OUT_ACROSS)
			format &= ~uint32_t(ACROSS_CLEARS);
		if (bits & TIME_MASK)
			format &= ~uint32_t(TIME_MASK);
		format |= bits;
	}

	if (format & OUT_DIRS_AS_FILES)
		format &= ~uint32_t(OUT_RECURSIVE);
	if (format & USE_CTIME)
		format = (format & ~uint32_t(SORT_MASK)) | SORT_CTIME;
	if (format & USE_ATIME)
		format = (format & ~uint32_t(SORT_MASK)) | SORT_ATIME;
	if ((format & STYLE_MASK) != STYLE_LONG)
		format &= ~uint32_t(SHOW_OWNER_NAMES | SHOW_OWNER_IDS | SHOW_FULL_TIME);
	if ((format & STYLE_MASK) == STYLE_LONG && (format & SHOW_OWNER_IDS))
		format &= ~uint32_t(SHOW_OWNER_NAMES);
	if ((format & STYLE_MASK) == STYLE_AUTO)
		format |= show_color ? STYLE_COLUMNS : STYLE_SINGLE;
	return format;
}

// The device's C library looks TZ up in the environment at every time
// conversion, through all of it.  While the files are listed (a conversion
// for each, and nothing else that reads the environment) the environment is
// TZ alone, or empty.
class zone_only_environment {
public:
	zone_only_environment()
	{
		for (char **e = saved_; e && *e; e++)
			if (strncmp(*e, "TZ=", 3) == 0) {
				zone_[0] = *e;
				break;
			}
		environ = zone_;
	}
	zone_only_environment(const zone_only_environment &) = delete;
	zone_only_environment &operator=(const zone_only_environment &) = delete;
	~zone_only_environment() { environ = saved_; }

private:
	char **saved_ = environ;
	char *zone_[2] = {};
};

} // namespace

int ls_main(int argc, char **argv)
{
	ls_status = 0;
	show_color = isatty(STDOUT_FILENO);
	ls_format = parse_format(argc, argv);
	if (!show_color)
		vk_stdout_block_buffered();
	ls_now = time(nullptr);

	argv += optind;
	argc -= optind;
	static char dot[] = ".";
	static char *dot_only[] = {dot, nullptr};
	if (argc <= 0)
		argv = dot_only;
	else if (argc > 1)
		ls_format |= OUT_DIR_HEADERS;

	zone_only_environment zone;
	file_list operands;
	for (; *argv; argv++)
		add_operand(operands, *argv);
	node_array &all = operands.list;

	if (ls_format & OUT_DIRS_AS_FILES) {
		sort_nodes(all.items, all.count);
		show_files(all.items, all.count);
	} else {
		node_array files, dirs;
		for (size_t i = 0; i < all.count; i++)
			(S_ISDIR(all.items[i]->st.mode) ? dirs : files).add(all.items[i]);
		sort_nodes(files.items, files.count);
		show_files(files.items, files.count);
		sort_nodes(dirs.items, dirs.count);
		show_dirs(dirs.items, dirs.count, files.count == 0);
	}

	// A listing that could not be written is a failure, not an empty success.
	vk_xfflush_stdout();
	vk_xferror_stdout();
	return ls_status;
}
