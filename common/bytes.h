// Big-endian fields of packets and records: loads and stores of 16 and 32
// bits by bytes, so they need no alignment and give the same bytes on
// either byte order.  Header only: the management binding, which quayd
// links without the shared library, includes it too.
#pragma once

#include <cstdint>

constexpr uint16_t load_be16(const uint8_t *p)
{
	return uint16_t(p[0] << 8 | p[1]);
}

constexpr uint32_t load_be32(const uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

constexpr void store_be16(uint8_t *p, uint16_t v)
{
	p[0] = uint8_t(v >> 8);
	p[1] = uint8_t(v);
}

constexpr void store_be32(uint8_t *p, uint32_t v)
{
	p[0] = uint8_t(v >> 24);
	p[1] = uint8_t(v >> 16);
	p[2] = uint8_t(v >> 8);
	p[3] = uint8_t(v);
}
