// syslogd: receive log messages on /var/log/log, label and filter them,
// and write them to a file, to a remote host over UDP and, with -C, to the
// two shared-memory rings, which it saves to flash on request and restores
// at start.  Signal handlers only set flags; the main loop does the work.

#include "common/libvk.h"
#include "logging/logring.h"
#include "logging/logstore.h"
#include "logging/syslog_text.h"
#include "mgmt/tral.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/select.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Receives datagrams on a Unix socket and turns each message into a labelled line for the outputs
// that are switched on. syslogd_main prepares the socket, rings and signals, then loops on
// pselect. A datagram passes through vk_syslog_split and route_emit to route_message, which
// filters it, sends it to the remote host and hands it to local_write, which picks a ring or the
// log file. The rings are shared with other processes, so appending, reading and resetting them
// happens between semaphore operations. Saving, clearing and exit are started from the same loop
// by signals or management messages.
constexpr char default_socket[] = "/var/log/log";
constexpr char banner[] = "QRX40210  started: Varkit v1.00 (2011.06.18-03:35+0000)";
constexpr int signal_flash_save = 39;
constexpr unsigned remote_pause_limit = 8;

// -1 stands for "not given"; syslogd_main replaces it after reading the options. A smaller number
// is a more severe message, so a level is the largest severity let through.
int local_level = -1;
int remote_level = -1;
int mark_interval = 3600;
int remote_port = 514;
int ring_size = VK_RING_SEGMENT_SIZE;
int remote_socket = -1;
char *remote_host;
bool remote_logging, local_logging, circular_logging, small_output;
const char *log_file = "/var/log/messages";
char host_name[64];
char socket_path[PATH_MAX];
char label[20];
TralMsgHandle manager_handle;
struct sockaddr_in remote_addr;

vk_ring acslog = {VK_ACSLOG_KEY, -1, -1, nullptr, 0};
vk_ring flashsyslog = {VK_FLASHSYSLOG_KEY, -1, -1, nullptr, 0};

volatile sig_atomic_t mark_due, save_due, exit_due;

uint64_t monotonic_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

void on_alarm(int) { mark_due = 1; }
void on_save(int) { save_due = 1; }
void on_exit_signal(int) { exit_due = 1; }

// ---- rings --------------------------------------------------------------

void sem_apply(vk_ring &r, struct sembuf *ops, size_t n, const char *what)
{
	// An interrupted semop has applied none of its operations, so the whole set is tried again.
	// Any other failure ends the daemon, since going on would mean touching the ring without the
	// lock.
	while (semop(r.semid, ops, n) != 0)
		if (errno != EINTR)
			vk_perror_msg_and_die("%s", what);
}

// Creates the segment and its two semaphores, or takes over those already present under the key. A
// segment made here is initialised; one that was found keeps its lines.
void ring_create(vk_ring &r)
{
	if (r.base) {
		fputs("Buffer already allocated just grab the semaphore?", stdout);
		return;
	}
	// Only the daemon writes the segment; readers attach it read-only but
	// must be able to count themselves on the semaphores.
	r.shmid = shmget(r.key, size_t(ring_size), IPC_CREAT | IPC_EXCL | 0644);
	bool fresh = r.shmid >= 0;
	if (!fresh) {
		if (errno != EEXIST)
			vk_perror_msg_and_die("shget");
		r.shmid = shmget(r.key, 0, 0);
		if (r.shmid < 0)
			vk_perror_msg_and_die("shget");
	}
	struct shmid_ds ds;
	void *p = shmat(r.shmid, nullptr, 0);
	if (p == reinterpret_cast<void *>(-1) || shmctl(r.shmid, IPC_STAT, &ds) != 0)
		vk_perror_msg_and_die("shmat");
	r.base = static_cast<char *>(p);
	// The size comes from the segment itself, because an existing one may differ from ring_size.
	r.segsize = ds.shm_segsz;
	if (fresh)
		vk_ring_init(r.base, r.segsize);
	r.semid = semget(r.key, 2, IPC_CREAT | IPC_EXCL | 0666);
	if (r.semid < 0 && errno == EEXIST)
		r.semid = semget(r.key, 2, 0);
	if (r.semid < 0)
		vk_perror_msg_and_die("semget");
}

