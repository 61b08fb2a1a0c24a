// What the binding's files and the stand-in share: the settings and the
// wire helpers.  Not for callers of the binding.
#pragma once

#include <cstdint>
#include <string>

#include "mgmt/tral.h"

namespace tral {

// Settings, read from the environment at each use (defaults in README.md).
std::string run_dir();
std::string flash_dir();
std::string bus_path();
std::string record_path();
uint32_t setting_u32(const char *name, uint32_t fallback);
int timeout_ms();
// The largest body either side accepts.
uint32_t max_body();

uint64_t now_ms();
// Milliseconds left until deadline (0 once it has passed).
int left_ms(uint64_t deadline);

// Writes all of buf to a descriptor, waiting at most until deadline for it
// to take more.  False on an error or when the time ran out.
bool write_all(int fd, const void *buf, size_t len, uint64_t deadline);

// Replaces path with the given bytes: a temporary file beside it, then a
// rename, so a reader sees the old or the new content, never a mix.
bool store_file(const std::string &path, const void *buf, size_t len);

const char *entity_name(uint32_t eid);

}  // namespace tral

// A request to the services answered by a reply carrying the result.
TralRet tral_request(TralMsgHandle h, uint32_t type, uint32_t word, const void *body, uint32_t length);
uint32_t tral_handle_entity(TralMsgHandle h);
