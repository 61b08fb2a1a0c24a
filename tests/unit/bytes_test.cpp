#include "common/bytes.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The bytes on the wire come first, most significant first, on either
// byte order of the machine; no alignment is needed.
TEST(Bytes, SixteenBits)
{
	struct { uint16_t v; uint8_t b[2]; } cases[] = {
		{0x0000, {0x00, 0x00}}, {0x1234, {0x12, 0x34}}, {0x00ff, {0x00, 0xff}},
		{0xff00, {0xff, 0x00}}, {0xffff, {0xff, 0xff}},
	};
	for (const auto &c : cases) {
		uint8_t buf[3] = {0xaa, 0xaa, 0xaa};
		store_be16(buf + 1, c.v);
		EXPECT_EQ(buf[0], 0xaa) << c.v;
		EXPECT_EQ(memcmp(buf + 1, c.b, 2), 0) << c.v;
		EXPECT_EQ(load_be16(buf + 1), c.v);
	}
}

TEST(Bytes, ThirtyTwoBits)
{
	struct { uint32_t v; uint8_t b[4]; } cases[] = {
		{0x00000000u, {0x00, 0x00, 0x00, 0x00}}, {0x12345678u, {0x12, 0x34, 0x56, 0x78}},
		{0x000000ffu, {0x00, 0x00, 0x00, 0xff}}, {0xff000000u, {0xff, 0x00, 0x00, 0x00}},
		{0x80000001u, {0x80, 0x00, 0x00, 0x01}}, {0xffffffffu, {0xff, 0xff, 0xff, 0xff}},
	};
	for (const auto &c : cases) {
		uint8_t buf[6] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
		store_be32(buf + 1, c.v);
		EXPECT_EQ(buf[0], 0xaa) << c.v;
		EXPECT_EQ(buf[5], 0xaa) << c.v;
		EXPECT_EQ(memcmp(buf + 1, c.b, 4), 0) << c.v;
		EXPECT_EQ(load_be32(buf + 1), c.v);
	}
}

// Usable where a constant is needed.
constexpr bool folded()
{
	uint8_t b[4] = {};
	store_be32(b, 0x01020304u);
	return load_be32(b) == 0x01020304u && b[0] == 1 && b[3] == 4;
}
static_assert(folded());

}  // namespace