void ring_release(vk_ring &r)
{
	puts("Exiting Syslogd!");
	if (r.shmid != -1)
		vk_ring_detach(&r);
	if (r.shmid != -1) {
		shmctl(r.shmid, IPC_RMID, nullptr);
		r.shmid = -1;
	}
	if (r.semid != -1) {
		// Removing the set makes a waiting semop fail with an error other than EINTR, so a logread
		// that is following the ring ends instead of waiting for good.
		semctl(r.semid, 0, IPC_RMID);
		r.semid = -1;
	}
}

void ring_append(vk_ring &r, const char *line, bool flash)
{
	sem_apply(r, SMwdn, 3, "semop[SMwdn]");
	int repaired = vk_ring_append(r.base, r.segsize, line, strlen(line));
	// The ring is released before anything is printed, so a slow standard output does not hold up
	// its readers.
	sem_apply(r, SMwup, 1, "semop[SMwup]");
	if (repaired == 1)
		puts(flash ? "[FLASH_SYSLOG]<flashsyslog_circ_message> Weird! Can't find the terminator token??? "
		           : "Weird! Can't find the terminator token??? ");
	else if (repaired == 2)
		puts(flash ? "[FLASH_SYSLOG]<flashsyslog_circ_message> Weird!!! Can't find the terminator token from "
		             "the beginning??? "
		           : "Weird! Can't find the terminator token from the beginning??? ");
}

void circ_message(const char *line) { ring_append(acslog, line, false); }
void flashsyslog_circ_message(const char *line) { ring_append(flashsyslog, line, true); }

// ---- local outputs ------------------------------------------------------

// The log file stays open for one burst of datagrams (what one wake-up
// drains), not longer: a file moved away or removed between bursts is made
// afresh.  Each line still takes the lock.
int burst_fd = -1;
bool in_burst;

void end_burst()
{
	in_burst = false;
	if (burst_fd >= 0)
		close(burst_fd);
	burst_fd = -1;
}

// A log file that cannot take a line (a full /var) gets none of it: what a
// short write put in is cut off again, so no torn line is ever glued to the
// next one.  A failure is reported on standard error when none came in the
// ten minutes before it (a file system that is almost full takes short
// lines and refuses long ones in turn: that is one report, not one a
// line); the lines lost are counted, and once lines go in again the count
// is logged before them.
constexpr uint64_t failure_quiet_ms = 10 * 60 * 1000;
unsigned lost_lines;
int lost_errno;
uint64_t last_failure_ms;   // monotonic; 0 before the first
bool writing_note;

bool append_line(int fd, const char *line, size_t len)
{
	struct stat st;
	off_t before = fstat(fd, &st) == 0 ? st.st_size : -1;
	size_t done = 0;
	while (done < len) {
		ssize_t n = write(fd, line + done, len - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			if (n == 0)
				errno = ENOSPC;
			break;
		}
		done += size_t(n);
	}
	if (done == len)
		return true;
	int e = errno;
	if (done > 0 && before >= 0)
		(void)!ftruncate(fd, before);
	errno = e;
	return false;
}

void write_file_line(const char *line)
{
	int fd = burst_fd;
	if (fd < 0)
		fd = device_open(log_file, O_WRONLY | O_CREAT | O_NOCTTY | O_APPEND | O_NONBLOCK);
	if (fd >= 0) {
		struct flock fl = {};
		fl.l_type = F_WRLCK;
		fl.l_whence = SEEK_SET;
		fl.l_len = 1;
		while (fcntl(fd, F_SETLKW, &fl) < 0 && errno == EINTR) {
		}
		bool written = append_line(fd, line, strlen(line));
		int e = errno;
		fl.l_type = F_UNLCK;
		fcntl(fd, F_SETLKW, &fl);
		if (in_burst)
			burst_fd = fd;
		else
			close(fd);
		if (written) {
			if (writing_note)
				lost_lines = 0;
		} else if (!writing_note) {
			uint64_t now = monotonic_ms();
			if (!last_failure_ms || now - last_failure_ms >= failure_quiet_ms) {
				errno = e;
				vk_perror_msg("unable to write `%s'", log_file);
			}
			last_failure_ms = now ? now : 1;
			lost_lines++;
			lost_errno = e;
		}
		return;
	}
	fd = device_open("/dev/console", O_WRONLY | O_NOCTTY | O_NONBLOCK);
	if (fd >= 0) {
		(void)!write(fd, line, strlen(line));
		close(fd);
		return;
	}
	fprintf(stderr, "Bummer, can't print: %s", line);
	fflush(stderr);
}

