// ping: sends ICMP echo requests to one IPv4 host, prints each reply and a
// summary, and with -t reports its progress and result to the service
// keeper as state-change events.
//
// The timer's signal handlers only set flags: the main loop sends, prints
// and finishes, so nothing that allocates or writes runs inside a handler.
// Round-trip times come from the monotonic clock, so a step of the wall
// clock cannot make them negative or huge.

#include "common/fs.h"
#include "common/libvk.h"
#include "net/icmp.h"
#include "mgmt/tral.h"
#include "net/ping_report.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Reads the options, resolves the host and hands control to vk_ping_loop with three callbacks:
// transmit_echo, receive_replies and print_ping_summary. They share stats, from which both the
// printed summary and the reported events are computed. Each send arms the next alarm, and
// summary_on_alarm marks that the next one should finish the run instead of sending. Reporting
// works through report_handle, which has to be set up before run_ping starts, and buffers are
// sized after the options have fixed data_length.
const char ping_pid_file[] = "/var/pingPid";

enum : unsigned { PING_QUIET = 1, PING_PIDFILE = 2 };

int ping_count = 4;
int ping_interval = 1;
long reply_timeout_ms = 1000;
int data_length = 56;
unsigned ping_flags;
int d_option_value;
int t_option_value;
TralMsgHandle report_handle;
// A report was lost because the services went away or did not take it.
volatile sig_atomic_t report_lost;
uint16_t my_id;
vk_ping_stats stats;
struct hostent *hostent;
const char *host_word;

int ping_socket = -1;
struct sockaddr_in destination;
uint8_t *packet;
uint8_t *reply_buf;
size_t reply_len;

bool summary_on_alarm;

// Falls back to the word from the command line until the lookup has filled hostent.
const char *host_name() { return hostent ? hostent->h_name : host_word; }

void report_ping_state(int state)
{
	if (!report_handle)
		return;
	long good = stats.received - stats.late;
	ping_report r = {};
	r.state = state;
	r.host = host_name();
	r.d_option_value = d_option_value;
	r.received_count = int(good);
	r.failed_count = int(stats.transmitted - good);
	r.transmitted_count = int(stats.transmitted);
	if (good > 0) {
		r.average_ms = int(vk_ping_average(&stats) / 10);
		r.min_ms = int(stats.t_min / 10);
		r.max_ms = int(stats.t_max / 10);
	}
	r.t_option_value = t_option_value;
	log_log(7, "sendEventMessage", __LINE__,
	        "finish %d, ip %s, nTransmited/receive/tmin/tmax/tsum %d/%d/%d/%d/%d", state,
	        r.host, int(stats.transmitted), int(good), int(stats.t_min), int(stats.t_max),
	        int(stats.t_sum));
	TralMsgHeader *msg = tralMsg_alloc(PING_REPORT_BODY_LEN);
	if (!msg)
		return;
	msg->type = TRAL_MSG_PING_STATE_CHANGED;
	msg->src = tral_specific_eid(uint32_t(getpid()), TRAL_EID_PING);
	msg->dst = TRAL_EID_WARDEN;
	msg->flags = TRAL_MSG_FLAG_EVENT;
	msg->dataLength = PING_REPORT_BODY_LEN;
	ping_report_body(tralMsg_body(msg), r);
	int ret = tralMsg_send(report_handle, msg);
	tralMem_free(msg);
	if (ret != 0) {
		log_log(3, "sendEventMessage", __LINE__,
		        "could not send out TRAL_MSG_PING_STATE_CHANGED to WARDEN, ret=%d", ret);
		report_lost = 1;
	}
	else
		log_log(5, "sendEventMessage", __LINE__,
		        "sent out TRAL_MSG_PING_STATE_CHANGED (finish=%d) to WARDEN", state);
}

[[noreturn]] void print_ping_summary()
{
	signal(SIGINT, SIG_IGN);
	long good = stats.received - stats.late;
	vk_ping_print_statistics(host_name(), &stats, good);
	fflush(stdout);
	report_ping_state(PING_COMPLETE);
	log_log(7, "ping_main", __LINE__, "ping argv %s done", host_word);
	if (ping_flags & PING_PIDFILE)
		remove_file(ping_pid_file, FILEOP_FORCE);
	// The reports are what the device learns of the test: their loss is a
	// failure, after the statistics.
	if (report_lost) {
		vk_error_msg("reports to the service keeper were lost");
		vk_fflush_stdout_and_exit(1);
	}
	vk_fflush_stdout_and_exit(good > 0 ? 0 : 1);
}

