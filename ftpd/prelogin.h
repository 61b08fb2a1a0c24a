// The records that cross from the part of a session that reads the client
// before its login to the part that keeps root (ftpd/README.md).
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t { PRELOGIN_LOG = 1, PRELOGIN_AUTH = 2 };

// Every record has this one size.
struct prelogin_record {
	uint32_t type;
	int32_t level, line;
	char function[32];
	char user[31];
	char text[1024]; // the log text, or the password
};

// Reads n bytes received from the other part into *r, every text ended
// within its field and the level within 0..7.  The record's type, or 0
// when the bytes are no record.
uint32_t prelogin_parse_record(const void *buf, size_t n, prelogin_record *r);