void local_write(vk_ring &r, bool flash, const char *stamp, const char *label, const char *text);

// The count of lines the file did not take, as a line of the daemon's own
// (facility syslog, severity err) ahead of the first line it takes again.
// A note that does not go in either is tried again with the next line.
void note_lost_lines(const char *stamp)
{
	char text[128 + PATH_MAX];
	snprintf(text, sizeof text, "syslogd: %u line%s not written to %s: %s", lost_lines,
	         lost_lines == 1 ? "" : "s", log_file, strerror(lost_errno));
	writing_note = true;
	local_write(acslog, false, stamp, "syslog.err", text);
	writing_note = false;
}

constexpr size_t line_capacity = 1023;

// Digits of a count printed with "%3i".
size_t count_width(int count)
{
	size_t w = 1;
	for (int c = count; c >= 10; c /= 10)
		w++;
	return w < 3 ? 3 : w;
}

// Appends a piece to a line of line_capacity bytes at offset at, cut where
// the line is full (the last byte stays for the terminator); the new offset.
size_t put_piece(char *line, size_t at, const char *piece, size_t n)
{
	size_t room = line_capacity - 1 - at;
	if (n > room)
		n = room;
	memcpy(line + at, piece, n);
	return at + n;
}

// One local line: time stamp, host, label, text and count.  The text is
// cut so that the line, however long the message, keeps its count and
// newline within the buffer; the count is that of the line as written.
void local_write(vk_ring &r, bool flash, const char *stamp, const char *label, const char *text)
{
	size_t fixed = strlen(stamp) + strlen(host_name) + strlen(label) + 3;
	size_t text_len = strlen(text);
	for (;;) {
		int count = int(fixed - 3 + text_len + 9);
		size_t ending = 1 + count_width(count) + 1;
		if (fixed + text_len + ending <= line_capacity - 1 || text_len == 0)
			break;
		size_t room = line_capacity - 1 > fixed + ending ? line_capacity - 1 - fixed - ending : 0;
		text_len = text_len > room ? room : text_len - 1;
	}
	char line[line_capacity];
	int count = int(fixed - 3 + text_len + 9);
	// "%s %s %s %.*s %3i\n", put together without the formatter: this is
	// done once a message, and the C library's formatter costs more than
	// everything else the daemon does with it in user space.
	char digits[16];
	size_t d = sizeof digits;
	for (unsigned c = unsigned(count); d == sizeof digits || c; c /= 10)
		digits[--d] = char('0' + c % 10);
	while (sizeof digits - d < 3)
		digits[--d] = ' ';
	size_t at = put_piece(line, 0, stamp, strlen(stamp));
	at = put_piece(line, at, " ", 1);
	at = put_piece(line, at, host_name, strlen(host_name));
	at = put_piece(line, at, " ", 1);
	at = put_piece(line, at, label, strlen(label));
	at = put_piece(line, at, " ", 1);
	at = put_piece(line, at, text, text_len);
	at = put_piece(line, at, " ", 1);
	at = put_piece(line, at, digits + d, sizeof digits - d);
	at = put_piece(line, at, "\n", 1);
	line[at] = 0;
	if (circular_logging && r.base) {
		if (flash)
			flashsyslog_circ_message(line);
		else
			circ_message(line);
	} else {
		if (lost_lines && !writing_note)
			note_lost_lines(stamp);
		write_file_line(line);
	}
}

// ---- remote output ------------------------------------------------------

void open_remote()
{
	remote_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (remote_socket < 0) {
		// Without a local output there would be nowhere left to log, so the failure is fatal.
		// Otherwise remote_socket stays -1 and send_remote tries to open it again with the next
		// message.
		if (local_logging || circular_logging)
			vk_perror_msg("cannot create socket");
		else
			vk_error_msg_and_die("cannot create socket");
		return;
	}
	struct hostent *h = xgethostbyname(remote_host);
	memset(&remote_addr, 0, sizeof remote_addr);
	remote_addr.sin_family = AF_INET;
	memcpy(&remote_addr.sin_addr, h->h_addr_list[0], sizeof remote_addr.sin_addr);
	remote_addr.sin_port = htons(uint16_t(remote_port));
}

