// Settings, the header's wire form and the small helpers of the binding.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "mgmt/tral_internal.h"

namespace tral {

// A variable set to an empty text counts as unset, so it can't blank out a default path.
static std::string setting_text(const char *name, const char *fallback)
{
	const char *v = getenv(name);
	return (v && *v) ? v : fallback;
}

std::string run_dir() { return setting_text("TRAL_RUN_DIR", "/var/run/mgmt"); }
std::string flash_dir() { return setting_text("TRAL_FLASH_DIR", "/var/flash"); }
std::string bus_path() { return run_dir() + "/bus"; }
std::string record_path() { return run_dir() + "/record"; }

uint32_t setting_u32(const char *name, uint32_t fallback)
{
	const char *v = getenv(name);
	if (!v || !*v)
		return fallback;
	char *end;
	errno = 0;
	// Base 0 reads "0x1000" as 4096 and "010" as 8. Text left over after the number, as in "10s",
	// gives the fallback instead of 10. strtoul would negate "-1" rather than refuse it, hence the
	// test of the sign.
	unsigned long n = strtoul(v, &end, 0);
	if (errno || *end || n > 0xFFFFFFFFul || v[0] == '-')
		return fallback;
	return static_cast<uint32_t>(n);
}

int timeout_ms()
{
	uint32_t t = setting_u32("TRAL_TIMEOUT_MS", 10000);
	// Zero or more than an hour gives 10 seconds.
	if (t == 0 || t > 3600000)
		t = 10000;
	return static_cast<int>(t);
}

uint32_t max_body()
{
	// The sum is made in 64 bits because two 32-bit settings could wrap. By default it is 4194304
	// + 256 = 4194560, which lies between the 64 KiB floor and the 1 GiB ceiling.
	uint64_t image = uint64_t(tralImg_getImageFlashSize()) + tralImg_getZentrixImageTagSize();
	uint64_t most = image > tralImg_getConfigFlashSize() ? image : tralImg_getConfigFlashSize();
	if (most < 65536)
		most = 65536;
	if (most > 0x40000000)
		most = 0x40000000;
	return static_cast<uint32_t>(most);
}

uint64_t now_ms()
{
	// The monotonic clock keeps deadlines right when the time of day is changed.
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

int left_ms(uint64_t deadline)
{
	// The comparison comes first because the unsigned subtraction would wrap for a deadline
	// already past.
	uint64_t now = now_ms();
	return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

bool write_all(int fd, const void *buf, size_t len, uint64_t deadline)
{
	const char *p = static_cast<const char *>(buf);
	// A socket is written with MSG_NOSIGNAL: a peer that went away is an
	// error to report, never SIGPIPE for the caller.
	bool socket = true;
	while (len) {
		ssize_t n = socket ? send(fd, p, len, MSG_NOSIGNAL) : write(fd, p, len);
		if (n < 0 && errno == ENOTSOCK) {
			socket = false;
			continue;
		}
		if (n > 0) {
			p += n;
			len -= size_t(n);
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
			return false;
		struct pollfd pfd = {fd, POLLOUT, 0};
		int left = left_ms(deadline);
		if (left == 0)
			return false;
		if (poll(&pfd, 1, left) < 0 && errno != EINTR)
			return false;
	}
	return true;
}

bool store_file(const std::string &path, const void *buf, size_t len)
{
	// The temporary file lies in the same folder because rename can't cross file systems. It is
	// synced before the rename, so the final name doesn't come to point at data still unwritten.
	std::string tmp = path + ".tmp" + std::to_string(getpid());
	int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
	if (fd < 0)
		return false;
	bool ok = write_all(fd, buf, len, now_ms() + 60000) && fsync(fd) == 0;
	if (close(fd) != 0)
		ok = false;
	if (ok && rename(tmp.c_str(), path.c_str()) == 0)
		return true;
	unlink(tmp.c_str());
	return false;
}

const char *entity_name(uint32_t eid)
{
	switch (tral_generic_eid(eid)) {
	case TRAL_EID_PIVOTD: return "pivotd";
	case TRAL_EID_WARDEN: return "WARDEN";
	case TRAL_EID_QUAYD: return "quayd";
	case TRAL_EID_TFTPD: return "tftpd";
	case TRAL_EID_TFTP: return "tftp";
	case TRAL_EID_SYSLOGD: return "syslogd";
	case TRAL_EID_PING: return "ping";
	default: return "mgmt";
	}
}

}  // namespace tral

void tralMsg_encodeHeader(const TralMsgHeader *m, unsigned char out[TRAL_MSG_HEADER_SIZE])
{
	store_be32(out, m->type);
	store_be32(out + 4, m->src);
	store_be32(out + 8, m->dst);
	store_be16(out + 12, m->flags);
	store_be16(out + 14, m->sequenceNumber);
	store_be32(out + 16, m->link);
	store_be32(out + 20, m->wordData);
	store_be32(out + 24, m->dataLength);
}

void tralMsg_decodeHeader(const unsigned char in[TRAL_MSG_HEADER_SIZE], TralMsgHeader *m)
{
	m->type = load_be32(in);
	m->src = load_be32(in + 4);
	m->dst = load_be32(in + 8);
	m->flags = load_be16(in + 12);
	m->sequenceNumber = load_be16(in + 14);
	m->link = load_be32(in + 16);
	m->wordData = load_be32(in + 20);
	m->dataLength = load_be32(in + 24);
}

TralMsgHeader *tralMsg_alloc(uint32_t body_length)
{
	// The limit keeps the sum below from wrapping where size_t has 32 bits.
	if (body_length > 0x7FFFFFFF - sizeof(TralMsgHeader))
		return nullptr;
	// Header and body are one zeroed block, so a single tralMem_free releases both.
	auto *m = static_cast<TralMsgHeader *>(calloc(1, sizeof(TralMsgHeader) + body_length));
	if (m)
		m->dataLength = body_length;
	return m;
}

void tralMem_free(void *buf) { free(buf); }