void transmit_echo()
{
	uint64_t sec;
	uint32_t usec;
	// The send time travels inside the packet, so no table of outstanding requests is needed to
	// work out the round trip.
	vk_monotonic_now(&sec, &usec);
	uint16_t seq = vk_ping_stats_sent(&stats);
	size_t len = vk_icmp_build_echo(packet, size_t(data_length), 8, my_id, seq, uint32_t(sec),
	                                usec, true);
	ssize_t n = sendto(ping_socket, packet, len, 0,
	                   reinterpret_cast<struct sockaddr *>(&destination), sizeof destination);
	// A failed send is reported but does not end the run, and the timer is armed again below. A
	// short write does end it, so its report must go out before the exit.
	if (n < 0) {
		vk_perror_msg("sendto");
		report_ping_state(PING_CANNOT_RESOLVE);
	} else if (size_t(n) != len) {
		report_ping_state(PING_CANNOT_RESOLVE);
		vk_error_msg_and_die("ping wrote %d chars; %d expected", int(n), int(len));
	} else {
		report_ping_state(PING_IN_PROGRESS);
	}
	// With a count of 4, the first three sends arm the interval and the fourth arms the closing
	// second.
	if (ping_count == 0 || stats.transmitted < ping_count) {
		alarm(unsigned(ping_interval));
	} else {
		// The summary follows a second after the last request unless the
		// replies complete it earlier.
		summary_on_alarm = true;
		alarm(1);
	}
}

void handle_datagram(const uint8_t *buf, size_t len, const void *sender, int)
{
	const auto &from = *static_cast<const struct sockaddr_in *>(sender);
	vk_icmp_reply r;
	unsigned long t = 0;
	vk_ping_event event = vk_ping_classify(buf, len, false, size_t(data_length), my_id, &r, &t);
	if (event == VK_PING_NOT_OURS)
		return;
	if (event == VK_PING_ECHO_REPLY) {
		// The limit is scaled to the tenths of a millisecond used by t: at 1000 ms, 10000 is still
		// in time and 10001 is late.
		bool late = (long long)t > (long long)reply_timeout_ms * 10;
		vk_ping_reply_kind kind = vk_ping_stats_reply(&stats, r.seq, t, late);
		if (kind == VK_PING_IGNORED)
			return;
		// A -t value of 1001 skips this report; the pid file branch below still sends its own.
		if (t_option_value != 1001)
			report_ping_state(PING_IN_PROGRESS);
		if (!(ping_flags & PING_QUIET)) {
			if (late) {
				printf("Request timed out.\n");
			} else {
				// The low four bits of the first byte give the IP header length in 32-bit words.
				// For 0x45 that is 20 bytes, so an 84-byte datagram holds 84 - 20 - 8 = 56 data
				// bytes.
				size_t hlen = size_t(buf[0] & 0x0f) * 4;
				vk_ping_print_reply(int(len - hlen - 8), inet_ntoa(from.sin_addr), "icmp_seq",
				                    r.seq, r.ttl, t, kind == VK_PING_DUP);
			}
			fflush(stdout);
		}
		if (ping_flags & PING_PIDFILE) {
			report_ping_state(PING_IN_PROGRESS);
			usleep(1);
		}
	} else {
		vk_error_msg("Warning: Got ICMP %d (%s)", r.type, vk_icmp_type_name(r.type));
	}
	// Late replies count here too, so the run ends as soon as enough have arrived, without waiting
	// for the alarm.
	if (ping_count > 0 && stats.received >= ping_count)
		print_ping_summary();
}

void receive_replies() { vk_ping_drain(ping_socket, reply_buf, reply_len, handle_datagram); }

[[noreturn]] void run_ping(const char *host)
{
	ping_socket = create_icmp_socket();
	hostent = xgethostbyname(host);
	if (hostent->h_addrtype != AF_INET) {
		report_ping_state(PING_BAD_ADDRESS_TYPE);
		vk_error_msg_and_die("unknown address type; only AF_INET is currently supported.");
	}
	destination.sin_family = AF_INET;
	memcpy(&destination.sin_addr, hostent->h_addr_list[0], sizeof destination.sin_addr);

	// The sizes depend on data_length, so the options must have been read, and the socket must
	// already be open.
	vk_ping_buffers(ping_socket, data_length, &packet, &reply_buf, &reply_len);

	printf("PING %s (%s): %d data bytes\n", hostent->h_name, inet_ntoa(destination.sin_addr),
	       data_length);
	fflush(stdout);

	vk_ping_loop(ping_socket, transmit_echo, print_ping_summary, receive_replies, &summary_on_alarm);
}