void send_remote(int priority, const char *text)
{
	if (remote_socket == -1)
		open_remote();
	if (remote_socket == -1)
		return;
	char buf[1025];
	int n = snprintf(buf, sizeof buf, "<%d> %s", priority, text);
	// snprintf returns the length the full text would have had, so a cut text must be limited to
	// the 1024 characters really in buf.
	size_t len = n < 0 ? 0 : size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1;
	unsigned pause = 1;
	// Only an interrupted send is repeated, after pauses of 1, 2, 4 and then 8 seconds each time;
	// after any other error the message is given up.
	while (sendto(remote_socket, buf, len, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr *>(&remote_addr),
	              sizeof remote_addr) < 0 && errno == EINTR) {
		sleep(pause);
		if (pause < remote_pause_limit)
			pause *= 2;
	}
}

// ---- routing ------------------------------------------------------------

void route_message(int priority, const char *text)
{
	bool local = true;
	if (priority != 0) {
		const char *f = vk_syslog_facility_name(priority & 0x3F8);
		const char *s = vk_syslog_severity_name(priority & 7);
		if (f && s) {
			// "%s.%s", cut to the label's size, without the formatter.
			const char *parts[] = {f, ".", s};
			size_t at = 0;
			for (const char *part : parts) {
				size_t n = strlen(part), room = sizeof label - 1 - at;
				n = n < room ? n : room;
				memcpy(label + at, part, n);
				at += n;
			}
			label[at] = 0;
		} else
			snprintf(label, sizeof label, "<%d>", priority);
		int severity = priority & 7;
		if (severity > local_level && severity > remote_level)
			return;
		if (severity > local_level)
			local = false;
	}

	char stamp[32];
	if (vk_syslog_has_stamp(text)) {
		memcpy(stamp, text, 19);
		stamp[19] = 0;
		text += 20;
	} else {
		// The stamp changes once a second; messages come many a second.
		static time_t stamp_second = -1;
		static char stamp_text[32];
		time_t now = time(nullptr);
		if (now != stamp_second) {
			struct tm tm;
			strftime(stamp_text, sizeof stamp_text, "%Y-%m-%d %X", gmtime_r(&now, &tm));
			stamp_second = now;
		}
		memcpy(stamp, stamp_text, sizeof stamp);
	}
	if (vk_syslog_has_bsd_stamp(text))
		text += 16;

	if (remote_logging)
		send_remote(priority, text);
	if (!local || !(local_logging || circular_logging))
		return;
	if (vk_syslog_is_event(text) && !strstr(label, "notice") && !strstr(label, "debug"))
		local_write(flashsyslog, true, stamp, label, text);
	else
		local_write(acslog, false, stamp, label, text);
}

void route_emit(int priority, const char *text, void *) { route_message(priority, text); }

// ---- the stored record --------------------------------------------------

// One saved-form line of a ring from position (-2: from head): the next
// position, -1 when the ring does not exist, -3 at the end.
int32_t logreadpartial(vk_ring &r, const char *name, int32_t position, char *line)
{
	line[0] = 0;
	if (r.shmid == -1) {
		r.shmid = shmget(r.key, 0, 0);
		if (r.shmid == -1) {
			printf("[QV_SYSLOG][ERROR]<%s> Syslog disabled or log buffer not allocated\n", name);
			return -1;
		}
	}
	if (!r.base && !vk_ring_attach(&r, true)) {
		printf("[QV_SYSLOG][ERROR]<%s> Can't get access to circular buffer from syslogd\n", name);
		return -3;
	}
	if (r.semid == -1) {
		r.semid = semget(r.key, 0, 0);
		if (r.semid == -1) {
			printf("[QV_SYSLOG][ERROR]<%s> Can't get access to semaphone(s) for circular buffer from syslogd\n",
			       name);
			return -3;
		}
	}
	// The lock is given up between calls, yet the position returned stays valid: the daemon alone
	// writes the ring and appends nothing while it collects.
	sem_apply(r, SMwdn, 3, "semop[SMwdn]");
	vk_ring_state st;
	vk_ring_state_of(r.base, r.segsize, &st);
	// -3 stands unless a line in saved form is found, so reaching the tail, a damaged ring and a
	// rest without such lines all look like the end to the caller.
	int32_t result = -3;
	if (position == -2)
		position = st.head;
	// A ring holds at most size bytes: more steps than that mean damage.
	for (int32_t steps = 0; st.head != st.tail && position != st.tail && steps < st.size; steps++) {
		const char *text;
		size_t len;
		int32_t e = position >= st.size ? 0 : position;
		int32_t next = vk_ring_line(r.base, st, e, &text, &len);
		if (next < 0)
			break;
		size_t n = len < VK_LOG_SAVED_LINE - 1 ? len : VK_LOG_SAVED_LINE - 1;
		memcpy(line, text, n);
		line[n] = 0;
		if (n == 0)
			break;
		// Only a line that the writer split at the end of the area is
		// joined with its rest.
		if (line[n - 1] != '\n' && next == 0 && e + int32_t(len) + 1 == st.size && next != st.tail) {
			// Example with a size of 100: a piece at 90 with 9 characters ends at 90 + 9 + 1 =
			// 100, so its rest is read from 0 and the position moves past that rest.
			int32_t after = vk_ring_line(r.base, st, 0, &text, &len);
			size_t more = len < VK_LOG_SAVED_LINE - 1 - n ? len : VK_LOG_SAVED_LINE - 1 - n;
			memcpy(line + n, text, more);
			n += more;
			line[n] = 0;
			next = after;
		}
		position = next;
		// Lines that do not have the saved form are passed over, and the loop goes on to the next
		// one within the same call.
		if (vk_log_saved_form(line, &n)) {
			result = position;
			break;
		}
		line[0] = 0;
	}
	sem_apply(r, SMwup, 1, "semop[SMwup]");
	return result;
}

