// The binding to the device management services: logging, messages to and
// from the management daemons, flash images, the stored log record and the
// LAN/WAN test.  Transport, storage and settings: mgmt/README.md.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Entity identifiers.  A message's source is the bare identifier or the
// process id shifted left 16 bits plus the identifier.
enum TralEntityId : uint32_t {
	TRAL_EID_PIVOTD = 20,
	TRAL_EID_WARDEN = 21,
	TRAL_EID_QUAYD = 25,
	TRAL_EID_TFTPD = 26,
	TRAL_EID_TFTP = 27,
	TRAL_EID_SYSLOGD = 30,
	TRAL_EID_PING = 40,
};

constexpr uint32_t tral_generic_eid(uint32_t eid) { return eid & 0xFFFFu; }
constexpr uint32_t tral_specific_eid(uint32_t pid, uint32_t eid) { return (pid << 16) + (eid & 0xFFFFu); }

// Message types.  The first five are the framework's; the others are ours
// (the stand-in's transport) and keep clear of them.
enum TralMsgType : uint32_t {
	TRAL_MSG_PING_STATE_CHANGED = 0x10000267,
	TRAL_MSG_REGISTER_EVENT_INTEREST = 0x10000802,
	TRAL_MSG_WRITE_SYSLOG_TO_FLASH = 0x10000862,
	TRAL_MSG_CLEAR_SYSLOG = 0x10000863,
	TRAL_MSG_GET_CONFIG_FILE = 0x10000872,
	TRAL_MSG_LOAD_STARTING = 0x10000880,
	TRAL_MSG_LOAD_DONE = 0x10000881,
	TRAL_MSG_WRITE_IMAGE = 0x10000882,
	TRAL_MSG_STANDIN_SEND_EVENT = 0x10000890,
	TRAL_MSG_HELLO = 0x10000891,
};

// Flags field.
enum : uint16_t {
	TRAL_MSG_FLAG_EVENT = 0x8000,
	TRAL_MSG_FLAG_REQUEST = 0x4000,
	TRAL_MSG_FLAG_RESPONSE = 0x2000,
};

// The message header as the program sees it: fields in host order.  The
// body (dataLength bytes) follows the header in memory.  On the wire the
// header is 28 bytes, every field big-endian.
struct TralMsgHeader {
	uint32_t type;
	uint32_t src;
	uint32_t dst;
	uint16_t flags;
	uint16_t sequenceNumber;
	uint32_t link;      // always zero
	uint32_t wordData;  // event type of an interest request; result of a reply
	uint32_t dataLength;
};
static_assert(sizeof(TralMsgHeader) == 28);

constexpr size_t TRAL_MSG_HEADER_SIZE = 28;

inline unsigned char *tralMsg_body(TralMsgHeader *msg) { return reinterpret_cast<unsigned char *>(msg + 1); }
inline const unsigned char *tralMsg_body(const TralMsgHeader *msg)
{
	return reinterpret_cast<const unsigned char *>(msg + 1);
}

// Results.  Zero is success; a reply's word data carries one of these.
enum TralRet : int {
	TRAL_RET_SUCCESS = 0,
	TRAL_RET_INVALID_ARGUMENTS = 1,
	TRAL_RET_COMM_ERROR = 2,
	TRAL_RET_TIMED_OUT = 3,
	TRAL_RET_RESOURCE_EXCEEDED = 4,
	TRAL_RET_NOT_FOUND = 5,
	TRAL_RET_REFUSED = 6,
	TRAL_RET_INTERNAL_ERROR = 7,
};

// Log levels of log_log.
enum : int { TRAL_LOG_LEVEL_ERR = 3, TRAL_LOG_LEVEL_NOTICE = 5, TRAL_LOG_LEVEL_DEBUG = 7 };

using TralMsgHandle = struct tral_msg_handle *;

// Logging.
void tralLog_init(uint32_t entity);
void tralLog_setLevel(int level);
int tralLog_getLevel();
// The level a "-v N" option names: 0 gives 3, 1 gives 5, anything else 7.
int tralLog_levelFromVerbosity(int n);
void log_log(int level, const char *function, int line, const char *format, ...)
	__attribute__((format(printf, 4, 5)));
void vlog_log(int level, const char *function, int line, const char *format, va_list ap)
	__attribute__((format(printf, 4, 0)));

// Messaging.  A handle belongs to the process that opened it.
TralRet tralMsg_init(uint32_t entity, TralMsgHandle *handle);
void tralMsg_cleanup(TralMsgHandle *handle);
TralRet tralMsg_send(TralMsgHandle handle, const TralMsgHeader *msg);
TralRet tralMsg_receive(TralMsgHandle handle, TralMsgHeader **msg);
TralRet tralMsg_receiveWithTimeout(TralMsgHandle handle, TralMsgHeader **msg, uint32_t timeout_ms);
TralRet tralMsg_sendAndGetReply(TralMsgHandle handle, TralMsgHeader *msg);
TralRet tralMsg_getEventHandle(TralMsgHandle handle, int *fd);
void tralMem_free(void *buf);

// A zeroed message with room for a body of body_length bytes; release it
// with tralMem_free.  Null when memory is short.
TralMsgHeader *tralMsg_alloc(uint32_t body_length);
// The wire form of a header and back.
void tralMsg_encodeHeader(const TralMsgHeader *msg, unsigned char out[TRAL_MSG_HEADER_SIZE]);
void tralMsg_decodeHeader(const unsigned char in[TRAL_MSG_HEADER_SIZE], TralMsgHeader *msg);

// Images.
uint32_t tralImg_getImageFlashSize();
uint32_t tralImg_getConfigFlashSize();
uint32_t tralImg_getZentrixImageTagSize();
int tralImg_isConfigFileLikely(const char *first_block);
TralRet tralImg_sendLoadStartingMsg(TralMsgHandle handle);
TralRet tralImg_sendLoadDoneMsg(TralMsgHandle handle);
TralRet tralImg_writeImage(const char *buffer, uint32_t length, TralMsgHandle handle);

// The stored log record.
TralRet tralImg_writeLog(const char *record, uint32_t length);
TralRet tralImg_getLog(char *record, uint32_t length);
TralRet tralImg_clearLog();

// Network.
int tralNet_isAddressOnLanSide(const char *address);