// Installed set-uid, ping opens the file with the caller's own rights and
// never through a symbolic link: the fixed path must not let a user
// truncate files that only root may write.
void write_pid_file()
{
	// The effective user is switched just around the open and restored afterwards, because
	// run_ping creates its ICMP socket later. Failing to switch either way ends the program, so it
	// does not go on with the wrong rights.
	uid_t euid = geteuid();
	bool setuid_run = getuid() != euid;
	if (setuid_run && seteuid(getuid()) != 0)
		vk_perror_msg_and_die("seteuid");
	int fd = open(ping_pid_file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
	if (setuid_run && seteuid(euid) != 0)
		vk_perror_msg_and_die("seteuid");
	if (fd >= 0) {
		char line[16];
		int n = snprintf(line, sizeof line, "%d\n", int(getpid()));
		vk_full_write(fd, line, size_t(n));
		close(fd);
	}
	// Besides the removal in print_ping_summary, this flag makes handle_datagram send a report for
	// each reply it counts.
	ping_flags |= PING_PIDFILE;
}

}  // namespace

int ping_main(int argc, char **argv)
{
	vk_ping_stats_init(&stats);
	char **arg = argv + 1;
	char **end = argv + argc;
	// Options end at the first word without a dash. A value is taken from the following word, so
	// it must be written "-c 3", not "-c3".
	while (arg < end && (*arg)[0] == '-') {
		char letter = (*arg)[1];
		const char *value = arg + 1 < end ? arg[1] : nullptr;
		switch (letter) {
		case 'q':
			ping_flags |= PING_QUIET;
			arg++;
			continue;
		case 'l':
			write_pid_file();
			arg++;
			continue;
		case 'c': case 'd': case 'i': case 's': case 't': case 'w':
			break;
		default:
			vk_show_usage();
		}
		if (!value)
			vk_show_usage();
		switch (letter) {
		case 'c':
			ping_count = atoi(value);
			break;
		case 'd': {
			int d = atoi(value);
			if (d > 0)
				d_option_value = d;
			write_pid_file();
			break;
		}
		case 'i':
			// The interval needs its value and the host after it; an interval
			// of 0 would never arm the timer again.
			if (end - arg < 3)
				vk_show_usage();
			ping_interval = atoi(value);
			if (ping_interval <= 0)
				vk_show_usage();
			break;
		case 's': {
			int s = atoi(value);
			// Sizes below 57 become 56 and those above 65300 become 65300: 40 gives 56 and 70000
			// gives 65300. With the ICMP and IP headers the largest packet stays under the
			// 65535-byte IP limit.
			data_length = s >= 57 ? (s > 65300 ? 65300 : s) : 56;
			break;
		}
		case 't':
			// Any nonzero value turns on reporting and the wait before the first request; text
			// that is not a number gives 0 and leaves both off.
			t_option_value = atoi(value);
			break;
		case 'w':
			reply_timeout_ms = strtol(value, nullptr, 10);
			if (reply_timeout_ms == 0)
				reply_timeout_ms = 1000;
			break;
		}
		arg += 2;
	}
	if (arg >= end)
		vk_show_usage();
	host_word = *arg;

	tralLog_init(TRAL_EID_PING);
	tralLog_setLevel(TRAL_LOG_LEVEL_ERR);
	// A failed set-up leaves the handle null: then nothing is reported.
	if (t_option_value)
		tralMsg_init(TRAL_EID_PING, &report_handle);
	log_log(7, "ping_main", __LINE__, "starting ping argv %s", host_word);
	// The ICMP identifier has 16 bits, so the process number is cut to fit: 70000 becomes 4464.
	// Replies are matched against this value.
	my_id = uint16_t(getpid() & 0xFFFF);
	if (t_option_value) {
		printf("PING wait 5 seconds for WAN up.\n");
		fflush(stdout);
		sleep(5);
	}
	run_ping(host_word);
}