// Joins the saved-form lines of a ring, starting at head, into text, which must hold
// VK_LOG_TEXT_SIZE bytes. A line that would leave no room for the final null ends the collection,
// so that line and those after it are left out.
size_t collect(vk_ring &r, const char *name, char *text)
{
	size_t total = 0;
	char line[VK_LOG_SAVED_LINE];
	int32_t pos = -2;
	for (;;) {
		pos = logreadpartial(r, name, pos, line);
		if (pos == -1 || pos == -3)
			break;
		size_t n = strlen(line);
		if (total + n >= VK_LOG_TEXT_SIZE)
			break;
		memcpy(text + total, line, n);
		total += n;
	}
	text[total] = 0;
	return total;
}

int save_logs_to_flash()
{
	auto *record = static_cast<unsigned char *>(calloc(1, VK_LOG_WORK_SIZE));
	auto *flash_text = static_cast<char *>(calloc(1, VK_LOG_TEXT_SIZE));
	auto *acs_text = static_cast<char *>(calloc(1, VK_LOG_TEXT_SIZE));
	TralRet ret = TRAL_RET_INTERNAL_ERROR;
	if (record && flash_text && acs_text) {
		size_t f = collect(flashsyslog, "flashsyslog_logreadpartial", flash_text);
		size_t a = collect(acslog, "acslog_logreadpartial", acs_text);
		if (vk_log_record_build(record, flash_text, f, acs_text, a) == 0)
			ret = tralImg_writeLog(reinterpret_cast<char *>(record), VK_LOG_RECORD_SIZE);
	}
	free(record);
	free(flash_text);
	free(acs_text);
	if (ret == TRAL_RET_SUCCESS)
		return 0;
	// The record already in flash stays as it was (the services replace
	// it whole or not at all); the failure is told in both logs.
	log_log(3, "save_logs_to_flash", __LINE__, "the log could not be saved to flash, ret=%d\n", int(ret));
	route_message(43, "syslogd: the log could not be saved to flash");
	return -1;
}

// Puts one stored line back into its ring, 0 being the flash ring, and adds the length of the text
// at the end. It appends without the check local_write makes, so both rings must have been created
// before.
void restore_line(int which, const char *text, size_t len, void *)
{
	char line[VK_LOG_SAVED_LINE + 8];
	snprintf(line, sizeof line, "%.*s %3i\n", int(len), text, int(len));
	if (which == 0)
		flashsyslog_circ_message(line);
	else
		circ_message(line);
}

void restore_logs_from_flash()
{
	auto *record = static_cast<unsigned char *>(calloc(1, VK_LOG_WORK_SIZE));
	if (!record)
		return;
	if (tralImg_getLog(reinterpret_cast<char *>(record), VK_LOG_RECORD_SIZE) == 0)
		vk_log_record_restore(record, VK_LOG_RECORD_SIZE, restore_line, nullptr);
	free(record);
}

