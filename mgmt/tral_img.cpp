// Flash images and the stored log record.  Image and configuration writes
// go over the caller's open connection to the services, which check and
// store them (a caller may have changed its root or dropped privileges
// since it connected); the log record is a file of the flash folder.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mgmt/tral_internal.h"

uint32_t tralImg_getImageFlashSize() { return tral::setting_u32("TRAL_IMAGE_FLASH_SIZE", 4u << 20); }
uint32_t tralImg_getConfigFlashSize() { return tral::setting_u32("TRAL_CONFIG_FLASH_SIZE", 64u << 10); }
uint32_t tralImg_getZentrixImageTagSize() { return tral::setting_u32("TRAL_IMAGE_TAG_SIZE", 256); }

int tralImg_isConfigFileLikely(const char *first_block)
{
	// A configuration file is an XML document; blanks may come first.
	if (!first_block)
		return 0;
	const char *p = first_block;
	for (int i = 0; i < 64 && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'); i++)
		p++;
	return strncmp(p, "<?xml", 5) == 0 || strncmp(p, "<config", 7) == 0;
}

static TralRet send_notice(TralMsgHandle h, uint32_t type)
{
	if (!h)
		return TRAL_RET_INVALID_ARGUMENTS;
	TralMsgHeader m = {};
	m.type = type;
	m.src = tral_specific_eid(uint32_t(getpid()), tral_handle_entity(h));
	m.dst = TRAL_EID_PIVOTD;
	m.flags = TRAL_MSG_FLAG_EVENT;
	return tralMsg_send(h, &m);
}

TralRet tralImg_sendLoadStartingMsg(TralMsgHandle h) { return send_notice(h, TRAL_MSG_LOAD_STARTING); }
TralRet tralImg_sendLoadDoneMsg(TralMsgHandle h) { return send_notice(h, TRAL_MSG_LOAD_DONE); }

TralRet tralImg_writeImage(const char *buffer, uint32_t length, TralMsgHandle h)
{
	if (!buffer || !h)
		return TRAL_RET_INVALID_ARGUMENTS;
	return tral_request(h, TRAL_MSG_WRITE_IMAGE, 0, buffer, length);
}

static std::string log_record_path() { return tral::flash_dir() + "/log.bin"; }

TralRet tralImg_writeLog(const char *record, uint32_t length)
{
	if (!record)
		return TRAL_RET_INVALID_ARGUMENTS;
	return tral::store_file(log_record_path(), record, length) ? TRAL_RET_SUCCESS : TRAL_RET_INTERNAL_ERROR;
}

TralRet tralImg_getLog(char *record, uint32_t length)
{
	if (!record)
		return TRAL_RET_INVALID_ARGUMENTS;
	int fd = open(log_record_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
	if (fd < 0)
		return TRAL_RET_NOT_FOUND;
	uint32_t got = 0;
	while (got < length) {
		ssize_t n = read(fd, record + got, length - got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			close(fd);
			return TRAL_RET_INTERNAL_ERROR;
		}
		if (n == 0)
			break;
		got += uint32_t(n);
	}
	close(fd);
	if (got == 0)
		return TRAL_RET_NOT_FOUND;
	memset(record + got, 0, length - got);
	return TRAL_RET_SUCCESS;
}

TralRet tralImg_clearLog()
{
	if (unlink(log_record_path().c_str()) != 0 && errno != ENOENT)
		return TRAL_RET_INTERNAL_ERROR;
	return TRAL_RET_SUCCESS;
}