void ring_reset(vk_ring &r)
{
	if (r.semid == -1)
		return;
	if (!r.base) {
		if (r.shmid == -1)
			r.shmid = shmget(r.key, 0, 0);
		if (r.shmid == -1)
			return;
		void *p = shmat(r.shmid, nullptr, 0);
		struct shmid_ds ds;
		if (p == reinterpret_cast<void *>(-1) || shmctl(r.shmid, IPC_STAT, &ds) != 0)
			return;
		r.base = static_cast<char *>(p);
		r.segsize = ds.shm_segsz;
	}
	sem_apply(r, SMwdn, 3, "semop[SMwdn]");
	vk_ring_clear(r.base, r.segsize);
	sem_apply(r, SMwup, 1, "semop[SMwup]");
}

// The stored record is cleared along with the rings, because otherwise restore_logs_from_flash
// would bring the old lines back at the next start with -C.
void clear_logs()
{
	tralImg_clearLog();
	ring_reset(acslog);
	ring_reset(flashsyslog);
}

// ---- management ---------------------------------------------------------

// The link to the services may break (the services restart, or die): the
// handle is closed then, never waited on, and made again with a growing
// pause, the interest registered anew.  Logging goes on meanwhile.
constexpr uint64_t reconnect_first_ms = 100;
constexpr uint64_t reconnect_most_ms = 5000;
int event_fd = -1;
uint64_t reconnect_at;        // monotonic ms; 0 while the link is up
uint64_t reconnect_pause = reconnect_first_ms;
uint16_t register_sequence;   // of a registration whose reply is awaited

void log_registration(TralRet ret)
{
	if (ret == TRAL_RET_SUCCESS)
		log_log(7, "registerInterestWriteSyslogEvent", __LINE__, "registerInterestWriteSyslogEvent for 0x%x succeeded\n",
		        unsigned(TRAL_MSG_WRITE_SYSLOG_TO_FLASH));
	else
		log_log(3, "registerInterestWriteSyslogEvent", __LINE__,
		        "registerInterestWriteSyslogEvent for 0x%x failed, ret=%d\n", unsigned(TRAL_MSG_WRITE_SYSLOG_TO_FLASH),
		        int(ret));
}

TralMsgHeader register_request()
{
	TralMsgHeader msg = {};
	msg.type = TRAL_MSG_REGISTER_EVENT_INTEREST;
	msg.src = tral_specific_eid(uint32_t(getpid()), TRAL_EID_SYSLOGD);
	msg.dst = TRAL_EID_PIVOTD;
	msg.flags = TRAL_MSG_FLAG_REQUEST;
	msg.wordData = TRAL_MSG_WRITE_SYSLOG_TO_FLASH;
	return msg;
}

void drop_link()
{
	tralMsg_cleanup(&manager_handle);
	event_fd = -1;
	register_sequence = 0;
	reconnect_at = monotonic_ms() + reconnect_pause;
}

void registerInterestWriteSyslogEvent()
{
	TralMsgHeader msg = register_request();
	TralRet ret = tralMsg_sendAndGetReply(manager_handle, &msg);
	log_registration(ret);
	if (ret == TRAL_RET_COMM_ERROR) {
		log_log(3, "registerInterestWriteSyslogEvent", __LINE__, "link to the services lost, connecting again");
		drop_link();
	}
}

// A new link registers without waiting for the reply, which the loop
// takes with the events: services that hang do not stop the logging.
void reconnect()
{
	TralRet ret = tralMsg_init(TRAL_EID_SYSLOGD, &manager_handle);
	if (ret == TRAL_RET_SUCCESS) {
		TralMsgHeader msg = register_request();
		msg.sequenceNumber = uint16_t(1 + (monotonic_ms() & 0x7FFF));
		ret = tralMsg_send(manager_handle, &msg);
		if (ret == TRAL_RET_SUCCESS) {
			register_sequence = msg.sequenceNumber;
			tralMsg_getEventHandle(manager_handle, &event_fd);
			reconnect_at = 0;
			reconnect_pause = reconnect_first_ms;
			log_log(5, "syslogd_main", __LINE__, "connected to the services again");
			return;
		}
		tralMsg_cleanup(&manager_handle);
	}
	reconnect_pause = reconnect_pause * 2 > reconnect_most_ms ? reconnect_most_ms : reconnect_pause * 2;
	reconnect_at = monotonic_ms() + reconnect_pause;
}

void handle_management()
{
	TralMsgHeader *msg = nullptr;
	TralRet ret;
	while ((ret = tralMsg_receiveWithTimeout(manager_handle, &msg, 0)) == TRAL_RET_SUCCESS) {
		// The reply to a registration: awaited after a new link, or late
		// after one that timed out.
		if ((msg->flags & TRAL_MSG_FLAG_RESPONSE) && msg->type == TRAL_MSG_REGISTER_EVENT_INTEREST) {
			if (register_sequence && msg->sequenceNumber == register_sequence) {
				register_sequence = 0;
				log_registration(msg->wordData > 0x7FFFFFFF ? TRAL_RET_INTERNAL_ERROR : TralRet(msg->wordData));
			}
			tralMem_free(msg);
			msg = nullptr;
			continue;
		}
		switch (msg->type) {
		case TRAL_MSG_WRITE_SYSLOG_TO_FLASH:
			save_logs_to_flash();
			break;
		case TRAL_MSG_CLEAR_SYSLOG:
			clear_logs();
			break;
		default:
			printf("unrecognized msg 0x%x\n", msg->type);
			break;
		}
		tralMem_free(msg);
		msg = nullptr;
	}
	if (ret == TRAL_RET_COMM_ERROR) {
		log_log(3, "syslogd_main", __LINE__, "link to the services lost, connecting again");
		drop_link();
	}
	fflush(stdout);
}

// The closing message must go out before the rings are released, as it may be written to one of
// them. Its priority 40 has severity 0, which passes every level from 0 up.
[[noreturn]] void quit()
{
	route_message(40, "System log daemon exiting.");
	unlink(socket_path);
	unlink("/var/run/syslogd.pid");
	unlink(socket_path);
	ring_release(acslog);
	ring_release(flashsyslog);
	vk_fflush_stdout_and_exit(1);
}

void do_deferred()
{
	if (exit_due)
		quit();
	if (mark_due) {
		mark_due = 0;
		if (mark_interval > 0) {
			route_message(46, "-- MARK --");
			// alarm fires once, so each mark sets the next one. With an interval of 0 neither the
			// mark nor the new alarm happens.
			alarm(unsigned(mark_interval));
		}
	}
	if (save_due) {
		save_due = 0;
		save_logs_to_flash();
	}
}

int open_receiver()
{
	char resolved[PATH_MAX];
	// A fresh /var/log has no socket yet: the literal path is used then.
	if (realpath(default_socket, resolved)) {
		// If the path is a symbolic link, the resolved name makes unlink remove the old socket
		// behind it and not the link. bind would fail on a name that still exists.
		snprintf(socket_path, sizeof socket_path, "%s", resolved);
		unlink(socket_path);
	} else {
		snprintf(socket_path, sizeof socket_path, "%s", default_socket);
	}
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		vk_error_msg_and_die("Couldn't get file descriptor for socket %s", default_socket);
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	size_t len = strlen(socket_path);
	if (len >= sizeof sa.sun_path)
		vk_error_msg_and_die("Could not connect to socket %s", default_socket);
	memcpy(sa.sun_path, socket_path, len + 1);
	if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), socklen_t(offsetof(struct sockaddr_un, sun_path) + len + 1)) != 0)
		vk_error_msg_and_die("Could not connect to socket %s", default_socket);
	// Sending to a Unix socket needs write permission on it, so this mode lets processes of every
	// user log.
	if (chmod(socket_path, 0666) != 0)
		vk_error_msg_and_die("Could not set permission on %s", default_socket);
	return fd;
}

}  // namespace

int syslogd_main(int argc, char **argv)
{
	bool foreground = false;
	int opt;
	while ((opt = getopt(argc, argv, "m:nO:s:Sb:R:l:r:LC")) > 0) {
		switch (opt) {
		case 'm':
			mark_interval = atoi(optarg) * 60;
			break;
		case 'n':
			foreground = true;
			break;
		case 'O':
			log_file = optarg;
			break;
		case 'S':
			small_output = true;
			break;
		case 'R': {
			remote_logging = true;
			remote_host = vk_xstrdup(optarg);
			char *colon = strchr(remote_host, ':');
			if (colon) {
				*colon = 0;
				remote_port = atoi(colon + 1);
			}
			break;
		}
		case 'l':
			local_level = atoi(optarg);
			break;
		case 'r':
			remote_level = atoi(optarg);
			break;
		case 'L':
			local_logging = true;
			break;
		case 'C':
			circular_logging = true;
			break;
		default:
			vk_show_usage();
		}
	}
	if (!remote_logging)
		local_logging = true;
	gethostname(host_name, sizeof host_name - 1);
	host_name[sizeof host_name - 1] = 0;
	if (char *dot = strchr(host_name, '.'))
		*dot = 0;
	umask(0);
	if (!foreground && daemon(0, 1) != 0)
		vk_perror_msg_and_die("daemon");

	tralLog_init(TRAL_EID_SYSLOGD);
	TralRet ret = tralMsg_init(TRAL_EID_SYSLOGD, &manager_handle);
	if (ret != TRAL_RET_SUCCESS) {
		printf("tralMsg_init failed, ret=%d\n", int(ret));
		vk_fflush_stdout_and_exit(1);
	}
	registerInterestWriteSyslogEvent();
	if (manager_handle)
		tralMsg_getEventHandle(manager_handle, &event_fd);

	// The handlers only set flags.  Their signals stay blocked except
	// inside the wait, so a flag set just before the wait cannot be missed.
	struct sigaction act = {};
	act.sa_handler = SIG_IGN;
	sigaction(SIGINT, &act, nullptr);
	sigaction(SIGHUP, &act, nullptr);
	sigaction(SIGCHLD, &act, nullptr);
	act.sa_handler = on_exit_signal;
	sigaction(SIGTERM, &act, nullptr);
	sigaction(SIGQUIT, &act, nullptr);
	act.sa_handler = on_alarm;
	sigaction(SIGALRM, &act, nullptr);
	act.sa_handler = on_save;
	sigaction(signal_flash_save, &act, nullptr);
	sigset_t deferred, during_wait;
	sigemptyset(&deferred);
	for (int s : {SIGTERM, SIGQUIT, SIGALRM, signal_flash_save})
		sigaddset(&deferred, s);
	sigprocmask(SIG_BLOCK, &deferred, &during_wait);
	for (int s : {SIGTERM, SIGQUIT, SIGALRM, signal_flash_save})
		sigdelset(&during_wait, s);
	signal(SIGPIPE, SIG_IGN);
	if (mark_interval > 0)
		alarm(unsigned(mark_interval));

	int sock = open_receiver();
	if (circular_logging) {
		ring_create(acslog);
		ring_create(flashsyslog);
		restore_logs_from_flash();
	}
	if (remote_logging)
		open_remote();
	if (local_level < 0)
		local_level = 7;
	if (remote_level < 0)
		remote_level = 3;
	route_message(40, banner);
	fflush(stdout);

	for (;;) {
		if (!manager_handle && reconnect_at && monotonic_ms() >= reconnect_at)
			reconnect();
		fd_set fds;
		FD_ZERO(&fds);
		FD_SET(sock, &fds);
		if (event_fd >= 0)
			FD_SET(event_fd, &fds);
		struct timespec pause, *wait = nullptr;
		if (!manager_handle && reconnect_at) {
			uint64_t now = monotonic_ms(), left = reconnect_at > now ? reconnect_at - now : 0;
			pause = {time_t(left / 1000), long(left % 1000) * 1000000};
			wait = &pause;
		}
		int n = pselect((sock > event_fd ? sock : event_fd) + 1, &fds, nullptr, nullptr, wait, &during_wait);
		if (n < 0) {
			if (errno != EINTR)
				vk_perror_msg_and_die("select error");
			do_deferred();
			continue;
		}
		// A wait that ends with descriptors ready delivers no signal: the
		// signals are let through here, so an exit or a save is never held
		// back by a busy socket.
		sigprocmask(SIG_SETMASK, &during_wait, nullptr);
		sigprocmask(SIG_BLOCK, &deferred, nullptr);
		do_deferred();
		if (n == 0)
			continue;
		if (FD_ISSET(sock, &fds)) {
			// Drain what is queued (up to a bound, so events and signals are
			// not starved) before waiting again.
			in_burst = true;
			for (int k = 0; k < 64; k++) {
				char buf[1025];
				ssize_t got = recv(sock, buf, sizeof buf - 1, k ? MSG_DONTWAIT : 0);
				if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
					break;
				if (got < 0)
					vk_perror_msg_and_die("UNIX socket error");
				// An empty datagram is no message and no reason to stop.
				if (got > 0) {
					buf[got] = 0;
					vk_syslog_split(buf, size_t(got), route_emit, nullptr);
				}
				if (exit_due || mark_due || save_due)
					break;
			}
			end_burst();
		}
		if (event_fd >= 0 && FD_ISSET(event_fd, &fds))
			handle_management();
		do_deferred();
		fflush(stdout);
	}
}
